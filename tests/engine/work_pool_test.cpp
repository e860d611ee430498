// The work pool starts threads only as jobs need them, up to its limit, and
// still runs everything it was given: jobs that wait on each other run side
// by side, a serial queue keeps its order, and join runs what is queued.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>

#include "engine/work_pool.h"
#include "support/run_until.h"

namespace tulvo {
namespace {

using namespace std::chrono_literals;

// Jobs that wait until a given number of them are running at once; the wait
// is bounded so that a pool that runs too few fails instead of hanging, and
// once one wait ran out the others stop waiting.
class Rendezvous {
public:
    explicit Rendezvous(int expected) : expected_(expected) {}

    void arriveAndWait()
    {
        std::unique_lock lock(mutex_);
        ++arrived_;
        changed_.notify_all();
        if (!changed_.wait_for(lock, 60s, [&] { return arrived_ >= expected_ || missed_; }))
            missed_ = true;
        changed_.notify_all();
    }
    // Every job saw all of them running: none waited in vain.
    bool met()
    {
        std::lock_guard lock(mutex_);
        return arrived_ >= expected_ && !missed_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    const int expected_;
    int arrived_ = 0;
    bool missed_ = false;
};

TEST(WorkPool, StartsThreadsOnlyAsJobsNeedThem)
{
    boost::asio::io_context loop;
    WorkPool pool(loop);
    EXPECT_EQ(pool.threadsStarted(), 0);

    // One job starts one thread, and jobs posted one after another's end
    // need no other. The end is the pool's count of the job, which comes
    // after the job's own last step: the next post waits for it.
    for (int i = 0; i < 20; ++i) {
        std::mutex mutex;
        std::condition_variable done;
        bool ran = false;
        pool.post([&] {
            std::lock_guard lock(mutex);
            ran = true;
            done.notify_all();
        });
        std::unique_lock lock(mutex);
        ASSERT_TRUE(done.wait_for(lock, 60s, [&] { return ran; }));
        ASSERT_TRUE(test::waitUntil([&] { return pool.jobsOutstanding() == 0; }));
    }
    pool.join();
    EXPECT_EQ(pool.threadsStarted(), 1);
}

TEST(WorkPool, JobsThatWaitForEachOtherRunSideBySideUpToTheLimit)
{
    boost::asio::io_context loop;
    WorkPool pool(loop);
    Rendezvous all(WorkPool::kThreads);
    for (int i = 0; i < WorkPool::kThreads; ++i)
        pool.post([&] { all.arriveAndWait(); });
    // One job more than there are threads waits for one of them.
    bool extraRan = false;
    pool.post([&] { extraRan = true; });
    pool.join();
    EXPECT_TRUE(all.met());
    EXPECT_TRUE(extraRan);
    EXPECT_EQ(pool.threadsStarted(), WorkPool::kThreads);
}

TEST(WorkPool, QueueAsksForOneThreadHoweverManyJobsWait)
{
    boost::asio::io_context loop;
    WorkPool pool(loop);
    // The first job holds the queue until every other job waits behind it.
    std::mutex mutex;
    std::condition_variable allPosted;
    bool posted = false;
    WorkPool::Queue queue = pool.makeQueue();
    queue.post([&] {
        std::unique_lock lock(mutex);
        allPosted.wait_for(lock, 60s, [&] { return posted; });
    });
    for (int i = 0; i < 50; ++i)
        queue.post([] {});
    {
        std::lock_guard lock(mutex);
        posted = true;
    }
    allPosted.notify_all();
    pool.join();
    EXPECT_EQ(pool.threadsStarted(), 1);

    // Two queues are two units of work: jobs of each that wait for the other
    // run side by side.
    WorkPool other(loop);
    Rendezvous both(2);
    WorkPool::Queue first = other.makeQueue();
    WorkPool::Queue second = other.makeQueue();
    for (WorkPool::Queue* q : {&first, &second}) {
        q->post([&] { both.arriveAndWait(); });
        q->post([] {});
    }
    other.join();
    EXPECT_TRUE(both.met());
    EXPECT_EQ(other.threadsStarted(), 2);
}

TEST(WorkPool, QueueKeepsOrderAndJoinRunsWhatIsQueued)
{
    boost::asio::io_context loop;
    WorkPool pool(loop);
    std::mutex mutex;
    std::vector<int> order;
    WorkPool::Queue queue = pool.makeQueue();
    for (int i = 0; i < 200; ++i)
        queue.post([&, i] {
            std::lock_guard lock(mutex);
            order.push_back(i);
        });
    int gathered = 0;
    pool.gather([&] { ++gathered; }, [&] { ++gathered; });
    pool.join();
    ASSERT_EQ(order.size(), 200u);
    for (int i = 0; i < 200; ++i)
        EXPECT_EQ(order[i], i);
    EXPECT_EQ(gathered, 2);

    // After join nothing starts again.
    bool ranAfterJoin = false;
    pool.post([&] { ranAfterJoin = true; });
    pool.join();
    EXPECT_FALSE(ranAfterJoin);
}

}  // namespace
}  // namespace tulvo
