/*
 * Exercises the file writer and the worker pool under it against real files, with pool jobs doing
 * the work and their completions coming back to the test's own thread. A test makes a loop, then a
 * pool bound to the loop's io_context, then the outputs, queues calls without blocking, and pumps
 * the loop until the expected completions have run. Completions write plain locals and recorder
 * fields without a lock because they run on the thread that later reads them. What they capture by
 * reference must therefore outlive the pumping. Failures are provoked with /dev/full, a regular
 * file used as a directory, and a process that has run out of descriptors.
 */
#include "engine/output.h"

#include <sys/resource.h>
#include <unistd.h>

#include <optional>
#include <utility>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <iterator>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "engine/durability.h"
#include "engine/file.h"
#include "engine/test_files.h"
#include "engine/work_pool.h"

namespace tulvo {
namespace {

using test::kMiB;
using test::readBytes;
using test::TempDir;
using test::writeBytes;

// A main loop for one test: completions run here, on the test's thread.
class Loop {
public:
    // The guard counts as outstanding work. Without it the io_context would stop as soon as its
    // queue was empty, even while a pool job was still about to post its completion.
    Loop() : guard_(io.get_executor()) {}

    // Runs handlers until the condition holds; false on a hang.
    template <typename Condition>
    bool runUntil(Condition condition)
    {
        // The condition is checked before each single handler, so handlers queued behind the one
        // that fulfils it stay queued. With the guard in place, 0 means that nothing arrived for
        // 120 seconds; the limit applies to each wait, not to the whole call.
        while (!condition())
            if (io.run_one_for(std::chrono::seconds(120)) == 0)
                return false;
        return true;
    }

    // Must stay declared ahead of the guard: members are initialised in declaration order, and the
    // guard's constructor takes this context's executor.
    boost::asio::io_context io;

private:
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> guard_;
};

// Records each completion's order and error.
struct Recorder {
    // In order of arrival, so tests can index it and use its size as the condition to wait for.
    std::vector<std::pair<std::string, std::error_code>> results;
    std::thread::id thread;

