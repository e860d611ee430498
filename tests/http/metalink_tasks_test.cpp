// A Metalink document's files as downloads on a real engine: one HTTP
// download each, with its name, checksum and mirrors, and select-file.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/gid.h"
#include "core/options.h"
#include "engine/engine_bench.h"
#include "http/http_task.h"
#include "http/metalink_tasks.h"
#include "http/register_kinds.h"
#include "support/failure.h"
#include "support/temp_dir.h"

namespace tulvo {
namespace {

// Gives every file two mirrors in reverse order of preference and an upper-case digest, so a test
// can tell sorting and lower-casing from plain copying. With files = 2 the names are d/f1.bin and
// d/f2.bin; with 0 the document has no file element.
std::string metalinkOf(int files)
{
    std::string doc = "<?xml version=\"1.0\"?><metalink xmlns=\"urn:ietf:params:xml:ns:metalink\">";
    for (int i = 1; i <= files; ++i) {
        const std::string n = std::to_string(i);
        doc += "<file name=\"d/f" + n + ".bin\"><size>10</size><hash type=\"sha-256\">" + std::string(64, 'A') +
               "</hash><url priority=\"2\">http://127.0.0.1:9/b" + n + "</url><url priority=\"1\">http://127.0.0.1:9/a" +
               n + "</url></file>";
    }
    return doc + "</metalink>";
}

TEST(MetalinkTasks, FilesBecomeOneDownloadEach)
{
    // Declared before the bench, so both directories are destroyed after the engine that was given
    // their paths.
    test::TempDir state, downloads;
    test::Bench bench({{"state-dir", state.path()}, {"dir", downloads.path()}});
    Engine& engine = *bench.engine;
    http::registerKinds(engine.protocols());
    // Lays a case's own options over a fresh copy of the engine's. A new object per call keeps one
    // call's select-file or gid out of the next.
    const auto taskOptions = [&engine](const OptionPairs& own) {
        auto options = std::make_shared<Options>(engine.options());
        options->apply(own);
        return options;
    };

    auto all = http::createMetalinkTasks(engine, metalinkOf(3), taskOptions({{"split", "3"}}));
    ASSERT_EQ(all.size(), 3u);
    for (size_t i = 0; i < all.size(); ++i) {
        const std::string n = std::to_string(i + 1);
        const auto& options = *all[i]->options();
        EXPECT_EQ(options.get("out"), "d/f" + n + ".bin");
        EXPECT_EQ(options.get("checksum"), "sha-256=" + std::string(64, 'a'));
        EXPECT_EQ(options.get("split"), "3");
        // The document lists /b with priority 2 ahead of /a with priority 1, so /a coming first
        // shows that priority decides and not position.
        EXPECT_EQ(all[i]->uris(), (std::vector<std::string>{"http://127.0.0.1:9/a" + n, "http://127.0.0.1:9/b" + n}));
        EXPECT_NE(dynamic_cast<http::HttpTask*>(all[i].get()), nullptr);
    }

    // select-file picks the second file, which also takes the gid.
    auto one = http::createMetalinkTasks(engine, metalinkOf(3),
                                         taskOptions({{"select-file", "2"}, {"gid", "00000000000000b2"}, {"out", "x"}}));
    ASSERT_EQ(one.size(), 1u);
    // The name from the document wins over the out value x passed with the options.
    EXPECT_EQ(one[0]->options()->get("out"), "d/f2.bin");
    EXPECT_EQ(formatGid(one[0]->gid()), "00000000000000b2");

    // Only separators select every file; a number beyond the files refuses the document.
    EXPECT_EQ(http::createMetalinkTasks(engine, metalinkOf(2), taskOptions({{"select-file", " , "}})).size(), 2u);
    // Three files make 1 to 3 the usable numbers, so 4 throws instead of returning an empty list.
    const test::Failure f =
        test::failureOf([&] { http::createMetalinkTasks(engine, metalinkOf(3), taskOptions({{"select-file", "4"}})); });
    EXPECT_EQ(f.code, ErrorCode::BadInput);
    EXPECT_EQ(f.message, "Invalid select-file entry 4 for 3 file(s)");
}

}  // namespace
}  // namespace tulvo
