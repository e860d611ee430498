// The session file as the engine writes it: which downloads, in which order,
// with which lines, and that reading it back restores the same GIDs, states
// and own options.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "core/gid.h"
#include "core/input_file.h"
#include "core/path.h"
#include "engine_bench.h"
#include "support/temp_dir.h"

namespace tulvo::test {
namespace {

namespace fs = std::filesystem;

TestTask::Script uris(std::vector<std::string> list)
{
    TestTask::Script s;
    s.uris = std::move(list);
    return s;
}

TEST(EngineSession, WrittenListRoundTrips)
{
    TempDir dir;
    const std::string file = dir.path() + "/session";
    Bench b({{"save-session", file}, {"save-not-found", "false"}});
    b.add(0xa2, uris({"http://127.0.0.1/a", "http://[::1]/a"}),
          {{"split", "4"}, {"header", "X-One: 1"}, {"header", "X-Two: 2"}, {"dir", "/dl"}});
    b.add(0xa5, uris({"http://127.0.0.1/waiting"}));
    b.add(0xa3, uris({"http://127.0.0.1/paused"}), {{"pause", "true"}});
    b.add(0xa1, uris({"http://127.0.0.1/done"}));
    b.add(0xa4, uris({"http://127.0.0.1/failed"}));
    b.add(0xa6, uris({"http://127.0.0.1/missing"}));
    b.add(0xa7, uris({"http://127.0.0.1/removed"}));
    b.add(0xa8, uris({}));
    b.drain();
    b.tasks[0xa1]->complete();  // complete: not saved without force-save
    b.tasks[0xa4]->fail(ErrorCode::Network, "Network\nproblem");
    b.tasks[0xa6]->fail(ErrorCode::NotFound, "Not found");  // not found: not saved here
    b.engine->remove(b.tasks[0xa7], false);  // removed: never saved
    b.drain();  // a8 has no URI: never saved
    ASSERT_TRUE(b.engine->saveSession());

    // Active tasks, then the queue, then the stopped results; own options
    // sorted by name, a list option one line per item, no raw line break
    // inside a value.
    const std::string expected =
        "http://127.0.0.1/a\thttp://[::1]/a\n gid=00000000000000a2\n dir=/dl\n header=X-One: 1\n"
        " header=X-Two: 2\n split=4\n"
        "http://127.0.0.1/waiting\n gid=00000000000000a5\n"
        "http://127.0.0.1/paused\n gid=00000000000000a3\n pause=true\n"
        "http://127.0.0.1/failed\n gid=00000000000000a4\n error-code=6\n error-message=Network problem\n";
    auto text = readFile(file).value_or("");
    EXPECT_EQ(text, expected);
    struct stat info {};
    ASSERT_EQ(stat(file.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    // Read back: the same GIDs, states and own options.
    std::vector<std::string> restored;
    for (auto entry : parseInputFile(text)) {
        auto stopped = takeStoppedResult(entry);
        std::string gid, pause, header;
        for (const auto& [name, value] : entry.options) {
            if (name == "gid")
                gid = value;
            if (name == "pause")
                pause = value;
        }
        restored.push_back(gid + (pause == "true" ? " paused" : "") +
                           (stopped ? " error " + std::to_string(errorNumber(stopped->code)) + " " + stopped->message : ""));
    }
    EXPECT_EQ(restored, (std::vector<std::string>{"00000000000000a2", "00000000000000a5", "00000000000000a3 paused",
                                                  "00000000000000a4 error 6 Network problem"}));
}

}  // namespace
}  // namespace tulvo::test