    // The returned callback keeps a pointer to this recorder, so the recorder must neither move
    // nor go away while a completion is pending. Each call makes an independent callback with its
    // own name.
    Output::Done done(std::string name)
    {
        return [this, name = std::move(name)](std::error_code ec) {
            // Overwritten by each completion, so it holds the thread of the latest one.
            thread = std::this_thread::get_id();
            results.emplace_back(name, ec);
        };
    }

};

TEST(WorkPool, JobsRunOnThePoolAndCompleteOnTheLoop)
{
    Loop loop;
    WorkPool pool(loop.io);
    // Atomic because the job changes it on a pool thread. The thread ids and the completion count
    // need no lock: they are read after the completion has come through the loop, which orders the
    // job's writes before the reads.
    std::atomic<int> ran{0};
    std::thread::id jobThread, completionThread;
    int completed = 0;
    // A throwing job must not end the process nor stop the pool.
    pool.post([] { throw std::runtime_error("job failure"); });
    // Posted after the throwing job, so its completion also shows that the pool went on working
    // after the exception.
    pool.post([&] {
        jobThread = std::this_thread::get_id();
        ++ran;
        pool.complete([&] {
            completionThread = std::this_thread::get_id();
            ++completed;
        });
    });
    ASSERT_TRUE(loop.runUntil([&] { return completed == 1; }));
    EXPECT_EQ(ran, 1);
    EXPECT_NE(jobThread, std::this_thread::get_id());
    EXPECT_EQ(completionThread, std::this_thread::get_id());
}

TEST(WorkPool, QueueRunsJobsOneAtATimeInOrder)
{
    Loop loop;
    WorkPool pool(loop.io);
    auto queue = pool.makeQueue();
    std::vector<int> order;  // touched by queue jobs only, one at a time
    std::atomic<int> running{0};
    bool overlapped = false;
    for (int i = 0; i < 200; ++i) {
        queue.post([&, i] {
            // fetch_add returns the value from before the addition. Anything but 0 means another
            // job of this queue is between its add and its subtract, which is an overlap.
            if (running.fetch_add(1) != 0)
                overlapped = true;
            order.push_back(i);
            running.fetch_sub(1);
        });
    }
    // These jobs post no completions, so there is nothing to pump the loop for. Joining waits for
    // all 200 jobs, and only then may this thread read the unguarded vector and flag.
    pool.join();
    EXPECT_FALSE(overlapped);
    ASSERT_EQ(order.size(), 200u);
    for (int i = 0; i < 200; ++i)
        EXPECT_EQ(order[i], i);
}

TEST(Output, FourOutputsInParallelKeepTheirOwnOrder)
{
    TempDir dir;
    Loop loop;
    WorkPool pool(loop.io);
    constexpr int kOutputs = 4;
    constexpr size_t kBlock = 64 * 1024;
    struct Run {
        std::string source;
        std::unique_ptr<Output> output;
        std::vector<int> completions;
        std::error_code firstError;
        bool closed = false;
    };
    // Sized once and never grown: the callbacks hold references to its elements, which a
    // reallocation would leave dangling.
    std::vector<Run> runs(kOutputs);
    for (int i = 0; i < kOutputs; ++i) {
        auto& run = runs[i];
        // The odd sizes make the last block a short one. Output 0 has 3 MiB + 1 bytes, which gives
        // 48 full blocks of 64 KiB and a 49th of a single byte. Each output gets its own seed, so
        // bytes landing in the wrong file would show.
        run.source = test::randomBytes(3 * kMiB + 1000 * i + 1, 100 + i);
        run.output = std::make_unique<Output>(pool, dir / ("out" + std::to_string(i) + "/file"));
        int sequence = 0;
        // Makes a numbered completion. The number is fixed when the operation is queued and pushed
        // when it completes, so a list that reads 0, 1, 2 and so on proves that completions kept
        // the order of the calls.
        auto record = [&run](int number) {
            return [&run, number](std::error_code ec) {
                run.completions.push_back(number);
                // Keeps the first error, since later ones may just follow from it.
                if (ec && !run.firstError)
                    run.firstError = ec;
            };
        };
        // The second flag is true for outputs 1 and 3 only, so both ways of opening run side by
        // side. The open takes number 0, the writes follow from 1, and the close takes the last
        // number.
        run.output->open(true, i % 2 == 1, static_cast<int64_t>(run.source.size()), record(sequence++));
        // Blocks from the back to the front, so order is not the file's order.
        size_t blocks = (run.source.size() + kBlock - 1) / kBlock;
        // Tests b and then decrements it, so the body sees blocks - 1 down to 0. A plain b >= 0
        // test would never end, as size_t cannot go negative.
        for (size_t b = blocks; b-- > 0;)
            run.output->write(b * kBlock, run.source.substr(b * kBlock, kBlock),
                              record(sequence++));
        // Records its number before setting the flag, so the list of completions is whole by the
        // time the wait below sees the run as closed.
        run.output->close([&run, done = record(sequence++)](std::error_code ec) {
            done(ec);
            run.closed = true;
        });
    }
    ASSERT_TRUE(loop.runUntil([&] {
        for (const auto& run : runs)
            if (!run.closed)
                return false;
        return true;
    }));
    for (int i = 0; i < kOutputs; ++i) {
        const auto& run = runs[i];
        EXPECT_FALSE(run.firstError) << run.firstError.message();
        std::vector<int> expected(run.completions.size());
        for (size_t k = 0; k < expected.size(); ++k)
            expected[k] = static_cast<int>(k);
        EXPECT_EQ(run.completions, expected) << "output " << i;
        // Compared to a bool rather than string to string, so a mismatch does not print megabytes
        // of random bytes.
        EXPECT_EQ(readBytes(run.output->path()) == run.source, true) << "output " << i;
    }
}

// The bound on bytes received and not written: a download that counts its
// bytes here is full from the byte that reaches the bound (not one later),
// stays full until writes bring it below, and is woken once, when what is
// still unwritten comes down to half the bound, not a byte sooner.
TEST(Output, TheBoundHoldsADownloadAtItsSizeAndWakesItAtHalf)
{
    TempDir dir;
    Loop loop;
    WorkPool pool(loop.io);
    // An empty optional leaves the output's own default in place; otherwise the value is passed to
    // setBound and may come back raised, as 100 does.
    struct Case {
        const char* name;
        std::optional<int64_t> set;  // none: the default
        int64_t bound;
    };
    const Case cases[] = {
        {"the default window", std::nullopt, Output::window},
        {"a bound of its own", 3 * 64 * 1024 + 2, 3 * 64 * 1024 + 2},
        {"a bound below a block is a block", 100, Output::minBlock},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Output output(pool, dir / "file");
        if (c.set)
            output.setBound(*c.set);
        ASSERT_EQ(output.bound(), c.bound);
        int woken = 0;
        output.onRoom([&woken] { ++woken; });
        bool opened = false;
        output.open(true, false, 0, [&opened](std::error_code ec) { opened = !ec; });
        ASSERT_TRUE(loop.runUntil([&] { return opened; }));

        // Admitting only counts bytes as received; nothing is written yet. The writes below bring
        // the count down again, so their sizes must add up to what was admitted.
        output.admit(c.bound - 1);
        EXPECT_FALSE(output.full()) << "one byte below the bound";
        output.admit(1);
        EXPECT_TRUE(output.full()) << "at the bound";
        EXPECT_EQ(output.unwritten(), c.bound);

        // Written in three steps: to one byte above half, to half, the rest.
        const int64_t half = c.bound / 2;
        // For the bound 196610, half is 98305 and the steps are 98304, 1 and 98305. What is left
        // unwritten is then 98306 (one above half, no wake), 98305 (exactly half, the wake) and 0
        // (no second wake).
        const int64_t steps[] = {c.bound - half - 1, 1, half};
        const int expectedWoken[] = {0, 1, 1};
        int64_t offset = 0;
        for (size_t i = 0; i < std::size(steps); ++i) {
            int done = 0;
            output.write(static_cast<uint64_t>(offset), std::string(static_cast<size_t>(steps[i]), 'b'),
                         [&done](std::error_code) { ++done; });
            offset += steps[i];
            // Waits for each write by itself. With several in flight, the wake could not be tied
            // to the step that caused it.
            ASSERT_TRUE(loop.runUntil([&] { return done == 1; }));
            EXPECT_FALSE(output.full()) << "after write " << i;
            EXPECT_EQ(output.unwritten(), c.bound - offset) << "after write " << i;
            EXPECT_EQ(woken, expectedWoken[i]) << "after write " << i;
        }

        // Full again, woken again: the bound holds for the next round too.
        output.admit(c.bound);
        EXPECT_TRUE(output.full());
        int done = 0;
        // One write takes the count from the bound straight to 0. It never rests at half, yet
        // crossing it still counts as one wake, which makes two in all.
        output.write(static_cast<uint64_t>(offset), std::string(static_cast<size_t>(c.bound), 'c'),
                     [&done](std::error_code) { ++done; });
        ASSERT_TRUE(loop.runUntil([&] { return done == 1; }));
        EXPECT_EQ(woken, 2);
        EXPECT_EQ(output.unwritten(), 0);
        bool closed = false;
        // Waits for the close before the next case, which opens the same path again with a new
        // output.
        output.close([&closed](std::error_code) { closed = true; });
        ASSERT_TRUE(loop.runUntil([&] { return closed; }));
    }
}

TEST(Output, OpenAndWriteEdgeCases)
{
    // The file's state before the open, the open's arguments, and what must come of them. An
    // expectedSize of -1 goes with a path under a regular file, where no file can exist, and also
    // skips the content check.
    struct Case {
        const char* name;
        std::string existing;  // content before the open; empty: no file
        bool blockParent;  // the parent directory is a regular file
        bool truncate;
        int64_t length;
        std::error_code openResult;
        std::error_code writeResult;
        int64_t expectedSize;
    };
    // Comparing two error_code values compares their categories too. This one is in the generic
    // category, while the failed open's ENOTDIR is spelled out in the system category, so the two
    // are not interchangeable here.
    const auto badDescriptor = std::make_error_code(std::errc::bad_file_descriptor);
    // Five bytes are written at offset 0 each time, so a final size of 5 means nothing was
    // reserved, 50 means the reserved length, and 100 means the old file was not cut even though
    // the length asked for was shorter.
    const Case cases[] = {
        {"length 0 reserves nothing", "", false, true, 0, {}, {}, 5},
        {"length -1 reserves nothing", "", false, false, -1, {}, {}, 5},
        {"longer existing file kept whole", std::string(100, 'x'), false, false, 50, {}, {}, 100},
        {"truncate empties before reserving", std::string(100, 'x'), false, true, 50, {}, {}, 50},
        // The open finds the parent is no folder, as for any other failed open.
        {"failed open fails later writes", "", true, true, 10, std::error_code(ENOTDIR, std::system_category()),
         badDescriptor, -1},
    };
    for (const auto& c : cases) {
        TempDir dir;
        Loop loop;
        WorkPool pool(loop.io);
        std::string path = dir / "sub/file";
        if (c.blockParent) {
            // Puts a regular file where the path needs a directory, so opening "sub/file" must
            // fail.
            writeBytes(dir / "sub", "file");
        } else if (!c.existing.empty()) {
            writeBytes(path, c.existing);
        }
        Recorder recorder;
        Output output(pool, path);
        // All three calls are queued without waiting for the open's result. The write therefore
        // has to learn of a failed open by itself, and the close still completes without an error.
        output.open(c.truncate, false, c.length, recorder.done("open"));
        output.write(0, "hello", recorder.done("write"));
        output.close(recorder.done("close"));
        ASSERT_TRUE(loop.runUntil([&] { return recorder.results.size() == 3; })) << c.name;
        EXPECT_EQ(recorder.results[0], std::make_pair(std::string("open"), c.openResult)) << c.name;
        EXPECT_EQ(recorder.results[1], std::make_pair(std::string("write"), c.writeResult)) << c.name;
        EXPECT_EQ(recorder.results[2], std::make_pair(std::string("close"), std::error_code())) << c.name;
        EXPECT_EQ(recorder.thread, std::this_thread::get_id());
        EXPECT_EQ(fileSize(path), c.expectedSize) << c.name;
        if (c.expectedSize > 0)
            EXPECT_EQ(readBytes(path).substr(0, 5), "hello") << c.name;
    }
}

TEST(Output, CloseDuringAFullAllocationReturnsPromptly)
{
    TempDir dir;
    Loop loop;
    WorkPool pool(loop.io);
    const std::string path = dir / "big";
    const int64_t length = test::largeAllocation(dir.path());
    auto output = std::make_shared<Output>(pool, path);
    Recorder recorder;
    output->open(true, true, length, recorder.done("open"));
    // The allocation has visibly begun once the file reaches 4 MiB, so the close below arrives in
    // the middle of it and not before the open has started.
    ASSERT_TRUE(test::waitForSize(dir.path(), path, 4 * kMiB));
    output->close(recorder.done("close"));
    output->write(0, "late", recorder.done("write"));
    output.reset();  // the jobs keep the file alive
    ASSERT_TRUE(loop.runUntil([&] { return recorder.results.size() == 3; }));
    // The interrupted open still reports success, the close follows, and the write queued after
    // the close finds no descriptor.
    EXPECT_EQ(recorder.results[0], std::make_pair(std::string("open"), std::error_code()));
    EXPECT_EQ(recorder.results[1], std::make_pair(std::string("close"), std::error_code()));
    EXPECT_EQ(recorder.results[2],
              std::make_pair(std::string("write"), std::make_error_code(std::errc::bad_file_descriptor)));
    const int64_t size = fileSize(path);
    EXPECT_GE(size, 4 * kMiB);
    // Ending below the full length proves that the allocation was cut short and not merely waited
    // for. The lower limit holds because 4 MiB were already there before the close.
    EXPECT_LT(size, length);
}

TEST(Output, WriteFailureReachesItsCompletion)
{
    // /dev/full takes an open but refuses every write with "no space".
    Loop loop;
    WorkPool pool(loop.io);
    Recorder recorder;
    Output output(pool, "/dev/full");
    output.open(false, false, 0, recorder.done("open"));
    std::string block = output.takeBlock(Output::minBlock);
    // Kept only to compare addresses. The assign must fit the capacity that takeBlock provided, or
    // the string would move to other memory and the check at the end would fail.
    const char* memory = block.data();
    block.assign(Output::minBlock, 'x');
    output.write(0, std::move(block), recorder.done("write"));
    output.close(recorder.done("close"));
    ASSERT_TRUE(loop.runUntil([&] { return recorder.results.size() == 3; }));
    EXPECT_FALSE(recorder.results[0].second);
    // Comparing with std::errc goes by meaning rather than by category, so a system error with the
    // same meaning matches as well.
    EXPECT_EQ(recorder.results[1].second, std::errc::no_space_on_device);
    // A failed write's block comes back too: the next one is the same memory, emptied.
    std::string next = output.takeBlock(Output::minBlock);
    EXPECT_TRUE(next.empty());
    EXPECT_EQ(next.data(), memory);
}

TEST(Output, BlocksShrinkWithMoreFillersWithinTheirBounds)
{
    // The middle rows fit window / (2 * fillers): 8 fillers give a sixteenth of the window and 16
    // give a thirty-second. The rows around them pin the limits, with 0 and 1 fillers at the
    // largest block and 300 at the smallest.
    struct Case {
        int64_t fillers;
        int64_t size;
    } const cases[] = {
        {0, Output::maxBlock},
        {1, Output::maxBlock},
        {8, Output::window / 16},
        {16, Output::window / 32},
        {300, Output::minBlock},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Output::blockSize(c.fillers), c.size) << c.fillers << " fillers";
    // Blocks and the bytes waiting for the writer stay within the window.
    EXPECT_LE(Output::maxBlock * 2, Output::window);
}

TEST(Output, SettleReportsOnceTheWrittenBytesAreSynced)
{
    TempDir dir;
    Loop loop;
    WorkPool pool(loop.io);
    Recorder recorder;
    const std::string path = dir / "settled";
    Output output(pool, path);
    output.open(true, false, 0, recorder.done("open"));
    output.write(0, "before", recorder.done("write"));
    std::string seen;
    // Reads the file inside the completion, because the claim under test is what is on file at the
    // moment the settle reports.
    output.settle([&](std::error_code ec) {
        recorder.done("durable")(ec);
        seen = readBytes(path);
    });
    output.close(recorder.done("close"));
    ASSERT_TRUE(loop.runUntil([&] { return recorder.results.size() == 4; }));
    // The sync covers what was written before it; the close does not wait for it.
    std::set<std::pair<std::string, std::error_code>> last(recorder.results.begin() + 2, recorder.results.end());
    // Held in a set because the close and the settle may complete in either order; only the open
    // and the write before them have fixed places.
    EXPECT_EQ(last, (std::set<std::pair<std::string, std::error_code>>{{"close", {}}, {"durable", {}}}));
    EXPECT_EQ(seen, "before");

    // A settle of a file that never opened says so instead of vouching for it.
    writeBytes(dir / "file", "a file, not a directory");
    Output missing(pool, dir / "file/below");
    missing.open(true, false, 0, recorder.done("open"));
    missing.settle(recorder.done("durable"));
    ASSERT_TRUE(loop.runUntil([&] { return recorder.results.size() == 6; }));
    // The first output left four results, so this open's failure is at index 4 and the settle's
    // error at 5.
    EXPECT_EQ(recorder.results[5].second, std::errc::bad_file_descriptor);
}

TEST(Output, EveryWholeFileOfATurnIsSettled)
{
    TempDir dir;
    Loop loop;
    WorkPool pool(loop.io);
    std::vector<std::unique_ptr<Output>> outputs;
    std::vector<std::string> seen;
    // The loop is not pumped between these calls, so all 50 files belong to the same turn.
    for (int i = 0; i < 50; ++i) {
        const std::string path = dir / ("f" + std::to_string(i));
        outputs.push_back(std::make_unique<Output>(pool, path));
        std::vector<Output::Block> blocks;
        blocks.push_back({0, "file " + std::to_string(i)});
        outputs.back()->writeWhole(true, std::move(blocks), [](std::error_code, std::error_code) {},
                                   [&seen, path](std::error_code ec) {
                                       EXPECT_FALSE(ec) << ec.message();
                                       seen.push_back(readBytes(path));
                                   });
    }
    ASSERT_TRUE(loop.runUntil([&] { return seen.size() == 50; }));
    // Files may be reported in any order, hence the sort. A file read before its bytes were there
    // would give an empty string, which sorts ahead of "file 0" and so would show up at the front.
    std::sort(seen.begin(), seen.end());
    EXPECT_EQ(seen.front(), "file 0") << "each reported once its bytes were there";
    // Sharing may lower the number of groups, but it must never exceed one per file.
    EXPECT_LE(pool.durability().groups(), 50u);
}

// Takes every descriptor the process may still open but `spare`, for the
// life of the object.
class DescriptorsUsedUp {
public:
    // Works on the whole process, pool threads included, so it belongs in a narrow scope around
    // the step under test. Anything that needs a new descriptor must be set up before it or be
    // covered by the spare count.
    explicit DescriptorsUsedUp(int spare)
    {
        ::getrlimit(RLIMIT_NOFILE, &saved_);
        // A low limit keeps the filler count small.
        rlimit low = saved_;
        // Lowers only the soft limit and never raises it. The hard limit stays as it was, which is
        // what lets the destructor restore the saved value without privileges.
        low.rlim_cur = std::min<rlim_t>(saved_.rlim_cur, 256);
        ::setrlimit(RLIMIT_NOFILE, &low);
        // Duplicates descriptor 0 until the call fails at the limit, which relies on descriptor 0
        // being open. The copies are held just to occupy the slots.
        for (int fd; (fd = ::dup(0)) >= 0;)
            held_.push_back(fd);
        for (int i = 0; i < spare && !held_.empty(); ++i) {
            ::close(held_.back());
            held_.pop_back();
        }
    }
    ~DescriptorsUsedUp()
    {
        for (int fd : held_)
            ::close(fd);
        ::setrlimit(RLIMIT_NOFILE, &saved_);
    }

private:
    rlimit saved_{};
    std::vector<int> held_;
};

TEST(Output, AFileIsSyncedWhenNoDescriptorIsLeftToHandOver)
{
    // The sync thread takes a descriptor of the file's own; out of them, the
    // file was reported as not synced ("Bad file descriptor") although its
    // bytes were all written.
    TempDir dir;
    Loop loop;
    WorkPool pool(loop.io);
    Recorder recorder;
    Output settled(pool, dir / "settled");
    settled.open(true, false, 0, recorder.done("open"));
    settled.write(0, "written", recorder.done("write"));
    // The open and the write must be finished before the descriptors run out, so that only the
    // settle has to cope with the shortage.
    ASSERT_TRUE(loop.runUntil([&] { return recorder.results.size() == 2; }));
    {
        DescriptorsUsedUp used(0);
        settled.settle(recorder.done("settle"));
        // Waits inside the scope: leaving it would free the descriptors while the sync might still
        // be pending.
        ASSERT_TRUE(loop.runUntil([&] { return recorder.results.size() == 3; }));
    }
    Output whole(pool, dir / "whole");
    {
        DescriptorsUsedUp used(1);  // the whole file's own open, no more
        std::vector<Output::Block> blocks;
        blocks.push_back({0, "whole"});
        // Folds both errors into one result, the opening error first. Together with the durable
        // callback this adds two results, which takes the count from 3 to 5.
        whole.writeWhole(true, std::move(blocks), [&](std::error_code opening, std::error_code writing) {
            recorder.done("whole")(opening ? opening : writing);
        }, recorder.done("whole durable"));
        ASSERT_TRUE(loop.runUntil([&] { return recorder.results.size() == 5; }));
    }
    for (const auto& [name, ec] : recorder.results)
        EXPECT_FALSE(ec) << name << ": " << ec.message();
    settled.close(recorder.done("close"));
    ASSERT_TRUE(loop.runUntil([&] { return recorder.results.size() == 6; }));
    EXPECT_EQ(readBytes(dir / "settled"), "written");
    EXPECT_EQ(readBytes(dir / "whole"), "whole");
}

TEST(Output, WholeBodyInOneJob)
{
    TempDir dir;
    writeBytes(dir / "old", std::string(100, 'o'));
    // The cases share the file "old" and run in order: the second replaces its content, and the
    // third then relies on it still being a regular file that cannot serve as a directory.
    struct Case {
        const char* name;
        std::string path;
        bool truncate;
        std::errc opening;  // std::errc{} for none
        std::errc writing;
        const char* content;  // the file afterwards, when there is one to read
    } const cases[] = {
        {"blocks out of order land at their offsets", dir / "sub/new", true, {}, {}, "abcdef"},
        {"truncate empties a longer file first", dir / "old", true, {}, {}, "abcdef"},
        {"a failed open writes nothing", dir / "old/below", true, std::errc::not_a_directory, {}, nullptr},
        {"a failed write is told apart from the open", "/dev/full", false, {}, std::errc::no_space_on_device,
         nullptr},
    };
    for (const Case& c : cases) {
        Loop loop;
        WorkPool pool(loop.io);
        Output output(pool, c.path);
        std::vector<Output::Block> blocks;
        // Given back to front on purpose: "abcdef" can only result if each block goes to its own
        // offset rather than being appended in turn.
        blocks.push_back({3, "def"});
        blocks.push_back({0, "abc"});
        std::optional<std::pair<std::error_code, std::error_code>> result;
        output.writeWhole(c.truncate, std::move(blocks),
                          [&](std::error_code opening, std::error_code writing) { result.emplace(opening, writing); },
                          nullptr);
        ASSERT_TRUE(loop.runUntil([&] { return result.has_value(); })) << c.name;
        // An errc of zero stands for no error and is tested as such; other values are matched by
        // meaning. After a failed open the writing error must be empty, so a caller can tell which
        // step went wrong.
        const auto expect = [&](std::error_code got, std::errc wanted) {
            if (wanted == std::errc{})
                EXPECT_FALSE(got) << c.name << ": " << got.message();
            else
                EXPECT_EQ(got, wanted) << c.name << ": " << got.message();
        };
        expect(result->first, c.opening);
        expect(result->second, c.writing);
        if (c.content)
            EXPECT_EQ(readBytes(c.path), c.content) << c.name;
    }
}

TEST(Output, WholeFilesOfOneTurnShareOneJobAndEachGetsItsResult)
{
    TempDir dir;
    Loop loop;
    WorkPool pool(loop.io);
    // The failing path sits third, so that a file after it shows the shared job carrying on past
    // the failure.
    const std::vector<std::string> paths = {dir / "a", dir / "sub/b", "/dev/full", dir / "c"};
    std::vector<std::unique_ptr<Output>> outputs;
    // One slot per file, sized up front, so each callback fills its own index whatever the order
    // of arrival.
    std::vector<std::optional<std::pair<std::error_code, std::error_code>>> results(paths.size());
    for (size_t i = 0; i < paths.size(); ++i) {
        outputs.push_back(std::make_unique<Output>(pool, paths[i]));
        std::vector<Output::Block> blocks;
        blocks.push_back({0, "file " + std::to_string(i)});
        outputs.back()->writeWhole(false, std::move(blocks), [&results, i](std::error_code opening,
                                                                         std::error_code writing) {
            results[i].emplace(opening, writing);
        }, nullptr);
    }
    ASSERT_TRUE(loop.runUntil([&] {
        return std::all_of(results.begin(), results.end(), [](const auto& r) { return r.has_value(); });
    }));
    for (size_t i = 0; i < paths.size(); ++i) {
        EXPECT_FALSE(results[i]->first) << paths[i];
        if (paths[i] == "/dev/full") {
            EXPECT_EQ(results[i]->second, std::errc::no_space_on_device) << "one file's failure stays its own";
            continue;
        }
        EXPECT_FALSE(results[i]->second) << paths[i] << ": " << results[i]->second.message();
        EXPECT_EQ(readBytes(paths[i]), "file " + std::to_string(i));
    }
}

TEST(WorkPool, JobsGatheredInOneTurnRunAsOneWithEveryFirstStepBeforeAnySecond)
{
    Loop loop;
    WorkPool pool(loop.io);
    std::mutex mutex;
    std::vector<std::string> steps;
    std::set<std::thread::id> threads;
    std::atomic<int> finished{0};
    // Runs on a pool thread, so the list and the set of thread ids are guarded by the mutex.
    auto step = [&](std::string name) {
        std::lock_guard lock(mutex);
        steps.push_back(std::move(name));
        threads.insert(std::this_thread::get_id());
    };
    for (int i = 0; i < 3; ++i)
        pool.gather([&, i] { step("write " + std::to_string(i)); },
                    [&, i] {
                        step("sync " + std::to_string(i));
                        // Posted from the second step, so three completions mean that all six
                        // steps have been recorded.
                        pool.complete([&] { ++finished; });
                    });
    ASSERT_TRUE(loop.runUntil([&] { return finished == 3; }));
    {
        std::lock_guard lock(mutex);
        EXPECT_EQ(steps, (std::vector<std::string>{"write 0", "write 1", "write 2", "sync 0", "sync 1", "sync 2"}));
        EXPECT_EQ(threads.size(), 1u) << "one pool job for the turn";
        EXPECT_EQ(threads.count(std::this_thread::get_id()), 0u) << "never on the loop";
    }
    // Jobs still waiting for the end of the turn run when the pool is joined.
    std::atomic<bool> late{false};
    // The loop is not pumped after this, so the end of the turn never comes and joining the pool
    // is what has to run both steps.
    pool.gather([&] { step("late write"); }, [&] { late = true; });
    pool.join();
    EXPECT_TRUE(late);
}

TEST(Output, CompletionsNotRunWhenTheLoopIsGone)
{
    TempDir dir;
    int called = 0;
    {
        // Held by pointer so that it can be destroyed before the pool and the output, the reverse
        // of the order their scope would give.
        auto loop = std::make_unique<Loop>();
        WorkPool pool(loop->io);
        Output output(pool, dir / "f");
        output.open(true, false, 0, [&](std::error_code) { ++called; });
        output.close([&](std::error_code) { ++called; });
        pool.join();  // the jobs ran and posted their completions
        loop.reset();  // destroyed without running them
    }
    // The counter lives outside the block because the dropped callbacks refer to it. The file
    // exists all the same: the work was done, only the reports were discarded.
    EXPECT_EQ(called, 0);
    EXPECT_TRUE(fileExists(dir / "f"));
}

}  // namespace
}  // namespace tulvo
