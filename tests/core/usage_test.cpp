#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/error.h"
#include "core/usage.h"

namespace tulvo {
namespace {

constexpr std::string_view kFirst = "Usage: tulvex [OPTIONS] [URI | MAGNET | TORRENT | METALINK | ED2K]...\n\n";
constexpr std::string_view kTagList = "#basic #http #file #bittorrent #metalink #ed2k #media #rpc #advanced #all";
const std::string kTags = "\nTags: " + std::string(kTagList) + "\n";

// Long names of the entries, in the order the text lists them.
std::vector<std::string> listedNames(const std::string& text)
{
    std::vector<std::string> names;
    size_t start = 0;
    for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
        std::string line = text.substr(start, end - start);
        size_t dashes = std::string::npos;
        if (line.starts_with("     --"))
            dashes = 5;
        else if (line.size() > 6 && line.starts_with(" -") && line.compare(3, 4, ", --") == 0)
            dashes = 5;
        if (dashes != std::string::npos)
            names.push_back(line.substr(dashes + 2, line.find('=') - dashes - 2));
    }
    return names;
}

TEST(Usage, TopicsChooseRowsInTableOrder)
{
    struct Case {
        const char* topic;
        std::vector<std::string> names;
        size_t count;  // when names is empty
    };
    const Case cases[] = {
        {"#basic",
         {"dir", "out", "input-file", "max-concurrent-downloads", "continue", "check-integrity", "log", "quiet",
          "daemon", "conf-path", "no-conf", "version", "help"},
         0},
        {"proxy",
         {"all-proxy", "all-proxy-user", "all-proxy-passwd", "http-proxy", "http-proxy-user", "http-proxy-passwd",
          "https-proxy", "https-proxy-user", "https-proxy-passwd", "no-proxy", "bt-proxy"},
         0},
        {"#file",
         {"allow-overwrite", "auto-file-renaming", "incomplete-suffix", "auto-file-renaming-style",
          "file-allocation", "remove-control-file", "force-save", "save-not-found", "index-out"},
         0},
        {"#all", {}, 164},
        {"", {}, 164},
        {"#http", {}, 49},
        {"#nosuch", {}, 0},
        {"#", {}, 0},
        {"Proxy", {}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.topic);
        if (c.names.empty() && c.count == 0) {
            // A topic that lists nothing is a mistake the user hears of.
            try {
                usageText(c.topic);
                ADD_FAILURE() << "an empty usage text";
            } catch (const Error& e) {
                EXPECT_EQ(e.code, ErrorCode::BadInput);
                EXPECT_EQ(std::string(e.what()), "No help on " + std::string(c.topic) +
                                                     ": it is no tag and no part of an option name (" +
                                                     std::string(kTagList) + ")");
            }
            continue;
        }
        const std::string text = usageText(c.topic);
        EXPECT_TRUE(text.starts_with(kFirst));
        EXPECT_TRUE(text.ends_with(kTags));
        auto names = listedNames(text);
        if (!c.names.empty())
            EXPECT_EQ(names, c.names);
        else
            EXPECT_EQ(names.size(), c.count);
    }
}

TEST(Usage, EntryLayout)
{
    struct Case {
        const char* topic;
        const char* entry;
    };
    const Case cases[] = {
        {"#basic", " -d, --dir=path\n        Directory to store downloaded files.\n        Default: .\n"},
        {"conf", "     --conf-path=path\n        Configuration file (default: $XDG_CONFIG_HOME/tulvo/tulvo.conf).\n"
                      "     --no-conf\n"},
        {"#basic", " -v, --version\n        Print the version and exit.\n        Default: false\n"},
        {"file-allocation", " -a, --file-allocation=none|prealloc|falloc|trunc\n"
                            "        none/trunc: sparse file; prealloc/falloc: reserve its space before downloading.\n"
                            "        Default: none\n"},
        {"min-split-size", " -k, --min-split-size=size\n        Smallest range that is split for another connection.\n"
                           "        Default: 1M\n"},
        {"header", "     --header=value\n        Additional request header; repeatable.\n\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.entry);
        EXPECT_NE(usageText(c.topic).find(c.entry), std::string::npos) << usageText(c.topic);
    }
}

}  // namespace
}  // namespace tulvo
