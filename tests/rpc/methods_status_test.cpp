// The status and query methods on a real engine with scripted downloads:
// key selection, URIs and servers of a download, windows of the waiting and
// stopped lists, and the engine's totals.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/gid.h"
#include "method_bench.h"

namespace tulvo::rpc::test {
namespace {

// Writes a GID the way the methods do, as 16 lower-case hex digits: 0x1a becomes 000000000000001a.
std::string gidOf(Gid gid)
{
    return formatGid(gid);
}

TEST(StatusMethods, TellStatusAnswersTheAskedKeysOrAll)
{
    MethodBench bench;
    bench.add(0x1a, {.length = 4096, .completed = 1024});
    // Lets the engine start the download, so that its status is active when asked.
    bench.drain();
    const Json some = bench.call("tulvo.tellStatus", {gidOf(0x1a), Json::array({"gid", "status"})});
    EXPECT_EQ(some, Json::parse(R"({"gid":"000000000000001a","status":"active"})"));

    // An empty key list means every key, not none, and must match a call without the list. The
    // second call writes the GID with a capital A, which names the same download.
    const Json all = bench.call("tulvo.tellStatus", {gidOf(0x1a), Json::array()});
    EXPECT_EQ(all, bench.call("tulvo.tellStatus", {"000000000000001A"}));  // absent keys, GID prefix
    for (const char* key : {"gid", "status", "totalLength", "completedLength", "downloadSpeed", "dir", "files"})
        EXPECT_TRUE(all.contains(key)) << key;
    EXPECT_EQ(all["totalLength"], "4096");
    EXPECT_EQ(all["completedLength"], "1024");

    // A single key as a bare string is refused rather than read as a list of one.
    EXPECT_EQ(bench.call("tulvo.tellStatus", {gidOf(0x1a), "gid"}), "error: expected an array of strings");
    EXPECT_EQ(bench.call("tulvo.tellStatus", {gidOf(0x99)}), "error: GID 0000000000000099 is not found");
}

TEST(StatusMethods, UrisFilesAndServersOfADownload)
{
    MethodBench bench;
    FileEntry file;
    file.index = 1;
    file.path = "/d/f.bin";
    file.length = 10;
    // Each entry holds the URI, whether it is in use, and the address currently fetched from. The
    // three cover a used one with another current address, an unused one, and a used one with no
    // current address.
    file.uris = {{"http://a/f", true, "http://c/f"}, {"http://b/f", false, ""}, {"http://e/f", true, ""}};
    FileEntry second;
    second.index = 2;
    second.uris = {{"http://x/g", false, ""}};
    bench.add(1, {.files = {file, second}});
    bench.add(2, {.files = {}});

    EXPECT_EQ(bench.call("tulvo.getUris", {gidOf(1)}), Json::parse(R"([
        {"uri":"http://a/f","status":"used"},{"uri":"http://b/f","status":"waiting"},
        {"uri":"http://e/f","status":"used"}])"));
    EXPECT_EQ(bench.call("tulvo.getUris", {gidOf(2)}), Json::array());

    EXPECT_EQ(bench.call("tulvo.getServers", {gidOf(1)}), Json::parse(R"([
        {"index":"1","servers":[
            {"uri":"http://a/f","currentUri":"http://c/f","downloadSpeed":"0"},
            {"uri":"http://e/f","currentUri":"http://e/f","downloadSpeed":"0"}]},
        {"index":"2","servers":[]}])"));
    EXPECT_EQ(bench.call("tulvo.getServers", {gidOf(2)}), Json::array());

    const Json files = bench.call("tulvo.getFiles", {gidOf(1)});
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(files[0]["path"], "/d/f.bin");
    EXPECT_EQ(files[0]["length"], "10");
    // Both methods must describe the files in the same form.
    EXPECT_EQ(files, bench.call("tulvo.tellStatus", {gidOf(1), Json::array({"files"})})["files"]);
    EXPECT_EQ(bench.call("tulvo.getFiles", {gidOf(2)}), Json::array());
    EXPECT_EQ(bench.call("tulvo.getUris", Json::array()), "error: GID must be a string");
}

TEST(StatusMethods, WindowsOfTheWaitingQueue)
{
    // One slot: the first download runs, w0 to w4 wait in that order.
    MethodBench bench(OptionPairs{{"max-concurrent-downloads", "1"}});
    // Added first so that it takes the only slot. The waiting ones get GIDs from 0xb0 up, so the
    // index in the table plus 0xb0 gives the GID expected.
    bench.add(0xa0);
    for (Gid g = 0; g < 5; ++g)
        bench.add(0xb0 + g);
    bench.drain();
    ASSERT_EQ(bench.engine->activeTasks().size(), 1u);
    ASSERT_EQ(bench.engine->waitingTasks().size(), 5u);

    struct Case {
        Json offset;
        Json num;
        std::vector<int> expected;  // indexes w0..w4
    };
    // A negative offset counts from the end and the window then runs towards the front: -1 with 2
    // gives w4, w3. From -5 it starts at w0 and has nowhere further to go, and -6 starts outside
    // the list and gives nothing. The extreme values would overflow if offset and count were
    // simply added, yet 2 with the largest count must still give w2 to w4.
    const Case cases[] = {
        {0, 2, {0, 1}},
        {3, 10, {3, 4}},
        {5, 10, {}},
        {-1, 2, {4, 3}},
        {-5, 10, {0}},
        {-6, 10, {}},
        {0, 0, {}},
        {-2, 10, {3, 2, 1, 0}},
        {"1", "3", {1, 2, 3}},  // decimal strings
        {nullptr, 2, {0, 1}},  // null offset counts from the front
        {0, nullptr, {}},  // absent num lists nothing
        {INT64_MAX, INT64_MAX, {}},
        {INT64_MIN, INT64_MAX, {}},
        {-1, INT64_MAX, {4, 3, 2, 1, 0}},
        {2, INT64_MAX, {2, 3, 4}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.offset.dump() + " " + c.num.dump());
        std::vector<std::string> expected;
        for (int i : c.expected)
            expected.push_back(gidOf(0xb0 + static_cast<Gid>(i)));
        const Json answer = bench.call("tulvo.tellWaiting", {c.offset, c.num, Json::array({"gid"})});
        ASSERT_TRUE(answer.is_array()) << answer.dump();
        EXPECT_EQ(MethodBench::gids(answer), expected);
        // With one key asked for, each status must hold that key and nothing else.
        for (const auto& status : answer)
            EXPECT_EQ(status.size(), 1u);
    }
    // A fraction is refused, not rounded to a whole offset.
    EXPECT_EQ(bench.call("tulvo.tellWaiting", {1.5, 2}), "error: expected an integer");
    EXPECT_EQ(MethodBench::gids(bench.call("tulvo.tellWaiting", {0, 1})), std::vector<std::string>{gidOf(0xb0)});
}

TEST(StatusMethods, StoppedListAndActiveList)
{
    MethodBench bench;
    EXPECT_EQ(bench.call("tulvo.tellActive", {7}), Json::array());  // no task reads the keys
    // The first two end as soon as they start, one complete and one failed, so only the third is
    // left active.
    bench.add(1, {.onStart = TestTask::OnStart::Complete});
    bench.add(2, {.onStart = TestTask::OnStart::Fail});
    bench.add(3);
    bench.drain();
    // The same bad key list that passed above is refused now, because there is an active download
    // whose status needs it.
    EXPECT_EQ(bench.call("tulvo.tellActive", {7}), "error: expected an array of strings");
    // The outer array is written out because a brace list around a single Json value can turn into
    // a copy of that value, which would lose one level of nesting.
    EXPECT_EQ(bench.call("tulvo.tellActive", Json::array({Json::array({"gid", "status"})})),
              Json::parse(R"([{"gid":"0000000000000003","status":"active"}])"));

    const Json stopped = bench.call("tulvo.tellStopped", {0, 10, Json::array({"gid", "status", "errorCode"})});
    EXPECT_EQ(stopped, Json::parse(R"([{"gid":"0000000000000001","status":"complete","errorCode":"0"},
                                       {"gid":"0000000000000002","status":"error","errorCode":"3"}])"));
    // The stopped list follows the same rule for negative offsets, so -1 gives the latest one
    // first.
    EXPECT_EQ(MethodBench::gids(bench.call("tulvo.tellStopped", {-1, 10})),
              (std::vector<std::string>{gidOf(2), gidOf(1)}));
}

TEST(StatusMethods, ALongListOfKeysAnswersAsTheKeysItNames)
{
    MethodBench bench;
    bench.add(1, {.onStart = TestTask::OnStart::Complete});
    bench.add(2);
    bench.drain();
    // More keys than any status has, most of them unknown or repeated, in
    // another order than the status writes them.
    Json keys = Json::array({"status", "gid"});
    // Odd steps repeat gid and even steps add a name such as unknown0, so the list ends with 202
    // entries of which only two different ones are known.
    for (int i = 0; i < 200; ++i)
        keys.push_back(i % 2 ? std::string("gid") : "unknown" + std::to_string(i));
    const Json wanted = Json::array({"gid", "status"});
    EXPECT_EQ(bench.call("tulvo.tellStatus", {gidOf(1), keys}), bench.call("tulvo.tellStatus", {gidOf(1), wanted}));
    EXPECT_EQ(bench.call("tulvo.tellActive", Json::array({keys})),
              bench.call("tulvo.tellActive", Json::array({wanted})));
    EXPECT_EQ(bench.call("tulvo.tellStopped", {0, 10, keys}), bench.call("tulvo.tellStopped", {0, 10, wanted}));
    // Comparing the text shows that each key is written once and in the status's own order, with
    // gid first although status was asked first.
    EXPECT_EQ(serializeJson(bench.call("tulvo.tellStopped", {0, 10, keys})),
              R"([{"gid":"0000000000000001","status":"complete"}])");
}

TEST(StatusMethods, GlobalStatCountsSinceStart)
{
    MethodBench bench;
    const Json zero = Json::parse(R"({"downloadSpeed":"0","uploadSpeed":"0","numActive":"0",
                                      "numWaiting":"0","numStopped":"0","numStoppedTotal":"0"})");
    EXPECT_EQ(bench.call("tulvo.getGlobalStat"), zero);
    // Checks that the first member written is downloadSpeed.
    EXPECT_EQ(bench.call("tulvo.getGlobalStat").begin().key(), "downloadSpeed");

    bench.add(1, {.onStart = TestTask::OnStart::Complete});
    bench.add(2, {.speed = 300});
    bench.drain();
    // Pausing the second download frees it from the active count and puts it among the waiting
    // ones. The totals below therefore hold only the third one's speed, 500 and not 800.
    bench.engine->pause(bench.tasks[2], false);
    bench.add(3, {.speed = 500});
    bench.drain();
    EXPECT_EQ(bench.call("tulvo.getGlobalStat"),
              Json::parse(R"({"downloadSpeed":"500","uploadSpeed":"250","numActive":"1",
                              "numWaiting":"1","numStopped":"1","numStoppedTotal":"1"})"));
    // Clearing the stopped list resets numStopped, while numStoppedTotal keeps counting every
    // download that has stopped since the start.
    bench.engine->purgeDownloadResult();
    const Json after = bench.call("tulvo.getGlobalStat");
    EXPECT_EQ(after["numStopped"], "0");
    EXPECT_EQ(after["numStoppedTotal"], "1");
}

}  // namespace
}  // namespace tulvo::rpc::test
