/*
 * Sets the time of the next live reload and tells a source that stopped changing, or a transfer
 * that merely failed, from other cases.
 */
#include "media/streaming/reload_schedule.h"

#include <algorithm>

namespace tulvo::media::streaming {

namespace {

TimePoint after(TimePoint from, int64_t us) { return from + std::chrono::microseconds(std::max(us, kMinReloadUs)); }

}  // namespace

int64_t nowUtcUs()
{
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

void ReloadSchedule::changed(TimePoint now, int64_t periodUs)
{
    // retryIn leaves this time alone, so stale keeps counting through reloads that bring nothing
    // new.
    lastChange_ = now;
    next_ = after(now, periodUs);
}

void ReloadSchedule::retryIn(TimePoint now, int64_t us) { next_ = after(now, us); }

bool ReloadSchedule::stale(int64_t periodUs, int64_t periods, int64_t minimumUs) const
{
    // With a 6 s period, 3 periods and a 10 s minimum, the wait is 18 s.
    const int64_t waited = std::max(periods * std::max(periodUs, kMinReloadUs), minimumUs);
    return Clock::now() - lastChange_ >= std::chrono::microseconds(waited);
}

bool reloadCutShort(const Status& status)
{
    // The code alone does not decide: the same code with a reason text is a refusal.
    return (status.code() == ClientCode::IoError || status.code() == ClientCode::UrlError) &&
           status.reason().empty();
}

}  // namespace tulvo::media::streaming
