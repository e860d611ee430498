// Command-line and configuration-file readers, and the global option set
// built from both.
#include "core/command_line.h"

#include <filesystem>

#include "core/error.h"
#include "core/option_table.h"
#include "core/path.h"
#include "core/text.h"
#include "core/unreadable.h"

namespace tulvo {

namespace {

// Decides whether a bare name stands for "true". A known option goes by its type; a name without a
// row counts only when it is a retired boolean, so other unknown names are taken to need a value.
bool takesNoValue(std::string_view name)
{
    const OptionDef* row = findOption(name);
    if (row)
        return row->type == OptionType::Bool;
    return isRetiredBoolOption(name);
}

}  // namespace

// Collects pairs in the order given, repeats included. Long names pass unchecked, whereas a letter
// must be found in the option table, because the pair is keyed by the long name.
ParsedArgs parseCommandLine(const std::vector<std::string>& args)
{
    ParsedArgs parsed;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg == "--") {
            // Everything after "--" is a URI, even when it starts with a dash.
            parsed.uris.insert(parsed.uris.end(), args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
            break;
        }
        if (arg.starts_with("--")) {
            std::string_view body = std::string_view(arg).substr(2);
            size_t equals = body.find('=');
            if (equals != std::string_view::npos) {
                // Splits at the first "=", so "--dir=a=b" gives "a=b" and "--dir=" an empty value.
                parsed.options.emplace_back(body.substr(0, equals), body.substr(equals + 1));
                continue;
            }
            std::string name(body);
            if (takesNoValue(name)) {
                parsed.options.emplace_back(name, "true");
            } else if (name == "help") {
                // Tested before the next argument is taken, so a bare --help leaves that argument
                // alone.
                parsed.options.emplace_back(name, "#basic");
            } else if (i + 1 < args.size()) {
                // Takes the next argument whatever it looks like, even with a leading dash, and
                // steps past it so that it is not read again.
                parsed.options.emplace_back(name, args[++i]);
            } else {
                throwError(ErrorCode::BadInput, "--{} requires a value", name);
            }
            continue;
        }
        // A lone "-" and an empty argument also land among the URIs.
        if (arg.size() < 2 || arg.front() != '-') {
            parsed.uris.push_back(arg);
            continue;
        }
        // A group of one-letter options: booleans chain, anything else takes
        // the rest of the argument or the next one as its value.
        for (size_t k = 1; k < arg.size(); ++k) {
            char letter = arg[k];
            // The cast keeps bytes above 127 from turning negative where char is signed.
            const OptionDef* row = findShortOption(static_cast<unsigned char>(letter));
            if (!row)
                throwError(ErrorCode::BadInput, "Unknown option -{}", letter);
            std::string name(row->name);
            if (row->type == OptionType::Bool) {
                parsed.options.emplace_back(name, "true");
                continue;
            }
            // If a is boolean and b takes a value, "-abxyz" and "-ab xyz" both give a "true" and b
            // "xyz".
            if (k + 1 < arg.size())
                parsed.options.emplace_back(name, arg.substr(k + 1));
            else if (name == "help")
                parsed.options.emplace_back(name, "#basic");
            else if (i + 1 < args.size())
                parsed.options.emplace_back(name, args[++i]);
            else
                throwError(ErrorCode::BadInput, "-{} requires a value", letter);
            // The value has used up the rest of the group, so its characters must not be read as
            // letters.
            break;
        }
    }
    return parsed;
}

std::optional<std::string> lastOptionValue(const ParsedArgs& args, std::string_view name)
{
    // Walks backwards so that the last one wins: "--version --version=false" yields "false".
    for (auto it = args.options.rbegin(); it != args.options.rend(); ++it)
        if (it->first == name)
            return it->second;
    return std::nullopt;
}

namespace {

// Hands take each option line's name, value and line number.
template <typename Take>
void readConfigLines(std::string_view text, std::string_view path, Take take)
{
    size_t number = 0;
    while (true) {
        ++number;
        size_t end = text.find('\n');
        // Without a newline, end is npos and substr takes all that remains, so an unterminated
        // last line is still read.
        std::string_view line = trim(text.substr(0, end));
        // A "#" starts a comment only at the front of a line; in "dir=a#b" it belongs to the
        // value.
        if (!line.empty() && line.front() != '#') {
            size_t equals = line.find('=');
            if (equals != std::string_view::npos) {
                take(trim(line.substr(0, equals)), trim(line.substr(equals + 1)), number);
            } else if (takesNoValue(line)) {
                take(line, "true", number);
            } else {
                throwError(ErrorCode::BadInput, "{}:{}: expected name=value", path, number);
            }
        }
        if (end == std::string_view::npos)
            break;
        text.remove_prefix(end + 1);
    }
}

// A name or value the option set refuses is reported with its file and line,
// as a malformed line is.
void applyConfig(Options& options, std::string_view text, std::string_view path)
{
    // Applies each line as it is read, while its number is still known. The error keeps its code
    // and gains the path and line as a prefix.
    readConfigLines(text, path, [&](std::string_view name, std::string_view value, size_t number) {
        try {
            options.append(name, value);
        } catch (const Error& e) {
            throwError(e.code, "{}:{}: {}", path, number, e.what());
        }
    });
}

}  // namespace

OptionPairs parseConfig(std::string_view text, std::string_view path)
{
    OptionPairs pairs;
    // Leaves out the line number and checks no option value; a malformed line still throws.
    readConfigLines(text, path, [&pairs](std::string_view name, std::string_view value, size_t) {
        pairs.emplace_back(name, value);
    });
    return pairs;
}

std::shared_ptr<Options> buildGlobalOptions(const ParsedArgs& args)
{
    auto options = std::make_shared<Options>();

    std::string explicitPath;
    bool skip = false;
    // These two are needed before the file is read, yet the command line is applied only after it,
    // so they are picked from the raw pairs. The last one wins, and "--no-conf=false" reads the
    // file after all.
    for (const auto& [name, value] : args.options) {
        if (name == "conf-path")
            explicitPath = value;
        else if (name == "no-conf")
            skip = value != "false";
    }
    if (!skip) {
        std::string path = explicitPath.empty() ? defaultConfigPath() : explicitPath;
        // A default file that cannot be read is passed over silently; only one named by conf-path
        // must be readable. An empty conf-path counts as not given.
        if (auto text = readFile(path))
            applyConfig(*options, *text, path);
        else if (!explicitPath.empty())
            throwError(ErrorCode::BadInput, "Cannot read configuration file {}: {}", explicitPath,
                       unreadableReason(explicitPath));
    }

    // After the file, so the command line wins; list options keep both.
    options->apply(args.options);

    // Comes after both sources, so it fills the gap only when neither left a directory set.
    if (options->isEmpty("dir"))
        options->set("dir", pathToUtf8(std::filesystem::current_path()));
    return options;
}

}  // namespace tulvo
