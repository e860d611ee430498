// The status object every task writes: key sets and order per state, values
// as strings, and key filtering that skips the files when they are not asked.
#include <string>
#include <type_traits>
#include <utility>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "engine_bench.h"

namespace tulvo::test {
namespace {

// Returns the keys in iteration order. The expected lists are not alphabetical, so comparing them
// relies on Json keeping the order of insertion.
std::vector<std::string> keysOf(const Json& object)
{
    std::vector<std::string> keys;
    for (auto it = object.begin(); it != object.end(); ++it)
        keys.push_back(it.key());
    return keys;
}

// The order is part of what is tested, since the lists are compared element by element. Keys that
// depend on the state follow after these.
const std::vector<std::string> kCommon = {"gid", "status", "totalLength", "completedLength", "uploadLength",
                                          "downloadSpeed", "uploadSpeed", "connections", "dir"};

// Takes the list by value and extends the copy, so kCommon stays unchanged: with(kCommon,
// {"files"}) gives its nine keys and then "files".
std::vector<std::string> with(std::vector<std::string> keys, std::initializer_list<const char*> more)
{
    for (auto k : more)
        keys.push_back(k);
    return keys;
}

// A download ends with an error code and nothing else: a bare number or a
// value of another enumeration does not compile, at the task or where the
// engine takes a stored result.
template <typename Code>
constexpr bool failTakes = requires(Task& task, Code code) { task.fail(code, std::string()); };
template <typename Code>
constexpr bool addStoppedTakes =
    requires(Engine& engine, TaskPtr task, Code code) { engine.addStopped(task, code, std::string()); };
// The conditions are templates, so a call that does not compile makes them false instead of
// stopping the build. That is what allows the negative checks here.
static_assert(failTakes<ErrorCode>);
static_assert(!failTakes<int>);
static_assert(!failTakes<int32_t>);
static_assert(!failTakes<TaskState>);
static_assert(addStoppedTakes<ErrorCode>);
static_assert(!addStoppedTakes<int>);
// Compares the exact type, so a plain number returned by errorCode() would not pass even if it
// converted.
static_assert(std::is_same_v<decltype(std::declval<const Task&>().errorCode()), ErrorCode>);

struct StatusCase {
    const char* name;
    // Takes a newly added task to the wanted state. The bench is passed as well because starting,
    // pausing and removing go through its engine.
    std::function<void(Bench&, TestTask&)> bringTo;
    std::string status;
    std::vector<std::string> keys;
    std::string speed;
};

TEST(TaskStatus, KeysAndOrderPerState)
{
    // A task that was only added is still waiting; the first drain makes it active. After
    // complete() or fail() another drain follows before the status is read, while pause and remove
    // are checked without one.
    const StatusCase cases[] = {
        {"waiting", [](Bench&, TestTask&) {}, "waiting", with(kCommon, {"files"}), "0"},
        {"active", [](Bench& b, TestTask&) { b.drain(); }, "active", with(kCommon, {"files"}), "4000"},
        {"paused", [](Bench& b, TestTask& t) { b.drain(); b.engine->pause(b.tasks[t.gid()], false); },
         "paused", with(kCommon, {"files"}), "0"},
        {"complete", [](Bench& b, TestTask& t) { b.drain(); t.complete(); b.drain(); }, "complete",
         with(kCommon, {"errorCode", "errorMessage", "files"}), "0"},
        {"error", [](Bench& b, TestTask& t) { b.drain(); t.fail(ErrorCode::Network, "Network problem"); b.drain(); }, "error",
         with(kCommon, {"errorCode", "errorMessage", "files"}), "0"},
        {"removed", [](Bench& b, TestTask& t) { b.engine->remove(b.tasks[t.gid()], false); }, "removed",
         with(kCommon, {"errorCode", "errorMessage", "files"}), "0"},
    };
    // A new bench per row keeps states apart and lets each row use the same GID.
    for (const auto& c : cases) {
        Bench b;
        TestTask::Script s;
        // Every row scripts this speed, but only the active one reports it. The others must write
        // "0", so the status does not simply pass on what the task says.
        s.speed = 4000;
        s.length = 1 << 20;
        auto task = b.add(0x1234, s, {{"dir", "/downloads"}});
        c.bringTo(b, *task);
        Json status;
        // An empty list of keys asks for the whole object.
        task->writeStatus(status, {});
        EXPECT_EQ(keysOf(status), c.keys) << c.name;
        EXPECT_EQ(status["status"], c.status) << c.name;
        EXPECT_EQ(status["gid"], "0000000000001234") << c.name;
        // 1 << 20 is 1048576, written as a string like the other numbers.
        EXPECT_EQ(status["totalLength"], "1048576") << c.name;
        EXPECT_EQ(status["downloadSpeed"], c.speed) << c.name;
        // TestTask answers 3 in any state, so the "0" of the inactive rows comes from the status
        // code, not from the task.
        EXPECT_EQ(status["connections"], c.speed == "0" ? "0" : "3") << c.name;
        EXPECT_EQ(status["dir"], "/downloads") << c.name;
    }
}

TEST(TaskStatus, ErrorFieldsOfFinishedTasks)
{
    Bench b;
    auto done = b.add(1);
    auto failed = b.add(2);
    // Both tasks have to be started before they are finished below.
    b.drain();
    done->complete();
    failed->fail(ErrorCode::Network, "Network problem");
    b.drain();
    Json a, e;
    done->writeStatus(a, {});
    failed->writeStatus(e, {});
    EXPECT_EQ(a["errorCode"], "0");
    EXPECT_EQ(a["errorMessage"], "");
    // The code is written as its number in a string, while the message is passed on as given to
    // fail().
    EXPECT_EQ(e["errorCode"], "6");
    EXPECT_EQ(e["errorMessage"], "Network problem");
}

TEST(TaskStatus, KeyFilteringSkipsFiles)
{
    struct FilterCase {
        std::vector<std::string> request;
        std::vector<std::string> keys;
        bool callsFiles;
    };
    const FilterCase cases[] = {
        {{"gid"}, {"gid"}, false},
        {{"nothing-known"}, {}, false},
        {{"files", "gid"}, {"gid", "files"}, true},
        {{"status", "following", "followedBy"}, {"status", "followedBy", "following"}, false},
    };
    for (const auto& c : cases) {
        Bench b;
        auto task = b.add(1);
        // Links are set in every row, so the rows that do not ask for them show that they are left
        // out.
        task->setFollowing(0xabc);
        task->addFollowedBy(2);
        task->addFollowedBy(3);
        // Drops what was recorded while the task was set up, so a "files" entry can come only from
        // writeStatus.
        task->calls.clear();
        Json status = Json::object();
        // The output keeps its own order whatever the request says: asking for "files", "gid"
        // gives "gid", "files". An unknown key is skipped without an error.
        task->writeStatus(status, c.request);
        EXPECT_EQ(keysOf(status), c.keys) << c.request.front();
        bool called = std::find(task->calls.begin(), task->calls.end(), "files") != task->calls.end();
        EXPECT_EQ(called, c.callsFiles) << c.request.front();
    }
}

TEST(TaskStatus, FollowLinksAndFileObjects)
{
    Bench b;
    TestTask::Script s;
    FileEntry file;
    file.index = 1;
    file.path = "/downloads/a.bin";
    file.length = 2048;
    file.completedLength = 1024;
    file.selected = true;
    // The flag in the middle decides the status text: true becomes "used" and false becomes
    // "waiting".
    file.uris = {{"http://127.0.0.1/a.bin", true, ""}, {"http://[::1]/a.bin", false, ""}};
    s.files = {file};
    auto task = b.add(1, s);
    task->addFollowedBy(0x10);
    task->addFollowedBy(0x20);
    Json status;
    // "following" is asked for but was never set, so it is missing from the expected text instead
    // of being written empty.
    task->writeStatus(status, {"followedBy", "following", "files"});
    EXPECT_EQ(status.dump(),
              R"({"followedBy":["0000000000000010","0000000000000020"],)"
              R"("files":[{"index":"1","path":"/downloads/a.bin","length":"2048","completedLength":"1024",)"
              R"("selected":"true","uris":[{"uri":"http://127.0.0.1/a.bin","status":"used"},)"
              R"({"uri":"http://[::1]/a.bin","status":"waiting"}]}]})");
}

TEST(TaskStatus, StateTextsAndEventNames)
{
    const std::pair<TaskState, const char*> states[] = {
        {TaskState::Waiting, "waiting"}, {TaskState::Active, "active"},     {TaskState::Paused, "paused"},
        {TaskState::Complete, "complete"}, {TaskState::Error, "error"}, {TaskState::Removed, "removed"},
    };
    for (auto [state, text] : states)
        EXPECT_EQ(taskStateText(state), text);
    // The last row passes a value cast from a number, so eventName has to answer for more than the
    // named events.
    const std::pair<Event, const char*> events[] = {
        {Event::Start, "tulvo.onDownloadStart"},       {Event::Pause, "tulvo.onDownloadPause"},
        {Event::Stop, "tulvo.onDownloadStop"},         {Event::Complete, "tulvo.onDownloadComplete"},
        {Event::Error, "tulvo.onDownloadError"},       {Event::BtComplete, "tulvo.onBtDownloadComplete"},
        {static_cast<Event>(6), ""},
    };
    for (auto [event, name] : events)
        EXPECT_EQ(eventName(event), name);
}

}  // namespace
}  // namespace tulvo::test
