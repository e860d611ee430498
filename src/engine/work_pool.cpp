#include "engine/work_pool.h"

#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>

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

struct WorkPool::Gathered {
    explicit Gathered(asio::thread_pool& threads) : threads(threads) {}
    asio::thread_pool& threads;
    std::vector<std::pair<Job, Job>> jobs;
    bool flushPosted = false;
};

struct WorkPool::Queue::Impl {
    explicit Impl(asio::thread_pool& pool) : strand(asio::make_strand(pool.get_executor())) {}
    asio::strand<asio::thread_pool::executor_type> strand;
};

WorkPool::WorkPool(asio::io_context& loop)
    : loop_(loop), threads_(std::make_unique<asio::thread_pool>(kThreads)),
      gathered_(std::make_shared<Gathered>(*threads_))
{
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
    asio::post(threads_->get_executor(), [job = std::move(job)] { runGuarded(job); });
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
    asio::post(gathered.threads.get_executor(), [jobs = std::move(gathered.jobs)] {
        for (const auto& [first, second] : jobs)
            runGuarded(first);
        for (const auto& [first, second] : jobs)
            runGuarded(second);
    });
    gathered.jobs.clear();
}

void WorkPool::join()
{
    // Gathered jobs still waiting for their turn run like the others.
    flush(*gathered_);
    threads_->join();
}

WorkPool::Queue WorkPool::makeQueue()
{
    return Queue(std::make_shared<Queue::Impl>(*threads_));
}

void WorkPool::Queue::post(Job job)
{
    // The handler holds the strand's executor, so the queue lives while jobs wait.
    asio::post(impl_->strand, [job = std::move(job)] { runGuarded(job); });
}

}  // namespace tulvo
