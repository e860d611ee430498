// The 500 ms tick of a running download: speed samples for the range
// scheduler, buffers that waited too long, stalled connections, transfers
// paused by limits or back-pressure, and a new round of scheduling.
#include "core/log.h"
#include "engine/engine.h"
#include "http/client.h"
#include "http/http_task.h"
#include "http/http_worker.h"

namespace tulvo::http {

namespace {

constexpr int64_t second = 1'000'000'000;
constexpr int64_t stallAfter = 8 * second;

}  // namespace

void HttpTask::tick()
{
    if (phase_ != Phase::Probing && phase_ != Phase::Opening && phase_ != Phase::Downloading)
        return;
    const int64_t now = RateLimiter::steadyNow();
    RateLimiter& overall = engine().httpClient().overallLimit;
    int64_t bytes = 0;
    auto copy = workers_;
    for (auto& [id, worker] : copy) {
        Worker& w = *worker;
        if (workers_.find(id) == workers_.end())
            continue;  // ended by an earlier connection's turn
        ranges_.recordSpeed(id, static_cast<double>(w.bytesSinceTick) * 2, 0.5);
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
        } else if (unwrittenBytes_ <= pauseAbove && limiter_.mayTransfer(now) && overall.mayTransfer(now)) {
            w.setPaused(false);
            w.lastData = now;
        }
        if (phase_ != Phase::Probing && phase_ != Phase::Opening && phase_ != Phase::Downloading)
            return;
    }
    avgSpeed_ = avgSpeed_ <= 0 ? static_cast<double>(bytes) * 2
                               : avgSpeed_ + (static_cast<double>(bytes) * 2 - avgSpeed_) * 0.5 / 30;
    updateHostRegistration();
    schedule();
    if (phase_ == Phase::Probing || phase_ == Phase::Opening || phase_ == Phase::Downloading)
        startTimer();
}

void HttpTask::resumePaused(int64_t now)
{
    RateLimiter& overall = engine().httpClient().overallLimit;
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
