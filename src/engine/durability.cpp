#include "engine/durability.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

namespace tulvo {

// What the loop and the sync thread share. The thread holds it too, so that
// an abandoned thread still has it when the owner is gone.
struct Durability::Queue {
    std::mutex mutex;
    std::condition_variable wake;
    std::vector<std::pair<uint64_t, int>> handed;
    // Null once the owner went: nothing is reported any more.
    boost::asio::io_context* loop = nullptr;
    std::weak_ptr<Waiting> waiting;
    bool started = false;
    uint64_t groups = 0;
};

namespace {

// A group starts at least this long after the one before: a stream of small
// files then costs a journal commit per interval rather than one per file,
// and a commit holds up the writes of every download while it runs. A file
// that comes alone is synced at once.
constexpr auto kGroupInterval = std::chrono::milliseconds(20);

std::error_code syncData(int fd)
{
    if (fd < 0)
        return std::make_error_code(std::errc::bad_file_descriptor);
    // Special files such as /dev/null cannot be synchronised; that is no loss.
    if (::fdatasync(fd) != 0 && errno != EINVAL)
        return {errno, std::system_category()};
    return {};
}

void closeAll(const std::vector<std::pair<uint64_t, int>>& group)
{
    for (const auto& [ticket, fd] : group)
        if (fd >= 0)
            ::close(fd);
}

using Results = std::vector<std::pair<uint64_t, std::error_code>>;

// Under the queue's lock, with the owner alive: the results go to their
// callbacks on the loop, then whoever waits for every sync to settle.
void deliver(Durability::Queue& queue, Results results)
{
    boost::asio::post(*queue.loop, [waiting = queue.waiting, results = std::move(results)] {
        for (const auto& [ticket, error] : results) {
            std::shared_ptr<Durability::Waiting> alive = waiting.lock();
            if (!alive)
                return;
            auto found = alive->done.find(ticket);
            if (found == alive->done.end())
                continue;
            Durability::Done done = std::move(found->second);
            alive->done.erase(found);
            if (done)
                done(error);
        }
        std::shared_ptr<Durability::Waiting> alive = waiting.lock();
        if (!alive || !alive->done.empty())
            return;
        std::vector<std::function<void()>> settled = std::move(alive->settled);
        alive->settled.clear();
        for (auto& then : settled)
            then();
    });
}

void run(std::shared_ptr<Durability::Queue> queue)
{
    std::unique_lock lock(queue->mutex);
    auto lastGroup = std::chrono::steady_clock::now() - kGroupInterval;
    for (;;) {
        queue->wake.wait(lock, [&] { return !queue->handed.empty() || !queue->loop; });
        // More files join the group while the interval runs out.
        queue->wake.wait_until(lock, lastGroup + kGroupInterval, [&] { return !queue->loop; });
        if (!queue->loop) {
            closeAll(queue->handed);
            queue->handed.clear();
            return;
        }
        std::vector<std::pair<uint64_t, int>> group = std::move(queue->handed);
        queue->handed.clear();
        lock.unlock();
        // Write-back of every file first, so that their blocks go out and
        // their allocations are journalled together; then the waits, of
        // which the first does nearly all of it.
        for (const auto& [ticket, fd] : group)
            if (fd >= 0)
                ::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE);
        Results results;
        for (const auto& [ticket, fd] : group)
            results.emplace_back(ticket, syncData(fd));
        closeAll(group);
        lastGroup = std::chrono::steady_clock::now();
        lock.lock();
        ++queue->groups;
        if (!queue->loop)
            continue;  // the owner went while we synced: nobody to tell
        deliver(*queue, std::move(results));
    }
}

}  // namespace

Durability::Durability(boost::asio::io_context& loop)
    : queue_(std::make_shared<Queue>()), waiting_(std::make_shared<Waiting>())
{
    queue_->loop = &loop;
    queue_->waiting = waiting_;
}

Durability::~Durability()
{
    std::unique_lock lock(queue_->mutex);
    queue_->loop = nullptr;
    if (!queue_->started)
        return;
    queue_->wake.notify_all();
    // Idle, it ends at once and is joined by nobody: a sync under way may
    // take a second or more, which the exit must not wait for. The thread
    // holds the queue, so it outlives this object safely.
}

uint64_t Durability::expect(Done done)
{
    const uint64_t ticket = nextTicket_++;
    waiting_->done.emplace(ticket, std::move(done));
    return ticket;
}

void Durability::hand(uint64_t ticket, int fd)
{
    std::lock_guard lock(queue_->mutex);
    if (!queue_->loop) {
        if (fd >= 0)
            ::close(fd);
        return;
    }
    queue_->handed.emplace_back(ticket, fd);
    if (!queue_->started) {
        queue_->started = true;
        std::thread(run, queue_).detach();
    }
    queue_->wake.notify_one();
}

void Durability::report(uint64_t ticket, std::error_code error)
{
    std::lock_guard lock(queue_->mutex);
    if (queue_->loop)
        deliver(*queue_, {{ticket, error}});
}

void Durability::whenSettled(std::function<void()> then)
{
    if (!waiting_->done.empty()) {
        waiting_->settled.push_back(std::move(then));
        return;
    }
    std::lock_guard lock(queue_->mutex);
    if (queue_->loop)
        boost::asio::post(*queue_->loop, std::move(then));
}

uint64_t Durability::groups() const
{
    std::lock_guard lock(queue_->mutex);
    return queue_->groups;
}

}  // namespace tulvo
