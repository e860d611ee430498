// The control methods on an engine of scripted tasks (and one real HTTP
// download for the mirror change): state checks and their messages, the
// engine operation each one triggers, and the answers' exact forms.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/gid.h"
#include "engine/task_creation.h"
#include "live_methods.h"

namespace tulvo::rpc::test {
namespace {

using tulvo::test::TestTask;

// Gives the form the methods answer with, sixteen hex digits padded with zeros: 9 becomes
// 0000000000000009.
std::string gid(Gid g)
{
    return formatGid(g);
}

// The rest is pasted directly behind the quoted GID, so it must begin with its own comma: for 3
// and ', 0, "POS_SET"' the result is ["0000000000000003", 0, "POS_SET"].
std::string params1(Gid g, const std::string& rest = "")
{
    return "[\"" + gid(g) + "\"" + rest + "]";
}

// One active task (9) with a single slot, then waiting 1..4; 2 is paused.
struct Queue : LiveMethods {
    // The limit of one running download makes the order predictable: whenever 9 gives up the slot,
    // exactly one waiting download can take it.
    Queue() : LiveMethods(OptionPairs{{"max-concurrent-downloads", "1"}})
    {
        TestTask::Script asyncStop;
        // Leaves 9 active after a stop request until finishStop is called, so a test can look at
        // the state in between.
        asyncStop.asyncStop = true;
        bench.add(9, asyncStop);
        // 9 must have taken the only slot before the others are added, or one of them could start
        // in its place.
        bench.drain();
        for (Gid g = 1; g <= 4; ++g)
            bench.add(g, {}, g == 2 ? OptionPairs{{"pause", "true"}} : OptionPairs{});
        bench.drain();
        bench.events();
    }
};

// The single download here is already complete, so each control call that finds it must refuse
// with its own message and leave it alone.
TEST(ControlMethods, RemoveAndPauseCheckTheStateFirst)
{
    LiveMethods m;
    TestTask::Script done;
    done.onStart = TestTask::OnStart::Complete;
    m.bench.add(0xabc0000000000001ull, done);
    m.bench.drain();
    ASSERT_EQ(m.engine().findTask(0xabc0000000000001ull)->state(), TaskState::Complete);

    // The lookup takes a unique prefix in either case, so "abc" and the upper-case form both find
    // the download. "abc1" does not, because the fourth digit is 0, and with nothing found the
    // message can only repeat the text sent.
    struct Case {
        const char* method;
        std::string params;
        std::string message;
    };
    const Case cases[] = {
        // The full GID, not the prefix the client sent.
        {"tulvo.remove", R"(["abc"])", "Active download not found for GID abc0000000000001"},
        {"tulvo.forceRemove", R"(["ABC0000000000001"])", "Active download not found for GID abc0000000000001"},
        {"tulvo.pause", R"(["abc"])", "GID abc0000000000001 cannot be paused now"},
        {"tulvo.forcePause", R"(["abc"])", "GID abc0000000000001 cannot be paused now"},
        {"tulvo.unpause", R"(["abc"])", "GID abc0000000000001 cannot be unpaused now"},
        {"tulvo.removeDownloadResult", R"(["abc1"])", "GID abc1 is not found"},
        {"tulvo.remove", R"([])", "GID must be a string"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(m.failure(c.method, c.params), c.message) << c.method << " " << c.params;
}

// One queue is taken through the states in order, and later steps rely on earlier ones: 1 is
// paused and 2 released first, so that 2 is next in line when 9 gives up the slot.
TEST(ControlMethods, PauseUnpauseAndRemoveThroughTheirStates)
{
    Queue q;
    auto& tasks = q.bench.tasks;
    // Pausing a paused one and unpausing a waiting one are refused.
    EXPECT_EQ(q.failure("tulvo.pause", params1(2)), "GID 0000000000000002 cannot be paused now");
    EXPECT_EQ(q.failure("tulvo.unpause", params1(1)), "GID 0000000000000001 cannot be unpaused now");

    // No drain follows: a download that is not running changes state within the call itself.
    EXPECT_EQ(q.call("tulvo.pause", params1(1)), gid(1));
    EXPECT_EQ(tasks[1]->state(), TaskState::Paused);
    // Released but only waiting, since 9 still holds the slot.
    EXPECT_EQ(q.call("tulvo.unpause", params1(2)), gid(2));
    EXPECT_EQ(tasks[2]->state(), TaskState::Waiting);

    // The active one is stopped, forcibly for the force form, and paused once
    // its stop completes.
    EXPECT_EQ(q.call("tulvo.forcePause", params1(9)), gid(9));
    // The script records each operation, and "stop force" against plain "stop" is what tells the
    // forced form from the normal one.
    EXPECT_EQ(tasks[9]->calls.back(), "stop force");
    EXPECT_EQ(tasks[9]->state(), TaskState::Active);
    // Plays the part of a stop that has finished; only after this and a drain does 9 become paused
    // and its slot pass on.
    tasks[9]->finishStop();
    q.bench.drain();
    EXPECT_EQ(tasks[9]->state(), TaskState::Paused);
    q.bench.events();

    // A waiting download leaves the queue removed with code 31 at once.
    EXPECT_EQ(q.call("tulvo.remove", params1(3)), gid(3));
    EXPECT_EQ(tasks[3]->state(), TaskState::Removed);
    EXPECT_EQ(tasks[3]->errorCode(), ErrorCode::Removed);
    EXPECT_EQ(tasks[3]->errorMessage(), "Removed");
    // A paused one too.
    EXPECT_EQ(q.call("tulvo.forceRemove", params1(1)), gid(1));
    EXPECT_EQ(tasks[1]->state(), TaskState::Removed);
    q.bench.drain();
    q.bench.events();

    // The active one (2 started when 9 paused) is stopped, not forced, and
    // ends removed.
    ASSERT_EQ(tasks[2]->state(), TaskState::Active);
    // Set only now, on the running task, so that the removal has a stop left to wait for.
    tasks[2]->script().asyncStop = true;
    EXPECT_EQ(q.call("tulvo.remove", params1(2)), gid(2));
    EXPECT_EQ(tasks[2]->calls.back(), "stop");
    tasks[2]->finishStop();
    q.bench.drain();
    EXPECT_EQ(tasks[2]->state(), TaskState::Removed);
}

// The answer may not wait for a slow stop: "OK" comes while 9 is still active, although the
// waiting downloads are already paused.
TEST(ControlMethods, AllFormsAnswerOkBeforeAnyStopCompletes)
{
    Queue q;
    auto& tasks = q.bench.tasks;
    EXPECT_EQ(q.call("tulvo.forcePauseAll"), "OK");
    EXPECT_EQ(tasks[9]->calls.back(), "stop force");
    EXPECT_EQ(tasks[9]->state(), TaskState::Active);
    for (Gid g = 1; g <= 4; ++g)
        EXPECT_EQ(tasks[g]->state(), TaskState::Paused) << g;
    tasks[9]->finishStop();
    q.bench.drain();
    // A p after the number marks a paused download. 9 comes back at the front of the queue, before
    // those that were already waiting.
    EXPECT_EQ(q.bench.lists(), "active=[] waiting=[9p 1p 2p 3p 4p] stopped=[]");

    EXPECT_EQ(q.call("tulvo.unpauseAll"), "OK");
    q.bench.drain();
    // Being first again, 9 gets the only slot, and the rest wait without the paused mark.
    EXPECT_EQ(q.bench.lists(), "active=[9] waiting=[1 2 3 4] stopped=[]");
    EXPECT_EQ(q.call("tulvo.pauseAll"), "OK");
    EXPECT_EQ(tasks[9]->calls.back(), "stop");
}

TEST(ControlMethods, ChangePositionAnswersTheNewIndexAsANumber)
{
    struct Case {
        const char* name;
        std::string params;
        std::string answer;  // serialized; starts with '!' for a failure
    };
    // The queue is 1, 2, 3, 4 at indexes 0 to 3; the active 9 is not in it. Moving 3 by -10 from
    // index 2 clamps to 0, moving 2 by 1 from index 1 gives 2, and the end with offset zero is 3.
    // The bad "how" is sent with an unknown GID to show which check comes first.
    const Case cases[] = {
        {"set to the front", params1(3, R"(, 0, "POS_SET")"), "0"},
        {"end with zero on a queue of four", params1(1, R"(, 0, "POS_END")"), "3"},
        {"current minus ten clamps to zero", params1(3, R"(, -10, "POS_CUR")"), "0"},
        {"current plus one as a text", params1(2, R"(, "1", "POS_CUR")"), "2"},
        {"absent pos is 0", params1(4, R"(, null, "POS_SET")"), "0"},
        {"how in lower case is refused before the GID", R"(["nosuchgid", 0, "pos_set"])",
         "!how must be POS_SET, POS_CUR or POS_END"},
        {"how missing", params1(1, ", 0"), "!how must be a string"},
        {"active download", params1(9, R"(, 0, "POS_SET")"), "!GID 0000000000000009 is not in the waiting queue"},
        {"unknown GID", R"(["00000000000000ff", 0, "POS_SET"])", "!GID 00000000000000ff is not found"},
        {"fractional pos", params1(1, R"(, 1.5, "POS_SET")"), "!expected an integer"},
    };
    for (const auto& c : cases) {
        // A move changes the order, so each row starts from a fresh queue and its indexes hold.
        Queue q;
        // The mark is cut off before comparing. Successful answers are compared in serialised
        // form, where a text would carry quotes, so the index has to be a number.
        if (c.answer[0] == '!')
            EXPECT_EQ(q.failure("tulvo.changePosition", c.params), c.answer.substr(1)) << c.name;
        else
            EXPECT_EQ(serializeJson(q.call("tulvo.changePosition", c.params)), c.answer) << c.name;
    }
}

TEST(ControlMethods, ChangeUriEditsTheMirrorsOfAnHttpDownload)
{
    LiveMethods m;
    // Two addresses of the same file make one download with two mirrors, not two downloads.
    std::vector<std::string> uris = {"http://127.0.0.1:1/a", "http://127.0.0.1:2/a"};
    auto tasks = createTasks(m.engine(), uris, makeTaskOptions(m.engine(), {{"pause", "true"}}));
    ASSERT_EQ(tasks.size(), 1u);
    const TaskPtr http = tasks.front();
    m.engine().add(http);
    const std::string id = "\"" + formatGid(http->gid()) + "\"";

    // The parameters are the GID, the file index, the addresses to delete and those to add. The
    // first number answered counts the addresses named for deletion: it is 2 although only one of
    // them was a mirror.
    EXPECT_EQ(serializeJson(m.call("tulvo.changeUri",
                                   "[" + id + R"(, 1, ["http://127.0.0.1:1/a", "http://nowhere/x"], ["http://127.0.0.1:3/a"]])")),
              "[2,1]");
    EXPECT_EQ(http->uris(), (std::vector<std::string>{"http://127.0.0.1:2/a", "http://127.0.0.1:3/a"}));
    // Inserted from the position; a position past the 32-bit range is the end,
    // not a wrapped-round small one.
    EXPECT_EQ(serializeJson(m.call("tulvo.changeUri", "[" + id + R"(, 1, [], ["http://127.0.0.1:4/a"], 0])")),
              "[0,1]");
    // 4294967296 is 2^32, which cut to 32 bits would be 0 and put the new mirror first. The list
    // below shows it last.
    EXPECT_EQ(serializeJson(m.call("tulvo.changeUri", "[" + id + R"(, 1, [], ["http://127.0.0.1:5/a"], 4294967296])")),
              "[0,1]");
    EXPECT_EQ(http->uris(), (std::vector<std::string>{"http://127.0.0.1:4/a", "http://127.0.0.1:2/a",
                                                       "http://127.0.0.1:3/a", "http://127.0.0.1:5/a"}));

    const std::string invalid = "The file index is invalid or the task has no URIs";
    // This download has one file, so 1 is the only valid index. 4294967297 is 2^32 + 1, which
    // would pass as 1 if it were cut to 32 bits.
    for (const char* index : {"2", "0", "null", "-1", "4294967297"})
        EXPECT_EQ(m.failure("tulvo.changeUri", "[" + id + ", " + index + R"(, [], ["http://127.0.0.1:6/a"]])"), invalid)
            << index;
    // A download kind without URIs of its own answers false too.
    m.bench.add(7);
    EXPECT_EQ(m.failure("tulvo.changeUri", params1(7, R"(, 1, [], ["http://x/y"])")), invalid);
    EXPECT_EQ(m.failure("tulvo.changeUri", "[" + id + R"(, 1, "http://x/y"])"), "expected an array of strings");
}

// A move of an active download stops it, changes its directory and starts it again, and the answer
// comes only after the move. Refusals are checked before, during and with a finished download.
TEST(ControlMethods, MoveDownloadAnswersOnceMovedAndRefusesASecondMove)
{
    LiveMethods m;
    TestTask::Script fixed;
    m.bench.add(5, fixed);  // not movable
    TestTask::Script movable;
    movable.movable = true;
    // Holds the first move open at its stop; without this it might be over before the second call
    // arrives.
    movable.asyncStop = true;
    m.bench.add(6, movable);
    m.bench.drain();
    ASSERT_EQ(m.bench.tasks[6]->state(), TaskState::Active);

    EXPECT_EQ(serializeJson(m.callAsync("tulvo.moveDownload", params1(6, R"(, "")"))),
              R"({"id":1,"jsonrpc":"2.0","error":{"code":1,"message":"dir must not be empty"}})");
    EXPECT_EQ(serializeJson(m.callAsync("tulvo.moveDownload", params1(6))),
              R"({"id":1,"jsonrpc":"2.0","error":{"code":1,"message":"dir must be a string"}})");
    EXPECT_EQ(m.callAsync("tulvo.moveDownload", params1(5, R"(, "/tmp")"))["error"]["message"],
              "This download cannot be moved");

    // The active download is stopped first and held there, so the second
    // call certainly comes while the first one is under way.
    const std::string target = m.downloads.file("moved");
    // The answer is written into this slot through a reference, so the slot must live until the
    // answer has come.
    std::optional<Json> first;
    m.send("tulvo.moveDownload", params1(6, ", \"" + target + "\""), first);
    EXPECT_FALSE(first.has_value());
    // Waits on a slot of its own, so the second call gets its refusal while the first is still
    // unanswered.
    EXPECT_EQ(m.callAsync("tulvo.moveDownload", params1(6, R"(, "/elsewhere")"))["error"]["message"],
              "This download is already being moved");
    // Lets the held stop finish, after which the first move can go on and answer.
    m.bench.tasks[6]->finishStop();
    EXPECT_EQ(serializeJson(m.await(first)), R"({"id":1,"jsonrpc":"2.0","result":"OK"})");
    m.bench.drain();
    // The new directory is stored in the download's options, so it also holds after the restart.
    EXPECT_EQ(m.bench.tasks[6]->options()->get("dir"), target);
    EXPECT_EQ(m.bench.tasks[6]->state(), TaskState::Active);  // resumed after the move

    TestTask::Script finished;
    finished.movable = true;
    finished.onStart = TestTask::OnStart::Complete;
    m.bench.add(8, finished);
    m.bench.drain();
    ASSERT_EQ(m.bench.tasks[8]->state(), TaskState::Complete);
    EXPECT_EQ(m.callAsync("tulvo.moveDownload", params1(8, R"(, "/tmp")"))["error"]["message"],
              "Only unfinished downloads can be moved");
}

// Active and paused downloads are refused. 3 and 4 are removed first, since that puts them in the
// stopped list; 3 is then dropped by its GID and 4 by the purge.
TEST(ControlMethods, DownloadResultsAreDroppedOnlyFromTheStoppedList)
{
    Queue q;
    EXPECT_EQ(q.failure("tulvo.removeDownloadResult", params1(9)),
              "Could not remove download result of GID 0000000000000009");
    EXPECT_EQ(q.failure("tulvo.removeDownloadResult", params1(2)),
              "Could not remove download result of GID 0000000000000002");
    q.call("tulvo.remove", params1(3));
    q.call("tulvo.remove", params1(4));
    q.bench.drain();
    EXPECT_EQ(q.call("tulvo.removeDownloadResult", params1(3)), "OK");
    EXPECT_EQ(q.engine().findTask(3), nullptr);
    // The bench still holds the task after the engine has forgotten it, so its last recorded
    // operation can be read: dropping a result also drops the resume data.
    EXPECT_EQ(q.bench.tasks[3]->calls.back(), "dropResume");
    EXPECT_EQ(q.call("tulvo.purgeDownloadResult"), "OK");
    EXPECT_EQ(q.engine().findTask(4), nullptr);
    // Neither the drops nor the purge touched the downloads that are not stopped.
    EXPECT_EQ(q.bench.lists(), "active=[9] waiting=[1 2p] stopped=[]");
}

}  // namespace
}  // namespace tulvo::rpc::test
