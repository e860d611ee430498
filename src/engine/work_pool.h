// The pool of up to 4 threads for blocking work (files, hashing, moves). A job
// runs on a pool thread and brings its result back by posting a completion to
// the main loop; no job touches engine or task state. Threads start as jobs
// need them: a run that posts one small write starts one thread, not four.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>

namespace boost::asio {
class io_context;
}  // namespace boost::asio

namespace tulvo {

class Durability;

class WorkPool {
public:
    using Job = std::function<void()>;

    static constexpr int kThreads = 4;

    // loop receives the completions; it must outlive the pool.
    explicit WorkPool(boost::asio::io_context& loop);
    // Joins: queued jobs finish; completions they post run only if the loop runs.
    ~WorkPool();
    WorkPool(const WorkPool&) = delete;
    WorkPool& operator=(const WorkPool&) = delete;

    boost::asio::io_context& loop() const { return loop_; }
    // Threads started so far; they stay until join.
    int threadsStarted() const;
    // Jobs posted and not yet run to their end: what decides whether a post
    // starts another thread.
    int jobsOutstanding() const;

    // Runs the job on some pool thread, never inside this call.
    void post(Job job);
    // Runs the handler on the main loop in a later turn, never inside this call.
    void complete(Job handler);
    // Runs a job of two steps on some pool thread, together with every other
    // job gathered in the same turn of the loop: a run of small jobs then
    // wakes one thread, not one each. Within a run, every first step goes
    // before any second step. Call from the loop only.
    void gather(Job first, Job second);
    // Waits until every queued job has run; the threads then end, and jobs
    // posted afterwards never run.
    void join();

    // Where written files become durable, made on first use; it goes with
    // the pool, abandoning what it has not synced yet (durability.h).
    Durability& durability();
    // then runs on the loop once every sync asked for so far has reported.
    void whenSettled(Job then);

    // Jobs posted and not yet completed: whoever posts a job raises it, and
    // the job's completion on the main loop lowers it.
    void jobPosted() { pending_.fetch_add(1, std::memory_order_relaxed); }
    void jobCompleted() { pending_.fetch_sub(1, std::memory_order_relaxed); }
    int64_t pendingJobs() const { return pending_.load(std::memory_order_relaxed); }

    // A serial queue on the pool: its jobs run one at a time, in the order
    // they were posted. Copies share the queue.
    class Queue {
    public:
        void post(Job job);

    private:
        friend class WorkPool;
        struct Impl;
        explicit Queue(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
        std::shared_ptr<Impl> impl_;
    };
    Queue makeQueue();

private:
    struct Gathered;
    struct Jobs;
    // Posts the gathered jobs as one pool job.
    static void flush(Gathered& gathered);
    // Counts one more job (or queue with jobs) on its way to the threads and
    // starts one more thread when every started one already has one;
    // satisfied uncounts it once it has run.
    void demand();
    void satisfied();
    // The job wrapped in its demand.
    Job admit(Job job);

    boost::asio::io_context& loop_;
    // The queue the pool threads run (an io_context of their own).
    std::unique_ptr<Jobs> jobs_;
    // Shared with the posted flush, which must not outlive the pool.
    std::shared_ptr<Gathered> gathered_;
    std::unique_ptr<Durability> durability_;
    std::atomic<int64_t> pending_{0};
};

}  // namespace tulvo
