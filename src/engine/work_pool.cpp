#include "engine/work_pool.h"

#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include "core/log.h"
#include "engine/durability.h"

namespace asio = boost::asio;

namespace tulvo {

namespace {

// An exception leaving a pool thread would end the process. Jobs turn their
// own failures into error codes; this is the last guard for a job that did not.
void runGuarded(const WorkPool::Job& job)
{
    try {
        job();
    } catch (const std::exception& e) {
        log::error("Unhandled error in a background job: {}", e.what());
    } catch (...) {
        log::error("Unhandled error in a background job");
    }
}

}  // namespace

struct WorkPool::Jobs {
    asio::io_context queue;
    // Keeps the threads in run() while the queue is empty, until join.
    asio::executor_work_guard<asio::io_context::executor_type> guard = asio::make_work_guard(queue);
    // Jobs admitted and not yet finished, queued or running; a serial queue
    // with jobs counts as one.
    std::atomic<int> outstanding{0};
    std::atomic<int> started{0};
    std::mutex mutex;  // guards threads and joined
    std::vector<std::thread> threads;
    bool joined = false;
};

struct WorkPool::Gathered {
    explicit Gathered(WorkPool& pool) : pool(pool) {}
    WorkPool& pool;
    std::vector<std::pair<Job, Job>> jobs;
    bool flushPosted = false;
};

struct WorkPool::Queue::Impl {
    explicit Impl(WorkPool& pool) : pool(pool), strand(asio::make_strand(pool.jobs_->queue.get_executor())) {}
    WorkPool& pool;
    asio::strand<asio::io_context::executor_type> strand;
    // Jobs posted and not yet run to their end.
    std::atomic<int64_t> waiting{0};
};

WorkPool::WorkPool(asio::io_context& loop)
    : loop_(loop), jobs_(std::make_unique<Jobs>()), gathered_(std::make_shared<Gathered>(*this))
{
}

int WorkPool::threadsStarted() const
{
    return jobs_->started.load(std::memory_order_relaxed);
}

int WorkPool::jobsOutstanding() const
{
    return jobs_->outstanding.load(std::memory_order_relaxed);
}

void WorkPool::demand()
{
    Jobs& jobs = *jobs_;
    const int outstanding = jobs.outstanding.fetch_add(1, std::memory_order_relaxed) + 1;
    if (const int seen = jobs.started.load(std::memory_order_relaxed); outstanding <= seen || seen >= kThreads)
        return;
    std::lock_guard lock(jobs.mutex);
    const int started = jobs.started.load(std::memory_order_relaxed);
    if (jobs.joined || started >= kThreads || jobs.outstanding.load(std::memory_order_relaxed) <= started)
        return;
    try {
        jobs.threads.emplace_back([&jobs] { jobs.queue.run(); });
        jobs.started.store(started + 1, std::memory_order_relaxed);
    } catch (const std::system_error& e) {
        // With a thread running, the job waits its turn; without one it
        // would never run, and is not posted.
        if (started == 0) {
            jobs.outstanding.fetch_sub(1, std::memory_order_relaxed);
            throw;
        }
        log::warn("Cannot start another background thread: {}", e.what());
    }
}

void WorkPool::satisfied()
{
    jobs_->outstanding.fetch_sub(1, std::memory_order_relaxed);
}

WorkPool::Job WorkPool::admit(Job job)
{
    demand();
    return [this, job = std::move(job)] {
        runGuarded(job);
        satisfied();
    };
}

WorkPool::~WorkPool()
{
    join();
    durability_.reset();
}

void WorkPool::whenSettled(Job then)
{
    if (durability_)
        durability_->whenSettled(std::move(then));
    else
        complete(std::move(then));
}

Durability& WorkPool::durability()
{
    if (!durability_)
        durability_ = std::make_unique<Durability>(loop_);
    return *durability_;
}

void WorkPool::post(Job job)
{
    asio::post(jobs_->queue, admit(std::move(job)));
}

void WorkPool::complete(Job handler)
{
    asio::post(loop_, std::move(handler));
}

void WorkPool::gather(Job first, Job second)
{
    gathered_->jobs.emplace_back(std::move(first), std::move(second));
    if (gathered_->flushPosted)
        return;
    gathered_->flushPosted = true;
    // Runs after the handlers already queued, which gather their jobs too.
    asio::post(loop_, [weak = std::weak_ptr<Gathered>(gathered_)] {
        if (std::shared_ptr<Gathered> gathered = weak.lock())
            flush(*gathered);
    });
}

void WorkPool::flush(Gathered& gathered)
{
    gathered.flushPosted = false;
    if (gathered.jobs.empty())
        return;
    WorkPool& pool = gathered.pool;
    asio::post(pool.jobs_->queue, pool.admit([jobs = std::move(gathered.jobs)] {
        for (const auto& [first, second] : jobs)
            runGuarded(first);
        for (const auto& [first, second] : jobs)
            runGuarded(second);
    }));
    gathered.jobs.clear();
}

void WorkPool::join()
{
    // Gathered jobs still waiting for their turn run like the others.
    flush(*gathered_);
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(jobs_->mutex);
        jobs_->joined = true;
        threads.swap(jobs_->threads);
    }
    jobs_->guard.reset();
    for (std::thread& thread : threads)
        thread.join();
}

WorkPool::Queue WorkPool::makeQueue()
{
    return Queue(std::make_shared<Queue::Impl>(*this));
}

void WorkPool::Queue::post(Job job)
{
    // A queue runs one job at a time, so it asks for one thread while it has
    // jobs, however many wait: counted one by one, a download's blocks would
    // start every thread the pool has and wake each in turn for one block.
    if (impl_->waiting.fetch_add(1, std::memory_order_relaxed) == 0) {
        try {
            impl_->pool.demand();
        } catch (...) {
            impl_->waiting.fetch_sub(1, std::memory_order_relaxed);
            throw;
        }
    }
    // The handler holds the queue, so it lives while jobs wait.
    asio::post(impl_->strand, [impl = impl_, job = std::move(job)] {
        runGuarded(job);
        if (impl->waiting.fetch_sub(1, std::memory_order_relaxed) == 1)
            impl->pool.satisfied();
    });
}

}  // namespace tulvo
