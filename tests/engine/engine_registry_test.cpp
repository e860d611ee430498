// Finding tasks by GID text, the path-in-use test, the global statistics, and
// completions that arrive after the engine is gone.
#include <functional>
#include <memory>

#include <gtest/gtest.h>

#include "engine_bench.h"

namespace tulvo::test {
namespace {

// A lookup text matches a task when it is the whole GID or a prefix that fits one GID alone, in
// either letter case. No match, two matches or malformed text all give a null task.
TEST(EngineRegistry, FindByTextAndPrefix)
{
    Bench b;
    // The first two GIDs agree in 3f and part at the third digit, so 3f fits both while 3f0 and
    // 3F1 fit one each. The third GID starts differently, so ab is enough to find it.
    b.add(0x3f00000000000001);
    b.add(0x3f10000000000000);
    b.add(0xabc0000000000000);
    struct FindCase {
        const char* text;
        Gid expected;  // 0: nothing
    };
    const FindCase cases[] = {
        {"3f00000000000001", 0x3f00000000000001},
        {"3F00000000000001", 0x3f00000000000001},
        {"3f0", 0x3f00000000000001},
        {"3F1", 0x3f10000000000000},
        {"3f", 0},  // two GIDs start so: ambiguous
        {"ab", 0xabc0000000000000},
        {"AbC", 0xabc0000000000000},
        {"3g", 0},
        {"", 0},
        {"3f000000000000011", 0},  // 17 characters
        {"0000000000000000", 0},
        {"ffffffffffffffff", 0},
    };
    for (const auto& c : cases) {
        auto task = b.engine->findTaskByText(c.text);
        // A null result is turned into 0, so one comparison covers both outcomes. That works
        // because no task here has GID 0.
        EXPECT_EQ(task ? task->gid() : 0, c.expected) << c.text;
    }
}

TEST(EngineRegistry, PathInUseByUnfinishedTasksOnly)
{
    // With one slot, task 1 becomes active, tasks 2 and 3 wait and task 4 stays paused, which
    // gives each unfinished state a path to ask about.
    Bench b(OptionPairs{{"max-concurrent-downloads", "1"}});
    auto file = [](const char* path) {
        TestTask::Script s;
        // The second entry has an empty path, so the question about "" is put while tasks really
        // do list such a file.
        s.files = {FileEntry{1, path, 10, 0, true, {}}, FileEntry{2, "", 0, 0, true, {}}};
        return s;
    };
    b.add(1, file("/dl/Active.bin"));
    b.add(2, file("/dl/waiting.bin"));
    b.add(3, file("/dl/done.bin"));
    b.add(4, file("/dl/paused.bin"), {{"pause", "true"}});
    b.drain();
    // Task 3 is still waiting here, so removing it ends it without its ever having run, and its
    // path becomes free.
    b.engine->remove(b.tasks[3], false);
    b.drain();
    struct PathCase {
        const char* path;
        // Files of the task with this GID are disregarded, so a task can ask about its own path; 0
        // leaves nobody out.
        Gid leaveOut;
        bool inUse;
    };
    const PathCase cases[] = {
        {"/dl/Active.bin", 0, true},
        {"/dl/./x/../waiting.bin", 0, true},
        {"/dl/paused.bin", 0, true},
        {"/dl/done.bin", 0, false},  // removed: not in use
        {"/dl/Active.bin", 1, false},  // its own file
        {"", 0, false},  // unknown paths never match
        {"/dl/other.bin", 0, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(b.engine->isPathInUse(c.path, c.leaveOut), c.inUse) << c.path;
}

// Takes its one file's path from its options, as a download with a fixed
// name does, so the path changes without the task running.
class NamedTask : public TestTask {
public:
    using TestTask::TestTask;
    // The path is built anew from the options at each call, so a changed option shows in the next
    // answer.
    std::vector<FileEntry> files() const override
    {
        return {FileEntry{1, options()->get("dir") + "/" + options()->get("out"), 10, 0, true, {}}};
    }
};

// Each case asks the same question before and after a change. An answer remembered from the first
// question and not renewed would fail the second.
TEST(EngineRegistry, PathInUseFollowsChangesAfterAnEarlierAnswer)
{
    struct ChangeCase {
        const char* name;
        std::function<void(Bench&, NamedTask&)> change;
        const char* path;
        bool before;
        bool after;
    };
    // Paths are compared after normalising: setting dir to /dl/sub/.. gives /dl/sub/../a.bin,
    // which is still /dl/a.bin, so that case expects true both times.
    const ChangeCase cases[] = {
        {"own name changed, old name", [](Bench&, NamedTask& t) { t.options()->set("out", "b.bin"); },
         "/dl/a.bin", true, false},
        {"own name changed, new name", [](Bench&, NamedTask& t) { t.options()->set("out", "b.bin"); },
         "/dl/b.bin", false, true},
        {"own directory changed", [](Bench&, NamedTask& t) { t.options()->set("dir", "/dl/sub/.."); },
         "/dl/a.bin", true, true},
        {"global directory changed",
         [](Bench& b, NamedTask&) {
             b.global->set("dir", "/other");
             b.engine->changeGlobalOption({"dir"});
         },
         "/other/a.bin", false, true},
        // A failed option call can leave the global set changed without telling the engine.
        {"global directory changed, engine not told", [](Bench& b, NamedTask&) { b.global->set("dir", "/other"); },
         "/other/a.bin", false, true},
        {"paused", [](Bench& b, NamedTask& t) { b.engine->pause(t.shared_from_this(), false); }, "/dl/a.bin",
         true, true},
        {"removed", [](Bench& b, NamedTask& t) { b.engine->remove(t.shared_from_this(), false); },
         "/dl/a.bin", true, false},
        {"started, then renamed while active",
         [](Bench& b, NamedTask& t) {
             // Finishing task 1 frees the only slot, and the drain then starts the named task, so
             // the rename below happens while it is active.
             b.tasks[1]->complete();
             b.drain();
             // A failed assertion returns from this lambda only; the loop below still goes on to
             // its second question.
             ASSERT_EQ(t.state(), TaskState::Active);
             t.options()->set("out", "c.bin");
         },
         "/dl/c.bin", false, true},
        {"active task's file renamed by its own work",
         [](Bench& b, NamedTask&) { b.tasks[1]->script().files[0].path = "/dl/renamed.bin"; }, "/dl/renamed.bin",
         false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own engine, because the changes alter global options and task states
        // that the next case would inherit.
        Bench b(OptionPairs{{"max-concurrent-downloads", "1"}, {"dir", "/dl"}});
        TestTask::Script busy;
        busy.files = {FileEntry{1, "/dl/busy.bin", 10, 0, true, {}}};
        b.add(1, busy);  // takes the only slot
        // The task's options are built on top of the engine's set and only out is set locally. Its
        // dir therefore comes from the global set until a case gives it one of its own.
        auto named = std::make_shared<NamedTask>(*b.engine, 2, std::make_shared<Options>(b.engine->options()),
                                                 TestTask::Script{});
        named->options()->set("out", "a.bin");
        b.engine->add(named);
        b.drain();
        EXPECT_EQ(b.engine->isPathInUse(c.path, 0), c.before);
        // The other task's file is checked only before the change, since some cases complete or
        // rename that task.
        EXPECT_TRUE(b.engine->isPathInUse("/dl/busy.bin", 0));
        c.change(b, *named);
        // Changes such as pause or complete may leave work on the loop, so it is run out before
        // asking again.
        b.drain();
        EXPECT_EQ(b.engine->isPathInUse(c.path, 0), c.after);
    }
}

// Two slots go to tasks 1 and 2. When task 1 fails, task 3 takes its place and task 4 keeps
// waiting, so the sum is 1000 + 1000 = 2000; counting the stopped task too would give 3000.
TEST(EngineRegistry, GlobalStatSumsActiveTasks)
{
    Bench b(OptionPairs{{"max-concurrent-downloads", "2"}});
    TestTask::Script fast;
    fast.speed = 1000;
    b.add(1, fast), b.add(2, fast), b.add(3, fast), b.add(4);
    b.drain();
    b.tasks[1]->fail(ErrorCode::Network, "Network problem");
    b.drain();
    auto stat = b.engine->globalStat();
    EXPECT_EQ(stat.downloadSpeed, 2000);
    EXPECT_EQ(stat.uploadSpeed, 1000);
    EXPECT_EQ(stat.numActive, 2u);
    EXPECT_EQ(stat.numWaiting, 1u);
    EXPECT_EQ(stat.numStopped, 1u);
    EXPECT_EQ(stat.numStoppedTotal, 1u);
}

TEST(EngineRegistry, LateStopCompletionAfterTheEngineIsGone)
{
    // Declared outside the inner block so that the task outlives the bench and its engine.
    std::shared_ptr<TestTask> survivor;
    {
        Bench b;
        TestTask::Script s;
        // The stop does not complete by itself, so the pause below is still pending when the
        // engine is destroyed.
        s.asyncStop = true;
        survivor = b.add(1, s);
        b.drain();
        b.engine->pause(survivor, false);
        EXPECT_TRUE(survivor->stopPending());
    }
    survivor->finishStop();  // must not reach the destroyed engine
    // The state stays Active because moving the task to paused is the engine's part of a completed
    // stop, and no engine is left to do it.
    EXPECT_EQ(survivor->state(), TaskState::Active);
}

}  // namespace
}  // namespace tulvo::test
