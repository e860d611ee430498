// The 500 ms tick of a running download: speed samples for the range
// scheduler, buffers that waited too long, stalled connections, transfers
// paused by limits or back-pressure, the replacement of a connection much
// slower than its siblings, the share of the server's connections, and a
// new round of scheduling.
#include <algorithm>

#include "core/log.h"
#include "core/options.h"
#include "engine/engine.h"
#include "engine/output.h"
#include "http/client.h"
#include "http/http_task.h"
#include "http/http_worker.h"
#include "http/slow_connections.h"

namespace tulvo::http {

namespace {

constexpr int64_t second = 1'000'000'000;
constexpr int64_t stallAfter = 8 * second;
// A replacement is judged once its connection was observed this long.
constexpr double trialSeconds = 5;
// A family this many times faster per connection takes over the other's work.
constexpr double familyFactor = 4;

bool running(HttpTask::Phase phase)
{
    return phase == HttpTask::Phase::Probing || phase == HttpTask::Phase::Opening
           || phase == HttpTask::Phase::Downloading;
}

}  // namespace

void HttpTask::tick()
{
    if (!running(phase_))
        return;
    const int64_t now = RateLimiter::steadyNow();
    updateFamilySpeeds();
    rebalanceFamilies();
    RateLimiter& overall = client(engine()).overallLimit();
    int64_t bytes = 0;
    auto copy = workers_;
    for (auto& [id, worker] : copy) {
        Worker& w = *worker;
        if (workers_.find(id) == workers_.end())
            continue;  // ended by an earlier connection's turn
        // A connection is observed for as long as it has been open: one
        // launched just before this tick would otherwise count as waiting a
        // whole tick, and the end game would race its range at once.
        const double observed = std::clamp(static_cast<double>(now - w.startTime) / 1e9, 0.0, 0.5);
        ranges_.recordSpeed(id, static_cast<double>(w.bytesSinceTick) * 2, observed);
        bytes += w.bytesSinceTick;
        w.bytesSinceTick = 0;
        if (!w.buffer.empty() && now - w.bufferTime >= second)
            flushBuffer(w);
        if (!w.paused()) {
            if (w.ipFamily() == 0)
                continue;  // still resolving or connecting: the connect time-out applies
            if (!w.connected) {
                w.connected = true;
                w.lastData = now;
            }
            if (now - w.lastData > stallAfter) {
                log::info("{}: connection {} stalled", formatGid(gid()), id);
                const size_t slot = w.slot;
                cancelConnection(id);
                retryLater(slot, ErrorCode::Timeout, "Connection stalled", second);
            }
        } else if (unwrittenBytes_ <= Output::window && limiter_.mayTransfer(now) && overall.mayTransfer(now)) {
            w.setPaused(false);
            w.lastData = now;
        }
        if (!running(phase_))
            return;
    }
    replaceSlowConnection(now, bytes);
    if (!running(phase_))
        return;
    updateHostRegistration();
    client(engine()).hostRegistry().relax(now);
    yieldConnections();
    schedule();
    if (running(phase_))
        startTimer();
}

void HttpTask::replaceSlowConnection(int64_t now, int64_t bytes)
{
    const double rate = static_cast<double>(bytes) * 2;
    avgSpeed_ = avgSpeed_ <= 0 ? rate : avgSpeed_ + (rate - avgSpeed_) * 0.5 / 30;
    if (phase_ != Phase::Downloading || !rangesSupported_ || speedBoundByUs()
        // Replacing connections while the writer lags would only add to the backlog.
        || unwrittenBytes_ > Output::window / 2)
        return;

    if (replacing_) {
        // The replacement's first 5 s decide whether replacing paid off; when
        // it did not, the next judgement waits longer.
        const Worker* successor = replacedSlot_ < slots_.size() ? slots_[replacedSlot_].worker.get() : nullptr;
        if (successor) {
            const RangeSlot* rs = ranges_.find(successor->id);
            if (rs && rs->started && rs->observed >= trialSeconds) {
                replaceBackoff_ = rs->speed >= 2 * replacedSpeed_ ? 0 : std::min(replaceBackoff_, 4) + 1;
                replaceAt_ = now + ((5 * second) << replaceBackoff_);
                replacing_ = false;
            }
        } else if (now >= replaceAt_ + 20 * second) {
            replacing_ = false;
        }
        return;
    }
    if (now < replaceAt_)
        return;

    std::vector<ConnectionPace> paces;
    std::vector<Worker*> judged;
    paces.reserve(workers_.size());
    judged.reserve(workers_.size());
    for (auto& [id, worker] : workers_) {
        const RangeSlot* rs = ranges_.find(id);
        ConnectionPace pace;
        pace.counts = rs && rs->started && rs->observed >= trialSeconds;
        pace.paused = worker->paused();
        pace.speed = rs ? rs->speed : 0;
        pace.left = rs ? rs->end - rs->pos : 0;
        pace.strikes = worker->slowStrikes;
        paces.push_back(pace);
        judged.push_back(worker.get());
    }
    const std::optional<size_t> chosen = judgeSlowConnections(paces, avgSpeed_);
    for (size_t i = 0; i < judged.size(); ++i)
        judged[i]->slowStrikes = paces[i].strikes;
    if (!chosen)
        return;

    Worker& slow = *judged[*chosen];
    const double speed = paces[*chosen].speed;
    log::info("{}: connection {} slowed to {} B/s; replacing it", formatGid(gid()), slow.id,
              static_cast<int64_t>(speed));
    const size_t slot = slow.slot;
    cancelConnection(slow.id);
    if (slot < slots_.size())
        slots_[slot].retryAt = 0;
    replacedSlot_ = slot;
    replacedSpeed_ = speed;
    replacing_ = true;
    replaceAt_ = now;
}

void HttpTask::updateFamilySpeeds()
{
    for (size_t index = 0; index < mirrors_.size(); ++index) {
        double sum[2] = {0, 0};
        int count[2] = {0, 0};
        for (const auto& [id, worker] : workers_) {
            if (worker->mirror != index || !worker->gotData)
                continue;
            const int family = worker->ipFamily();
            const RangeSlot* rs = ranges_.find(id);
            if ((family != 4 && family != 6) || !rs || rs->observed < 2)
                continue;
            sum[family == 6] += rs->speed;
            ++count[family == 6];
        }
        if (count[0] > 0)
            mirrors_[index].ipv4.speed = sum[0] / count[0];
        if (count[1] > 0)
            mirrors_[index].ipv6.speed = sum[1] / count[1];
    }
}

void HttpTask::rebalanceFamilies()
{
    if (phase_ != Phase::Downloading || !rangesSupported_ || options()->getBool("disable-ipv6"))
        return;
    for (size_t index = 0; index < mirrors_.size(); ++index) {
        Mirror& m = mirrors_[index];
        if (m.rebalanced || !m.ipv4.worked || !m.ipv6.worked || m.ipv4.failed || m.ipv6.failed
            || m.ipv4.speed <= 0 || m.ipv6.speed <= 0)
            continue;
        int slower;
        if (m.ipv4.speed > familyFactor * m.ipv6.speed)
            slower = 6;
        else if (m.ipv6.speed > familyFactor * m.ipv4.speed)
            slower = 4;
        else
            continue;
        std::vector<uint32_t> moving;
        for (const auto& [id, worker] : workers_) {
            const RangeSlot* rs = ranges_.find(id);
            if (worker->mirror != index || worker->ipFamily() != slower || !rs || rs->end == RangeScheduler::openEnd)
                continue;
            if (static_cast<double>(rs->end - rs->pos) > 10 * std::max(1.0, rs->speed))
                moving.push_back(id);
        }
        if (moving.empty())
            continue;
        m.rebalanced = true;
        const double fast = slower == 4 ? m.ipv6.speed : m.ipv4.speed;
        const double slow = slower == 4 ? m.ipv4.speed : m.ipv6.speed;
        log::info("{}: IPv{} is {}x slower per connection; moving {} connections to IPv{}", formatGid(gid()), slower,
                  static_cast<int64_t>(fast / slow), moving.size(), slower == 4 ? 6 : 4);
        for (uint32_t id : moving) {
            auto it = workers_.find(id);
            if (it == workers_.end())
                continue;
            const size_t slot = it->second->slot;
            cancelConnection(id);
            if (slot < slots_.size())
                slots_[slot].retryAt = 0;
        }
    }
}

void HttpTask::resumePaused(int64_t now)
{
    RateLimiter& overall = client(engine()).overallLimit();
    if (!limiter_.mayTransfer(now) || !overall.mayTransfer(now))
        return;
    auto copy = workers_;
    for (auto& [id, worker] : copy) {
        if (worker->paused() && !worker->cancelled()) {
            worker->setPaused(false);
            worker->lastData = now;
        }
    }
}

}  // namespace tulvo::http
