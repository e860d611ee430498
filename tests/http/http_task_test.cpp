/*
 * Checks how response headers and validators are read, then runs whole downloads through a real
 * engine. The first tests pass plain strings to the parsing code and need no network. The
 * lifecycle tests share a fixture with a generated file, an nginx server and an engine; they
 * create tasks, add them to the engine and drive its loop in steps, each lasting until a state or
 * byte count is reached. Rate limits keep the downloads running long enough to be paused, changed
 * or removed on the way.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <fstream>

#include <boost/asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include "core/options.h"
#include "core/uri.h"
#include "engine/engine.h"
#include "engine/state_store.h"
#include "engine/task_creation.h"
#include "http/http_client.h"
#include "http/http_connection.h"
#include "http/http_task.h"
#include "http/register_kinds.h"
#include "http/servers.h"
#include "support/run_until.h"

namespace tulvo::http {
namespace {

// Passes three header blocks in a row: a redirect, an interim 100 and the final 206. Each status
// line discards what the block before it left, so neither the old ETag nor the length of 10 may
// survive.
TEST(ResponseHeaders, OnlyTheLastBlockCounts)
{
    ResponseHeaders h;
    // The second value is what take must return: true only for the blank line that ends a block.
    // The last block holds a name in odd case, a value with spaces around it, a length with
    // letters after its digits, which is rejected and leaves -1, and a line without a colon, which
    // is ignored.
    const std::pair<const char*, bool> lines[] = {
        {"HTTP/1.1 302 Found\r\n", false},
        {"Location: http://other/file\r\n", false},
        {"ETag: \"old\"\r\n", false},
        {"Content-Length: 10\r\n", false},
        {"\r\n", true},
        {"HTTP/1.1 100 Continue\r\n", false},
        {"\r\n", true},
        {"HTTP/1.1 206 Partial Content\r\n", false},
        {"eTaG:   \"abc\"  \r\n", false},
        {"Content-Length: 12abc\r\n", false},
        {"Content-Range: bytes 0-9/100\r\n", false},
        {"Content-Disposition: attachment; filename=x.bin\r\n", false},
        {"Accept-Ranges: bytes\r\n", false},
        {"no colon here\r\n", false},
    };
    for (const auto& [line, ends] : lines)
        EXPECT_EQ(h.take(line), ends) << line;
    EXPECT_TRUE(h.inHeaders);
    EXPECT_EQ(h.status, 206);
    EXPECT_EQ(h.etag, "\"abc\"");
    EXPECT_EQ(h.contentLength, -1);
    EXPECT_EQ(h.contentRange, "bytes 0-9/100");
    EXPECT_EQ(h.acceptRanges, "bytes");
    EXPECT_TRUE(h.take("\r\n"));
    EXPECT_FALSE(h.inHeaders);
    EXPECT_FALSE(h.take("\r\n"));  // a second blank line ends nothing
}

// A new status line clears the old fields even with no blank line between the blocks, and a status
// that is not a number reads as 0.
TEST(ResponseHeaders, StatusLineResetsValues)
{
    ResponseHeaders h;
    h.take("HTTP/2 200\r\n");
    h.take("Content-Length: 42\r\n");
    h.take("Retry-After: 5\r\n");
    EXPECT_EQ(h.status, 200);
    EXPECT_EQ(h.contentLength, 42);
    h.take("HTTP/1.1 503 Service Unavailable\r\n");
    EXPECT_EQ(h.status, 503);
    EXPECT_EQ(h.contentLength, -1);
    EXPECT_TRUE(h.retryAfter.empty());
    h.take("HTTP/1.1 abc\r\n");
    EXPECT_EQ(h.status, 0);
}

// A weak tag yields an empty result, meaning that it cannot serve as a strong validator, and a tag
// without quotes gets them added.
TEST(Validators, StrongEtag)
{
    const std::pair<const char*, const char*> cases[] = {
        {"", ""},
        {"W/\"weak\"", ""},
        {"\"strong\"", "\"strong\""},
        {"bare", "\"bare\""},
    };
    for (const auto& [value, expected] : cases)
        EXPECT_EQ(ResponseAcceptance::strongEtag(value), expected) << value;
}

// Last-Modified counts as strong when Date is at least 60 seconds later: 08:00:00 against 08:01:00
// passes, against 08:00:30 it does not. A file could change again within the same second and keep
// its stamp, which the gap guards against. A missing or unreadable date means not strong.
TEST(Validators, LastModifiedCountsOnlyAMinuteBeforeDate)
{
    struct Case {
        const char* lastModified;
        const char* date;
        bool strong;
    } cases[] = {
        {"Mon, 14 Dec 2026 08:00:00 GMT", "Mon, 14 Dec 2026 08:01:00 GMT", true},
        {"Mon, 14 Dec 2026 08:00:00 GMT", "Mon, 14 Dec 2026 08:00:30 GMT", false},
        {"Mon, 14 Dec 2026 08:00:00 GMT", "", false},
        {"not a date", "Mon, 14 Dec 2026 08:01:00 GMT", false},
        {"", "Mon, 14 Dec 2026 08:01:00 GMT", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ResponseAcceptance::strongLastModified(c.lastModified, c.date).empty(), !c.strong)
            << c.lastModified << " / " << c.date;
    }
}

// A download driven by a real engine loop against nginx on loopback.
namespace lifecycle {

using namespace tulvo;

class HttpTaskLifecycle : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::filesystem::create_directories(dir.file("www"));
        content.resize(3 * 1024 * 1024);
        uint32_t x = 12345;
        for (char& c : content) {
            // A linear congruential generator with a fixed seed gives the same bytes on each run;
            // the product is meant to wrap around. The top byte is taken because the low bits of
            // such a generator repeat after a short cycle.
            x = x * 1103515245 + 12345;
            c = static_cast<char>(x >> 24);
        }
        std::ofstream(dir.file("www/f.bin"), std::ios::binary) << content;
        nginx = std::make_unique<test::Nginx>(dir, dir.file("www"));
        global->set("state-dir", dir.file("state"));
        global->set("dir", dir.file("dl"));
        engine = std::make_unique<Engine>(global);
        registerKinds(engine->protocols());
    }

    void TearDown() override
    {
        // The engine goes first, so that its connections end before the server does.
        engine.reset();
        nginx.reset();
    }

    // Runs the loop until the condition holds; false after a generous limit.
    bool runUntil(const std::function<bool()>& done)
    {
        return test::runUntil(engine->ioContext(), done, std::chrono::seconds(60));
    }

    std::string fileText(const std::string& path)
    {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    test::TempDir dir;
    std::string content;
    std::unique_ptr<test::Nginx> nginx;
    std::shared_ptr<Options> global = std::make_shared<Options>();
    std::unique_ptr<Engine> engine;
};

TEST_F(HttpTaskLifecycle, PauseKeepsProgressAndResumesWhereItStopped)
{
    std::vector<std::string> uris{nginx->httpUrl("/f.bin")};
    // At 400 KiB a second over one connection the 3 MiB take more than seven seconds, so the pause
    // at 300 KiB comes long before the end.
    auto options = makeTaskOptions(*engine, {{"max-download-limit", "400K"}, {"split", "1"}});
    auto tasks = createTasks(*engine, uris, options);
    ASSERT_EQ(tasks.size(), 1u);
    auto task = std::static_pointer_cast<HttpTask>(tasks.front());
    engine->add(task);

    ASSERT_TRUE(runUntil([&] { return task->written().total() >= 300 * 1024; }));
    engine->pause(task, false);
    ASSERT_TRUE(runUntil([&] { return task->state() == TaskState::Paused; }));
    EXPECT_EQ(task->phase(), HttpTask::Phase::Idle);
    const int64_t kept = task->written().total();
    EXPECT_LT(kept, static_cast<int64_t>(content.size()));

    // Pausing stored every byte on disk.
    auto row = engine->stateStore().load(task->gid());
    ASSERT_TRUE(row.has_value());
    EXPECT_EQ(row->path, dir.file("dl") + "/f.bin");
    EXPECT_EQ(row->totalLength, static_cast<int64_t>(content.size()));
    int64_t stored = 0;
    for (const auto& [from, to] : row->ranges)
        stored += to - from;
    EXPECT_EQ(stored, kept);

    options->set("max-download-limit", "0");
    engine->unpause(task);
    ASSERT_TRUE(runUntil([&] { return task->state() == TaskState::Active; }));
    EXPECT_GE(task->completedLength(), kept);  // resumed, not started over
    task->optionChanged("max-download-limit");
    ASSERT_TRUE(runUntil([&] { return task->state() == TaskState::Complete; }));

    EXPECT_TRUE(fileText(dir.file("dl") + "/f.bin") == content);
    // The row goes once the file's data is durable, which may follow the report.
    ASSERT_TRUE(runUntil([&] { return task->settled(); }));
    EXPECT_FALSE(engine->stateStore().load(task->gid()).has_value());
}

TEST_F(HttpTaskLifecycle, ReportsFileAndStatusWhileRunning)
{
    std::vector<std::string> uris{nginx->httpUrl("/f.bin"), nginx->httpUrl("/unused.bin")};
    // With one connection only the first address is contacted, so the second stays unused and need
    // not exist on the server.
    auto options = makeTaskOptions(*engine, {{"max-download-limit", "500K"}, {"split", "1"},
                                             {"max-connection-per-server", "1"}});
    auto task = std::static_pointer_cast<HttpTask>(createTasks(*engine, uris, options).front());
    engine->add(task);
    ASSERT_TRUE(runUntil([&] { return task->completedLength() > 0 && !task->path().empty(); }));

    const auto files = task->files();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].path, dir.file("dl") + "/f.bin");
    EXPECT_EQ(files[0].length, static_cast<int64_t>(content.size()));
    ASSERT_EQ(files[0].uris.size(), 2u);
    EXPECT_TRUE(files[0].uris[0].used);
    EXPECT_FALSE(files[0].uris[1].used);

    Json status = Json::object();
    task->writeStatus(status, {"pieceLength", "numPieces", "bitfield"});
    // Numbers are reported as strings. 3 MiB in pieces of 1048576 bytes makes 3 pieces, and their
    // 3 bits fit in one byte, written as two hex digits.
    EXPECT_EQ(status["pieceLength"], "1048576");
    EXPECT_EQ(status["numPieces"], "3");
    EXPECT_EQ(status["bitfield"].get<std::string>().size(), 2u);

    engine->remove(task, true);
    ASSERT_TRUE(runUntil([&] { return task->state() == TaskState::Removed; }));
}

TEST_F(HttpTaskLifecycle, GivesConnectionsBackWhenAnotherDownloadSharesARefusingServer)
{
    std::string big(16 * 1024 * 1024, '\0');
    for (size_t i = 0; i < big.size(); ++i)
        big[i] = static_cast<char>(i * 7 + i / 4096);
    std::ofstream(dir.file("www/big.bin"), std::ios::binary) << big;
    const std::string url = nginx->httpUrl("/big.bin");
    // At 2 MiB a second the 16 MiB last about eight seconds, enough to see all four connections
    // open and then most of them given back.
    auto options = makeTaskOptions(*engine, {{"max-download-limit", "2M"}, {"split", "4"}});
    std::vector<std::string> uris{url};
    auto task = std::static_pointer_cast<HttpTask>(createTasks(*engine, uris, options).front());
    engine->add(task);
    ASSERT_TRUE(runUntil([&] { return task->connections() == 4; }));

    // Another download of the same server arrives just as the server refuses
    // a connection: the four running ones become the cap, shared one each
    // first, and the rest go to the newcomer with far more bytes left.
    HostRegistry& registry = client(*engine).hostRegistry();
    // The registry tells downloads apart by address, so the address of a local variable can act as
    // the key of a second download with no task behind it.
    const int other = 0;
    const auto newcomer = reinterpret_cast<HostRegistry::Download>(&other);
    const auto parts = parseUri(url);
    ASSERT_TRUE(parts.has_value());
    // The server has to be spelled as in the running task's own entry, or the two would not share
    // one cap.
    registry.add(newcomer, "http://" + parts->host + ":" + parts->port, 4, int64_t{1} << 40, 0);
    const int64_t now = RateLimiter::steadyNow();
    registry.onRefused(task.get(), now, now, now);
    // The cap is 4, the number of running connections. One goes to each download and the remaining
    // 2 follow the bytes left, so the newcomer has 1 + 2 = 3.
    EXPECT_EQ(registry.allowance(task.get()), 1);
    EXPECT_EQ(registry.allowance(newcomer), 3);
    // The allowance falls at once, while the surplus connections are given up only as the loop
    // turns.
    ASSERT_TRUE(runUntil([&] { return task->connections() <= 1; }));
    EXPECT_EQ(registry.activeOnHost(task.get()), 1);

    ASSERT_TRUE(runUntil([&] { return task->state() == TaskState::Complete; }));
    EXPECT_TRUE(fileText(dir.file("dl") + "/big.bin") == big);
    EXPECT_FALSE(registry.registered(task.get())) << "a finished download leaves the registry";
    registry.remove(newcomer);
}

TEST_F(HttpTaskLifecycle, OnlyASingleMirrorDownloadHoldsAShareOfItsServer)
{
    std::vector<std::string> uris{nginx->httpUrl("/f.bin")};
    // One connection, so none goes to the mirror added for a moment.
    auto options = makeTaskOptions(*engine, {{"max-download-limit", "300K"}, {"split", "1"}});
    auto task = std::static_pointer_cast<HttpTask>(createTasks(*engine, uris, options).front());
    engine->add(task);
    HostRegistry& registry = client(*engine).hostRegistry();
    ASSERT_TRUE(runUntil([&] { return task->phase() == HttpTask::Phase::Downloading; }));
    EXPECT_TRUE(registry.registered(task.get()));
    // changeUri takes the addresses to drop before those to add. The registration follows within
    // the call itself, as no loop turn comes before the check.
    ASSERT_TRUE(task->changeUri(1, {}, {nginx->httpUrl("/unused.bin")}, -1));
    EXPECT_FALSE(registry.registered(task.get())) << "two mirrors now";
    ASSERT_TRUE(task->changeUri(1, {nginx->httpUrl("/unused.bin")}, {}, -1));
    EXPECT_TRUE(registry.registered(task.get())) << "one mirror again";
    engine->remove(task, true);
    ASSERT_TRUE(runUntil([&] { return task->state() == TaskState::Removed; }));
    EXPECT_FALSE(registry.registered(task.get()));
}

TEST_F(HttpTaskLifecycle, AWaitingDownloadClaimsThePathItWillWriteThroughItsChanges)
{
    // A limit of one active download keeps the second task waiting behind the first.
    global->set("max-concurrent-downloads", "1");
    std::ofstream(dir.file("www/g.bin"), std::ios::binary) << content.substr(0, 1000);
    std::vector<std::string> busyUris{nginx->httpUrl("/f.bin")};
    auto busy = createTasks(*engine, busyUris, makeTaskOptions(*engine, {{"max-download-limit", "200K"}})).front();
    engine->add(busy);
    std::vector<std::string> uris{nginx->httpUrl("/f.bin")};
    auto options = makeTaskOptions(*engine, {{"out", "w.bin"}});
    auto waiting = std::static_pointer_cast<HttpTask>(createTasks(*engine, uris, options).front());
    engine->add(waiting);
    ASSERT_TRUE(runUntil([&] { return busy->state() == TaskState::Active; }));

    const std::string dl = dir.file("dl");
    const std::string other = dir.file("other");
    // The steps build on each other: each change is made to the state the one before it left.
    // Afterwards the path in claimed must be held and the one in free must not be.
    struct Step {
        const char* name;
        std::function<void()> change;
        std::string claimed;
        std::string free;
    };
    const Step steps[] = {
        {"as added", [] {}, dl + "/w.bin", dl + "/v.bin"},
        {"out changed", [&] { options->set("out", "v.bin"); }, dl + "/v.bin", dl + "/w.bin"},
        {"dir changed", [&] { options->set("dir", other); }, other + "/v.bin", dl + "/v.bin"},
        // Its URIs name no file: the claim stays where out and dir put it.
        {"URIs changed",
         [&] { ASSERT_TRUE(waiting->changeUri(1, uris, {nginx->httpUrl("/g.bin")}, -1)); },
         other + "/v.bin", dl + "/g.bin"},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        step.change();
        // The number given is that of the download asking: others find the path taken, while its
        // owner does not collide with itself.
        EXPECT_TRUE(engine->isPathInUse(step.claimed, busy->gid()));
        EXPECT_FALSE(engine->isPathInUse(step.free, busy->gid()));
        EXPECT_FALSE(engine->isPathInUse(step.claimed, waiting->gid())) << "its own path";
    }

    // Frees the only slot, so the waiting task starts. Its 1000 bytes then show that the new
    // address was used, and their place that the new directory and name were.
    engine->remove(busy, true);
    ASSERT_TRUE(runUntil([&] { return waiting->state() == TaskState::Complete; }));
    EXPECT_TRUE(fileText(other + "/v.bin") == content.substr(0, 1000));
    EXPECT_FALSE(engine->isPathInUse(other + "/v.bin", 0)) << "a finished download claims nothing";
}

}  // namespace lifecycle

}  // namespace
}  // namespace tulvo::http
