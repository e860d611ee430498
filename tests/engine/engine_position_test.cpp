// Moving a task inside the waiting queue, from the front, from its place and
// from the end, with offsets up to the 64-bit extremes a client may send.
#include <gtest/gtest.h>

#include <climits>

#include "core/error.h"
#include "engine_bench.h"

namespace tulvo::test {
namespace {

// The table drives one test that moves a task within a queue of four and checks both the returned
// position and the resulting order. Positions count from 0, so the last is 3, and a target outside
// 0 to 3 is clamped to the nearer end. A separate test checks that a task which has left the queue
// is refused.
struct PositionCase {
    const char* name;
    Gid task;
    int64_t offset;
    int32_t how;
    size_t position;
    std::string order;
};

// PosCur counts from the task's own place: task 3 at 2 with offset -2 lands on 0. PosEnd counts
// from the last place: 3 with -1 gives 2. The 64-bit extremes must clamp, not wrap around.
const PositionCase kCases[] = {
    {"set to the front", 3, 0, PosSet, 0, "[3 1 2 4]"},
    {"set beyond the end", 1, 10, PosSet, 3, "[2 3 4 1]"},
    {"set with the largest offset", 2, INT64_MAX, PosSet, 3, "[1 3 4 2]"},
    {"set negative", 4, -1, PosSet, 0, "[4 1 2 3]"},
    {"set with the smallest offset", 4, INT64_MIN, PosSet, 0, "[4 1 2 3]"},
    {"current minus one at the front stays", 1, -1, PosCur, 0, "[1 2 3 4]"},
    {"current plus one", 2, 1, PosCur, 2, "[1 3 2 4]"},
    {"current minus two", 3, -2, PosCur, 0, "[3 1 2 4]"},
    {"current with the largest offset", 2, INT64_MAX, PosCur, 3, "[1 3 4 2]"},
    {"current with the smallest offset", 3, INT64_MIN, PosCur, 0, "[3 1 2 4]"},
    {"end with zero moves to the end", 1, 0, PosEnd, 3, "[2 3 4 1]"},
    {"end minus one", 4, -1, PosEnd, 2, "[1 2 4 3]"},
    {"end with the largest offset", 1, INT64_MAX, PosEnd, 3, "[2 3 4 1]"},
    {"end with the smallest offset", 4, INT64_MIN, PosEnd, 0, "[4 1 2 3]"},
};

std::string order(const Engine& engine)
{
    std::string text;
    for (const auto& t : engine.waitingTasks())
        text += (text.empty() ? "" : " ") + std::to_string(t->gid());
    return "[" + text + "]";
}

TEST(EnginePosition, ChangePositionClampsToTheQueue)
{
    for (const auto& c : kCases) {
        Bench b(OptionPairs{{"max-concurrent-downloads", "1"}});
        // Task 9 takes the only slot, so tasks 1 to 4 stay queued in the order they are added.
        b.add(9);
        b.drain();
        // Task 2 is paused to show that a paused task holds its place and can be moved like the
        // others.
        for (Gid g = 1; g <= 4; ++g)
            b.add(g, {}, g == 2 ? OptionPairs{{"pause", "true"}} : OptionPairs{});
        EXPECT_EQ(b.engine->changePosition(b.tasks[c.task], c.offset, c.how), c.position) << c.name;
        EXPECT_EQ(order(*b.engine), c.order) << c.name;
        b.drain();
        // Moving a task sends no event and starts nothing.
        EXPECT_EQ(b.events(), std::vector<std::string>{"start 9"}) << c.name;
    }
}

TEST(EnginePosition, OnlyWaitingTasksMove)
{
    Bench b;
    auto task = b.add(1);
    // The drain starts the task, which takes it out of the waiting queue.
    b.drain();
    try {
        b.engine->changePosition(task, 0, PosSet);
        ADD_FAILURE() << "an active task was moved";
    } catch (const Error& e) {
        EXPECT_EQ(e.code, ErrorCode::Generic);
        EXPECT_EQ(std::string(e.what()), "GID 0000000000000001 is not in the waiting queue");
    }
}

}  // namespace
}  // namespace tulvo::test
