// Sources waiting for room in a download: taken in turns by where they came
// from, one flood cannot crowd out the others, and both lists stay bounded.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ed2k/source_queue.h"

namespace tulvo::ed2k {
namespace {

SourceQueue::Entry queuedSource(uint32_t n)
{
    SourceQueue::Entry entry;
    entry.source.host = "203.0.113.1";
    entry.source.port = static_cast<uint16_t>(1000 + n);
    entry.key = SourceKey{0x017100CB, 0, entry.source.port};
    return entry;
}

TEST(Ed2kSourceQueue, OriginsTakeTurnsAndOneHeldAtItsShareIsPassedOver)
{
    const SourceVia flood = sourceVia(originKad, 0x0A000001);
    const SourceVia other = sourceVia(originKad, 0x0A000002);
    const SourceVia server = sourceVia(originServer);
    SourceQueue queue;
    // The flood arrives first and in bulk, the others later with a few.
    for (uint32_t n = 0; n < 100; ++n)
        ASSERT_TRUE(queue.push(flood, queuedSource(n)));
    ASSERT_TRUE(queue.push(other, queuedSource(200)));
    ASSERT_TRUE(queue.push(other, queuedSource(201)));
    ASSERT_TRUE(queue.push(server, queuedSource(300)));
    EXPECT_FALSE(queue.push(server, queuedSource(5))) << "a source already waiting is not queued twice";

    std::vector<uint16_t> order;
    const auto all = [](SourceVia) { return true; };
    for (int i = 0; i < 6; ++i)
        order.push_back(queue.take(all)->second.source.port);
    EXPECT_EQ(order, (std::vector<uint16_t>{1300, 1000, 1200, 1001, 1201, 1002})) << "one from each in turn";

    // An origin at its share waits while the others go on.
    const auto notFlood = [&](SourceVia via) { return via != flood; };
    EXPECT_FALSE(queue.take(notFlood)) << "only the flood's sources are left, and it is held";
    EXPECT_EQ(queue.size(), 97u);
    EXPECT_EQ(queue.take(all)->first, flood);
}

TEST(Ed2kSourceQueue, BothListsAreBounded)
{
    SourceQueue queue;
    for (uint32_t n = 0; n < SourceQueue::limit; ++n) {
        SourceQueue::Entry entry = queuedSource(0);
        entry.key.address = n + 1;
        ASSERT_TRUE(queue.push(sourceVia(originKad, n % 7), entry));
    }
    SourceQueue::Entry late = queuedSource(1);
    late.key.address = 0xFFFFFFFF;
    EXPECT_FALSE(queue.push(sourceVia(originServer), late)) << "full";
    ASSERT_TRUE(queue.take([](SourceVia) { return true; }));
    EXPECT_TRUE(queue.push(sourceVia(originServer), late)) << "room again";

    UnreachableSources dead;
    for (uint32_t n = 0; n <= UnreachableSources::limit; ++n)
        dead.add(SourceKey{n + 1, 0, 4662});
    EXPECT_FALSE(dead.contains(SourceKey{1, 0, 4662})) << "the oldest is forgotten first";
    EXPECT_TRUE(dead.contains(SourceKey{2, 0, 4662}));
    EXPECT_TRUE(dead.contains(SourceKey{UnreachableSources::limit + 1, 0, 4662}));
}

}  // namespace
}  // namespace tulvo::ed2k
