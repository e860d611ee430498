// The usage text generated from the option table, the version number and
// the features this build has. The version text with the libraries' own
// versions is the program's top (app/version.h), which links them all.
#include "core/usage.h"

#include <algorithm>

#include <fmt/format.h>

#include "core/error.h"
#include "core/option_table.h"

namespace tulvo {

namespace {

constexpr std::string_view tags = "#basic #http #file #bittorrent #metalink #ed2k #media #rpc #advanced #all";

std::string_view placeholder(const OptionDef& row)
{
    switch (row.type) {
    case OptionType::Bool: return {};
    case OptionType::Enum: return row.choices;
    case OptionType::Size: return "size";
    case OptionType::Path: return "path";
    default: return "value";
    }
}

bool chosen(const OptionDef& row, std::string_view topic)
{
    if (topic == "#all")
        return true;
    if (topic.starts_with('#'))
        return row.tag == topic.substr(1);
    return row.name.find(topic) != std::string_view::npos;
}

}  // namespace

std::string versionString()
{
    return "3.1.0";
}

// What this build can download: front ends decide from it what to offer,
// so the features they know keep their fixed places, and one they do not
// know yet still shows. Checksums are the engine's own.
std::vector<std::string> enabledFeatures(const std::vector<std::string>& offered)
{
    static const std::string_view order[] = {"BitTorrent", "ED2K",           "GZip",     "HTTPS",
                                             "HLS/DASH",   "Message Digest", "Metalink", "SFTP"};
    const auto has = [](const std::vector<std::string>& names, std::string_view name) {
        return std::find(names.begin(), names.end(), name) != names.end();
    };
    std::vector<std::string> features;
    for (std::string_view name : order)
        if (name == "Message Digest" || has(offered, name))
            features.emplace_back(name);
    for (const std::string& name : offered)
        if (!has(features, name))
            features.push_back(name);
    return features;
}

std::string usageText(std::string_view topic)
{
    std::string text = "Usage: tulvex [OPTIONS] [URI | MAGNET | TORRENT | METALINK | ED2K]...\n\n";
    bool any = false;
    for (const auto& row : optionTable()) {
        if (!chosen(row, topic))
            continue;
        any = true;
        if (row.shortName != 0)
            text += fmt::format(" -{}, --{}", static_cast<char>(row.shortName), row.name);
        else
            text += fmt::format("     --{}", row.name);
        if (auto value = placeholder(row); !value.empty())
            text += fmt::format("={}", value);
        text += fmt::format("\n        {}\n", row.help);
        if (!row.defaultValue.empty())
            text += fmt::format("        Default: {}\n", row.defaultValue);
    }
    if (!any)
        throwError(ErrorCode::BadInput, "No help on {}: it is no tag and no part of an option name ({})", topic,
                   tags);
    text += fmt::format("\nTags: {}\n", tags);
    return text;
}

}  // namespace tulvo
