#include "engine/work_pool.h"

#include <utility>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>

#include "core/log.h"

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

struct WorkPool::Queue::Impl {
    explicit Impl(asio::thread_pool& pool) : strand(asio::make_strand(pool.get_executor())) {}
    asio::strand<asio::thread_pool::executor_type> strand;
};

WorkPool::WorkPool(asio::io_context& loop)
    : loop_(loop), threads_(std::make_unique<asio::thread_pool>(kThreads))
{
}

WorkPool::~WorkPool()
{
    join();
}

void WorkPool::post(Job job)
{
    asio::post(threads_->get_executor(), [job = std::move(job)] { runGuarded(job); });
}

void WorkPool::complete(Job handler)
{
    asio::post(loop_, std::move(handler));
}

void WorkPool::join()
{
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
