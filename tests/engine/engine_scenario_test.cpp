// Scenarios of the engine's queues: what every listener sees, in order, and
// where each task ends up.
#include <gtest/gtest.h>

#include <climits>

#include "core/error.h"
#include "engine_bench.h"

namespace tulvo::test {
namespace {

using OnStart = TestTask::OnStart;

// One row of the table: the global options to start with, the steps to run on a fresh bench, and
// the events and lists expected afterwards.
struct Scenario {
    const char* name;
    OptionPairs globals;
    std::function<void(Bench&)> steps;
    // Each event is written once, without the listener's letter, although the bench logs it for
    // listeners A and B.
    std::vector<std::string> events;
    // Order within each list counts. The letter after a GID gives its state: p paused, c complete,
    // e failed, r removed.
    std::string lists;
};

// A task whose stop stays pending until the test calls finishStop, which leaves room for further
// calls in between.
TestTask::Script async()
{
    TestTask::Script s;
    s.asyncStop = true;
    return s;
}

// A task that runs without being counted against max-concurrent-downloads.
TestTask::Script notCounting()
{
    TestTask::Script s;
    s.countsAsActive = false;
    return s;
}

// A task that completes, fails or throws from inside its own start, while the engine is still in
// the middle of starting it.
TestTask::Script onStart(OnStart what)
{
    TestTask::Script s;
    s.onStart = what;
    return s;
}

const Scenario kScenarios[] = {
    {"concurrency limit holds the third task back",
     {{"max-concurrent-downloads", "2"}},
     [](Bench& b) {
         // The comma operator runs the calls from left to right, so the queue order is fixed as 1,
         // 2, 3.
         b.add(1), b.add(2), b.add(3);
         b.drain();
     },
     {"start 1", "start 2"},
     "active=[1 2] waiting=[3] stopped=[]"},
    {"a finished task frees its slot",
     {{"max-concurrent-downloads", "2"}},
     [](Bench& b) {
         b.add(1), b.add(2), b.add(3);
         b.drain();
         // The completion is handled on the loop, so the drain after it is needed before the slot
         // goes to task 3.
         b.tasks[1]->complete();
         b.drain();
     },
     {"start 1", "start 2", "complete 1", "start 3"},
     "active=[2 3] waiting=[] stopped=[1c]"},
    {"a task that does not count takes no slot",
     {{"max-concurrent-downloads", "1"}},
     [](Bench& b) {
         // Task 1 is active without using up the limit of 1, so task 2 still gets the slot and
         // task 3 is the one that waits.
         b.add(1, notCounting()), b.add(2), b.add(3);
         b.drain();
     },
     {"start 1", "start 2"},
     "active=[1 2] waiting=[3] stopped=[]"},
    {"pause at add keeps the task queued",
     {},
     [](Bench& b) {
         b.add(1, {}, {{"pause", "true"}}), b.add(2);
         b.drain();
     },
     {"start 2"},
     "active=[2] waiting=[1p] stopped=[]"},
    {"insert positions: front, end, beyond the end",
     {{"max-concurrent-downloads", "1"}},
     [](Bench& b) {
         b.add(9);
         b.drain();
         // Task 9 holds the slot, so nothing leaves the queue while it is built: 1, then 1 2, then
         // 3 1 2 (position 0), then 3 1 2 4 (99 is cut to the end), then 3 1 5 2 4 (position 2).
         b.add(1), b.add(2), b.add(3, {}, {}, 0), b.add(4, {}, {}, 99), b.add(5, {}, {}, 2);
         b.drain();
     },
     {"start 9"},
     "active=[9] waiting=[3 1 5 2 4] stopped=[]"},
    {"unpause starts a paused task without an event of its own",
     {},
     [](Bench& b) {
         b.add(1, {}, {{"pause", "true"}});
         b.drain();
         b.engine->unpause(b.tasks[1]);
         b.drain();
     },
     {"start 1"},
     "active=[1] waiting=[] stopped=[]"},
    {"pausing a waiting task raises pause at once",
     {{"max-concurrent-downloads", "1"}},
     [](Bench& b) {
         b.add(1), b.add(2);
         b.drain();
         // No drain follows, since a waiting task has nothing to stop and the event is expected
         // from the call itself.
         b.engine->pause(b.tasks[2], false);
     },
     {"start 1", "pause 2"},
     "active=[1] waiting=[2p] stopped=[]"},
    {"pausing an active task raises pause when its stop completes",
     {{"max-concurrent-downloads", "1"}},
     [](Bench& b) {
         // Task 2 is paused so that the slot freed by task 1 starts nothing. The final list shows
         // that the paused task 1 goes ahead of it in the queue.
         b.add(1, async()), b.add(2, {}, {{"pause", "true"}});
         b.drain();
         b.engine->pause(b.tasks[1], false);
         b.engine->pause(b.tasks[1], false);  // already stopping: nothing
         // The mark is written for both listeners by hand. As it comes before "pause 1", the event
         // must stem from finishStop and not from the earlier pause call.
         b.log.push_back("A mark 0"), b.log.push_back("B mark 0");
         b.tasks[1]->finishStop();
         b.drain();
     },
     {"start 1", "mark 0", "pause 1"},
     "active=[] waiting=[1p 2p] stopped=[]"},
    {"forced remove overtakes a pending pause",
     {},
     [](Bench& b) {
         b.add(1, async());
         b.drain();
         b.engine->pause(b.tasks[1], false);
         // Force lets the remove replace the pause already under way, so the task ends as removed
         // and no pause event is raised.
         b.engine->remove(b.tasks[1], true);
         b.tasks[1]->finishStop();  // both completions: only the latest acts
         b.tasks[1]->finishStop();
         b.drain();
     },
     {"start 1", "stop 1"},
     "active=[] waiting=[] stopped=[1r]"},
    {"remove without force of a stopping task does nothing more",
     {},
     [](Bench& b) {
         b.add(1, async());
         b.drain();
         b.engine->pause(b.tasks[1], false);
         // Without force the stop already under way keeps its purpose, so the task ends up paused
         // in the queue and not among the stopped results.
         b.engine->remove(b.tasks[1], false);
         b.tasks[1]->finishStop();
         b.drain();
     },
     {"start 1", "pause 1"},
     "active=[] waiting=[1p] stopped=[]"},
    {"removing a waiting task retires it at once",
     {{"max-concurrent-downloads", "1"}},
     [](Bench& b) {
         b.add(1), b.add(2);
         b.drain();
         b.engine->remove(b.tasks[2], false);
         b.drain();
     },
     {"start 1", "stop 2"},
     "active=[1] waiting=[] stopped=[2r]"},
    {"trim: no results kept, unfinished ones not protected",
     {{"max-download-result", "0"}, {"keep-unfinished-download-result", "false"}},
     [](Bench& b) {
         b.add(1), b.add(2);
         b.drain();
         // With a limit of 0 and no protection both the completed and the failed result are
         // dropped, yet their events are still raised.
         b.tasks[1]->complete();
         b.tasks[2]->fail(ErrorCode::Network, "Network problem");
         b.drain();
     },
     {"start 1", "start 2", "complete 1", "error 2"},
     "active=[] waiting=[] stopped=[]"},
    {"trim: one result kept, unfinished ones protected",
     {{"max-download-result", "1"}, {"keep-unfinished-download-result", "true"}},
     [](Bench& b) {
         b.add(1), b.add(2), b.add(3);
         b.drain();
         // Results arrive as 1 failed, 2 complete, 3 failed. The limit of 1 can only be met by
         // dropping task 2; the two failures are protected and stay, even though that leaves more
         // than the limit.
         b.tasks[1]->fail(ErrorCode::Network, "Network problem");
         b.tasks[2]->complete();
         b.tasks[3]->fail(ErrorCode::Timeout, "Timeout");
         b.drain();
     },
     {"start 1", "start 2", "start 3", "error 1", "complete 2", "error 3"},
     "active=[] waiting=[] stopped=[1e 3e]"},
    {"requeue puts a failed result back and starts it",
     {},
     [](Bench& b) {
         b.add(1);
         b.drain();
         b.tasks[1]->fail(ErrorCode::Network, "Network problem");
         b.drain();
         // Requeuing raises no event of its own; the second "start 1" comes from the task being
         // started again.
         b.engine->requeue(b.tasks[1]);
         b.drain();
     },
     {"start 1", "error 1", "start 1"},
     "active=[1] waiting=[] stopped=[]"},
    {"purge forgets every stopped result",
     {},
     [](Bench& b) {
         b.add(1), b.add(2), b.add(3);
         b.drain();
         b.tasks[1]->complete();
         b.tasks[2]->fail(ErrorCode::Network, "Network problem");
         b.drain();
         // Purging touches only the stopped list, so the active task 3 stays.
         b.engine->purgeDownloadResult();
     },
     {"start 1", "start 2", "start 3", "complete 1", "error 2"},
     "active=[3] waiting=[] stopped=[]"},
    {"a task completing inside start whose follower adds a task",
     {},
     [](Bench& b) {
         // The follower runs while task 1 is being finished. With a slot free, the task it adds
         // starts before listeners hear that task 1 is complete.
         b.engine->setFollower([&b](Task&) { b.add(2); });
         b.add(1, onStart(OnStart::Complete));
         b.drain();
     },
     {"start 1", "start 2", "complete 1"},
     "active=[2] waiting=[] stopped=[1c]"},
    {"a follower's task waits while the finished task still holds its slot",
     {{"max-concurrent-downloads", "1"}},
     [](Bench& b) {
         b.engine->setFollower([&b](Task& t) {
             // The check ties the follower to task 1; without it, another completion would add GID
             // 3 a second time.
             if (t.gid() == 1)
                 b.add(3, {}, {}, 0);
         });
         // Task 3 is put at the front, ahead of task 2, so it gets the slot once task 1 lets go.
         // That happens after the complete event, hence "complete 1" before "start 3".
         b.add(1, onStart(OnStart::Complete)), b.add(2);
         b.drain();
     },
     {"start 1", "complete 1", "start 3"},
     "active=[3] waiting=[2] stopped=[1c]"},
    {"failures inside start: reported, thrown Error, other exception",
     {},
     [](Bench& b) {
         // A failure that is reported and one that is thrown must end alike: a start event, then
         // an error event and a failed result. None of them may keep the other tasks from
         // starting.
         b.add(1, onStart(OnStart::Fail)), b.add(2, onStart(OnStart::ThrowError));
         b.add(3, onStart(OnStart::ThrowOther));
         b.drain();
     },
     {"start 1", "start 2", "start 3", "error 1", "error 2", "error 3"},
     "active=[] waiting=[] stopped=[1e 2e 3e]"},
    {"a task pausing itself inside start goes back to the front",
     {{"max-concurrent-downloads", "1"}},
     [](Bench& b) {
         TestTask::Script s;
         // The table of tasks turns the reference into the shared pointer that pause takes. The
         // call reaches the engine while it is still inside this task's start.
         s.duringStart = [&b](TestTask& t) { b.engine->pause(b.tasks[t.gid()], false); };
         b.add(1, s), b.add(2);
         b.drain();
     },
     {"start 1", "pause 1", "start 2"},
     "active=[2] waiting=[1p] stopped=[]"},
    {"pauseAll and unpauseAll",
     {{"max-concurrent-downloads", "1"}},
     [](Bench& b) {
         b.add(1), b.add(2);
         b.drain();
         // The active task and the waiting one are both paused and keep their order, so after
         // unpauseAll task 1 gets the single slot again and task 2 waits.
         b.engine->pauseAll(false);
         b.drain();
         b.engine->unpauseAll();
         b.drain();
     },
     {"start 1", "pause 1", "pause 2", "start 1"},
     "active=[1] waiting=[2] stopped=[]"},
    {"without RPC the engine shuts down once only paused tasks are left",
     {{"enable-rpc", "false"}},
     [](Bench& b) {
         b.add(1), b.add(2, {}, {{"pause", "true"}});
         b.drain();
         // Once task 1 is done, no unpaused work is left. The paused task stays in the queue and
         // gets no stop event from the shutdown.
         b.tasks[1]->complete();
         b.drain();
     },
     {"start 1", "complete 1"},
     "active=[] waiting=[2p] stopped=[1c]"},
};

TEST(EngineScenario, EventsPerListenerAndFinalLists)
{
    for (const auto& s : kScenarios) {
        // A new bench for each scenario keeps GIDs, options and logged events from leaking into
        // the next one.
        Bench bench(s.globals);
        s.steps(bench);
        EXPECT_EQ(bench.events(), s.events) << s.name;
        EXPECT_EQ(bench.lists(), s.lists) << s.name;
    }
}

// A forced remove sends a second stop to a task that is already stopping, but the task must be
// retired once only: a single finishStop gives one counted result.
TEST(EngineScenario, ForcedRemoveCompletesOnceWithRemovedCode)
{
    Bench b;
    auto task = b.add(1, async());
    b.drain();
    b.engine->pause(task, false);
    b.engine->remove(task, true);
    EXPECT_EQ(task->calls, (std::vector<std::string>{"loadResume", "start", "stop", "stop force"}));
    task->finishStop();
    b.drain();
    EXPECT_EQ(task->errorCode(), ErrorCode::Removed);
    EXPECT_EQ(task->errorMessage(), "Removed");
    // A removed task will not be resumed, so dropping its resume data is the last thing asked of
    // it.
    EXPECT_EQ(task->calls.back(), "dropResume");
    EXPECT_EQ(b.engine->globalStat().numStoppedTotal, 1u);
}

// The pause option is used up when the task is added: it sets the first state and is then taken
// out of the task's own options.
TEST(EngineScenario, PauseOptionLeavesTheTaskOwnSet)
{
    Bench b;
    auto task = b.add(1, {}, {{"pause", "true"}});
    EXPECT_EQ(task->state(), TaskState::Paused);
    EXPECT_FALSE(task->options()->hasLocal("pause"));
}

// The later failure replaces the earlier one, and the completion after it does not reset the exit
// code to success.
TEST(EngineScenario, ExitCodeIsTheLastFailure)
{
    Bench b;
    b.add(1), b.add(2), b.add(3);
    b.drain();
    b.tasks[1]->fail(ErrorCode::Network, "Network problem");
    b.tasks[2]->fail(ErrorCode::NotFound, "Not found");
    b.tasks[3]->complete();
    b.drain();
    EXPECT_EQ(b.engine->exitCode(), ErrorCode::NotFound);
}

// The replacement takes over the GID, the active place and the following link of the old task,
// while listeners see neither a stop nor a start.
TEST(EngineScenario, ReplaceTaskTakesThePlaceWithoutEvents)
{
    Bench b;
    auto old = b.add(1);
    b.drain();
    old->setFollowing(77);
    // Made without being added, so the engine does not know this task until replaceTask hands it
    // over.
    auto replacement = makeTestTask(*b.engine, 1);
    // Drops the first task's start event, so that any entry found below must come from the
    // replacing.
    b.log.clear();
    b.engine->replaceTask(old, replacement);
    b.drain();
    EXPECT_TRUE(b.log.empty());
    EXPECT_EQ(b.engine->findTask(1), replacement);
    EXPECT_EQ(replacement->state(), TaskState::Active);
    EXPECT_EQ(replacement->following(), 77u);
    EXPECT_EQ(old->state(), TaskState::Removed);
    EXPECT_EQ(b.lists(), "active=[1] waiting=[] stopped=[]");
    // Only start is called: unlike a task that was added, a replacement is not asked to load
    // resume data.
    EXPECT_EQ(replacement->calls, (std::vector<std::string>{"start"}));
    EXPECT_EQ(b.engine->activeTasks().front(), replacement);

    // A different GID or an old task that is not active: nothing happens.
    auto stranger = makeTestTask(*b.engine, 2);
    b.engine->replaceTask(replacement, stranger);
    // The old task was set to Removed by the first replacement, so it no longer has an active
    // place to give away.
    b.engine->replaceTask(old, makeTestTask(*b.engine, 1));
    EXPECT_EQ(b.engine->findTask(1), replacement);
    EXPECT_TRUE(stranger->calls.empty());
}

TEST(EngineScenario, StoppedResultOperations)
{
    Bench b;
    b.add(1), b.add(2);
    b.drain();
    b.tasks[1]->fail(ErrorCode::Network, "Network problem");
    b.drain();

    // requeue of an active task is refused
    try {
        // Caught by hand because both the code and the message are checked; the line after the
        // call is reached only if nothing was thrown.
        b.engine->requeue(b.tasks[2]);
        ADD_FAILURE() << "requeue of an active task";
    } catch (const Error& e) {
        EXPECT_EQ(e.code, ErrorCode::Generic);
        EXPECT_EQ(std::string(e.what()), "GID 0000000000000002 is not a stopped task");
    }
    // False means that there was no such stopped result: task 2 is still active here, and task 1
    // is already gone by the second try below.
    EXPECT_FALSE(b.engine->removeDownloadResult(2));
    EXPECT_TRUE(b.engine->removeDownloadResult(1));
    EXPECT_EQ(b.tasks[1]->calls.back(), "dropResume");
    EXPECT_EQ(b.engine->findTask(1), nullptr);
    EXPECT_FALSE(b.engine->removeDownloadResult(1));

    b.tasks[2]->complete();
    b.drain();
    b.engine->purgeDownloadResult();
    EXPECT_EQ(b.tasks[2]->calls.back(), "dropResume");
    EXPECT_EQ(b.engine->findTask(2), nullptr);
    // The total counts every task that stopped during the run and does not fall when results are
    // removed or purged.
    EXPECT_EQ(b.engine->globalStat().numStoppedTotal, 2u);
}

// Puts a failed result straight into the stopped list. No listener hears of it, the task never
// starts, and the running total stays at 0 because it did not stop in this run.
TEST(EngineScenario, AddStoppedRestoresAFailedResultSilently)
{
    Bench b;
    // The pause option is given on purpose, to show that it is taken out here as it is for a
    // normal add.
    auto task = makeTestTask(*b.engine, 5, {}, {{"pause", "true"}});
    b.engine->addStopped(task, ErrorCode::Unfinished, "Earlier failure");
    b.drain();
    EXPECT_TRUE(b.log.empty());
    EXPECT_EQ(task->state(), TaskState::Error);
    EXPECT_EQ(task->errorCode(), ErrorCode::Unfinished);
    EXPECT_FALSE(task->options()->hasLocal("pause"));
    EXPECT_EQ(task->calls, (std::vector<std::string>{"loadResume"}));
    auto stat = b.engine->globalStat();
    EXPECT_EQ(stat.numStopped, 1u);
    EXPECT_EQ(stat.numStoppedTotal, 0u);
}

}  // namespace
}  // namespace tulvo::test
