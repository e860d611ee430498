// Between two client steps: every chosen group's next segment is fetched,
// made readable and committed; live recordings end after media-record-time
// and are told about segments the server no longer has; a resumed live DASH
// recording restarts where it stopped.
#include <algorithm>
#include <chrono>
#include <functional>
#include <stdexcept>

#include <fmt/format.h>

#include "core/log.h"
#include "core/options.h"
#include "core/uri.h"
#include "media/control.h"
#include "media/failure.h"
#include "media/input_plan.h"
#include "media/pipeline.h"
#include "media/segment_check.h"
#include "media/streaming/media_client.h"

namespace tulvo::media {

namespace {

using streaming::ClientCode;

// A client range ending at 0 runs to the end of the resource.
int64_t lastByte(int64_t last) { return last == 0 ? -1 : last; }

}  // namespace

// Returns 0 when the group has ended, 1 when there is nothing to commit yet and 2 after a commit;
// schedulingCycle reads these codes. At most one segment is handled per call, so the groups
// advance side by side.
int32_t Pipeline::processGroup(int32_t g)
{
    // runSession clears this only when it really transfers, so a reason left by an earlier group
    // could otherwise still be here when this group's call fails.
    fetchFailure_.clear();
    const streaming::Result<streaming::NextSegment> next = dash_->groupGetNextSegment(g);
    if (next.code() == ClientCode::EndOfStream) {
        dash_->setGroupDone(g);
        if (stream_)
            stream_->endTrack(groups_.at(g).trackId);
        return 0;
    }
    if (next.code() == ClientCode::NotReady || next.code() == ClientCode::BufferTooSmall)
        return 1;
    // This call must not return, since next is dereferenced right below.
    if (!next)
        raiseClientFailure(next.status(), FailureKind::Other);

    const streaming::SegmentLocation& location = next->location;
    const streaming::SegmentInfo& info = next->info;
    // The product is taken in 128 bits: a time of 17000000000000000 at timescale 10000000 would
    // overflow 64 bits once multiplied by 1000. In the plain case 900000 at 90000 gives 10000 ms.
    const int64_t startMs =
        info.timescale == 0 ? 0 : static_cast<int64_t>(static_cast<__int128>(info.time) * 1000 / info.timescale);
    GroupInfo& group = groups_.at(g);
    const int64_t periodStart = dash_->getPeriodStart();
    log::debug("media: segment {} of group {} at {} ms (offset {} us, period {} ms)", info.number, g, startMs,
               group.timeOffset, periodStart);

    const int64_t endTime = options_->getInt("media-end-time");
    // The option is in seconds on the whole presentation, startMs counts from the period. With an
    // end of 60 and a period starting at 40000 ms, a segment at 20000 ms ends the group; one at
    // 19999 ms is still taken whole.
    if (endTime > 0 && !live_ && startMs + periodStart >= endTime * 1000) {
        dash_->setGroupDone(g);
        if (stream_)
            stream_->endTrack(group.trackId);
        return 0;
    }

    // Comes before the segment because decrypting and checking both use initPath. A segment that
    // names no init resource keeps the path stored in the group.
    if (!location.initUrl.empty())
        group.initPath = materializeRange(location.initUrl.c_str(), location.initFirst, lastByte(location.initLast));
    // fetchMediaSegment runs this once per attempt, so a refetched segment is also decrypted
    // again. An empty path means the segment is not available now.
    auto fetch = [&]() -> FetchedSegment {
        FetchedSegment fetched;
        try {
            fetched.path = materializeRange(location.url.c_str(), location.first, lastByte(location.last),
                                            &fetched.contentType, &fetched.body);
        } catch (const HttpError& error) {
            if (error.status != 404 || !live_)
                throw;
            // Not published yet or already gone: the client retries or reports a loss.
            dash_->retrySegmentAfterReload(g);
            return {};
        }
        if (!fetched.path.empty() && (!location.keyUri.empty() || !transport_.inputPlan().keys.empty())) {
            fetched.path = decryptSegment(fetched.path, location.keyUri, location.iv, group.initPath);
            fetched.body.reset();  // the cipher text
        }
        return fetched;
    };
    const SegmentPlace place{group.trackId, group.type, periodStart, location.discontinuity};
    FetchedSegment fetched = fetchMediaSegment(location.url, fetch, group.initPath, place, info.durationMs);
    if (fetched.path.empty())
        return 1;

    // Built from the checked, already decrypted file.
    MediaSegment segment = makeSegment(g, info.number, info.time, info.timescale, info.durationMs, fetched.path,
                                       location.discontinuity);
    commitSegment(segment, std::move(fetched.body));
    // Dropped from the client after the commit: if committing throws, the segment has not been
    // discarded.
    dash_->groupDiscardSegment(g);
    return 2;
}

// Gives the layout the track's next segment has to match, or null when there is nothing to compare
// with and that segment sets it. The pointer leads into layouts_, so it must not be used after the
// track's entry changes.
const SegmentLayout* Pipeline::expectedLayout(const SegmentPlace& place)
{
    if (auto known = layouts_.find(place.track); known != layouts_.end()) {
        // A new period or discontinuity may bring another format: its first
        // segment sets the layout again.
        if (known->second.period == place.period && known->second.discontinuity == place.discontinuity)
            return &known->second.layout;
        layouts_.erase(known);
    }
    // A resumed group goes by what it recorded before.
    const auto last = journal_.lastSegments.find(TrackKey{place.period, place.track});
    if (last == journal_.lastSegments.end() || last->second.discontinuity != place.discontinuity)
        return nullptr;
    // The layout is read back from the stored file itself, with no expected layout to hold it
    // against.
    const SegmentCheck recorded =
        checkSegmentMedia(last->second.path, last->second.init, place.type, false, &control_->stop);
    if (recorded.problem || !recorded.layout)
        return nullptr;
    // Kept, so the stored file is not read again for the following segments of this period and
    // discontinuity.
    const auto placed =
        layouts_.insert_or_assign(place.track, GroupLayout{place.period, place.discontinuity, *recorded.layout});
    return &placed.first->second.layout;
}

// Repeats fetch until the result passes as media, the tries run out or a stop is requested. An
// empty path is handed back at once, as waiting for an unpublished segment is the caller's matter.
Pipeline::FetchedSegment Pipeline::fetchMediaSegment(const std::string& url,
                                                     const std::function<FetchedSegment()>& fetch,
                                                     const std::string& initPath, const SegmentPlace& place,
                                                     int64_t durationMs)
{
    const int64_t maxTries = options_->getInt("max-tries");
    // A body that yielded no media is fetched again from the server, not
    // taken from the cache where it may have been kept.
    struct Refetching {
        // Held by reference so that the member is reset on every way out, including a throwing
        // fetch.
        bool& flag;
        ~Refetching() { flag = false; }
    } refetching{refetching_};
    for (int64_t attempt = 1;; ++attempt) {
        FetchedSegment fetched = fetch();
        if (fetched.path.empty())
            return fetched;
        std::optional<std::string> problem;
        if (isPageContentType(fetched.contentType)) {
            problem = "served as " + fetched.contentType;
        } else {
            const SegmentLayout* expected = expectedLayout(place);
            SegmentCheck check = checkSegmentMedia(fetched.path, initPath, place.type, durationMs > 0,
                                                   &control_->stop, expected, fetched.body);
            problem = std::move(check.problem);
            // The first good segment sets the layout; later ones are compared with it and do not
            // replace it.
            if (!problem && !expected && check.layout)
                layouts_.insert_or_assign(place.track,
                                          GroupLayout{place.period, place.discontinuity, std::move(*check.layout)});
        }
        if (!problem)
            return fetched;
        // Tested before the tries are counted, so a stop during the check is reported as an
        // interruption and not as bad media.
        if (control_->stop.load())
            throw std::runtime_error("Media transfer interrupted");
        // A limit below 1 means no limit. With 3, the third bad body throws, after two waits.
        if (maxTries >= 1 && attempt >= maxTries)
            throw std::runtime_error(fmt::format("Media segment {} yielded no media: {}", redactUri(url), *problem));
        // At least one second, so a retry-wait of 0 does not hammer the server.
        const int64_t wait = std::max<int64_t>(options_->getInt("retry-wait"), 1);
        log::debug("media: segment {} yielded no media ({}); fetching it again in {} s", redactUri(url), *problem,
                   wait);
        std::unique_lock lock(control_->mutex);
        transport_.waitForRetry(lock, wait);
        refetching_ = true;
    }
}

// Returns whether anything was committed in this pass and whether the run has ended.
std::pair<bool, bool> Pipeline::schedulingCycle()
{
    // With no group selected nothing counts as done; otherwise an empty selection would end the
    // period at once.
    bool allDone = !selectedGroups_.empty();
    bool committed = false;
    // Iterates over a copy, so a change of the selection while a group is processed cannot
    // invalidate the loop.
    for (const int32_t g : std::vector<int32_t>(selectedGroups_)) {
        const int32_t result = processGroup(g);
        allDone = allDone && result == 0;
        committed = committed || result == 2;
    }
    if (committed) {
        journal_.publishProgress(live_);
        journal_.flush(false);
    }

    // Seconds against recorded milliseconds: 90 is reached at 90000. It is tested after the
    // commits, so the recording can run over by part of a segment.
    if (const int64_t recordTime = options_->getInt("media-record-time"); recordTime > 0) {
        const MediaRow row = rowSnapshot();
        if (row.live && row.completedDuration >= recordTime * 1000)
            control_->requestFinish();
    }

    if (allDone) {
        const bool lastPeriod = dash_->inLastPeriod();
        // A dynamic manifest whose groups all ran out without a requested finish has stopped
        // updating. This throws if nothing was recorded, and ended_ then stays unset.
        if (lastPeriod && dash_->isDynamicMpd() && !control_->finish.load())
            endStoppedSource();
        if (lastPeriod)
            ended_ = true;
        else
            dash_->requestPeriodSwitch();
    }
    return {committed, ended_};
}

void Pipeline::endStoppedSource()
{
    // What was recorded is the recording: a recorder keeps it, as it would
    // have had the source sent its end tag. Nothing recorded is a failure.
    const MediaRow row = rowSnapshot();
    if (row.completedDuration <= 0)
        throw std::runtime_error("Live source stopped updating without signaling the end of the recording");
    log::warn("{}: media: the live source stopped updating without an end tag; the recording ends with the "
              "{:.1f} s ({} bytes) recorded",
              gidText_, static_cast<double>(row.completedDuration) / 1000.0, row.downloadedLength);
}

// Sleeps until the client wants to be called again, or less if a stop or finish arrives.
void Pipeline::waitForNextCycle()
{
    std::chrono::milliseconds wait(std::max<int32_t>(dash_->getMinWaitMs(), 10));
    // Rows waiting for their group are written at the next cycle's start:
    // a live source's next segment may be seconds away.
    if (journal_.pending())
        wait = std::min<std::chrono::milliseconds>(wait, kKeepInterval);
    const auto deadline = std::chrono::steady_clock::now() + wait;
    std::unique_lock lock(control_->mutex);
    // The predicate is tested before sleeping, so a request made earlier returns at once, and a
    // spurious wakeup goes on waiting for the same deadline.
    control_->wakeup.wait_until(lock, deadline,
                                [this] { return control_->stop.load() != 0 || control_->finish.load() != 0; });
}

// Applies to live DASH with stored segments; a finish already requested needs no new position.
void Pipeline::restoreLivePosition()
{
    if (control_->finish.load() || !live_ || dash_->isM3u8() || journal_.lastSegments.empty())
        return;
    std::optional<int64_t> ends[2];  // audio, video
    const char* types[2] = {"audio", "video"};
    for (const auto& [key, segment] : journal_.lastSegments) {
        for (int i = 0; i < 2; ++i) {
            // A muxed segment counts for both audio and video.
            if (segment.type != types[i] && segment.type != "muxed")
                continue;
            // Segment times are relative to their period, whose start is the first part of the
            // key: 40000 + 18000 + 2000 ends at 60000 ms.
            const int64_t end = key.first + segment.start + segment.duration;
            ends[i] = std::max(ends[i].value_or(0), end);
        }
    }
    if (!ends[0] && !ends[1])
        return;  // only subtitles were recorded
    // With both recorded the earlier end is taken, so the track that is behind gets no hole: audio
    // to 61000 and video to 60000 restart at 60000.
    const int64_t position = std::min(ends[0].value_or(*ends[1]), ends[1].value_or(*ends[0]));
    if (dash_->restartDynamicAt(position).failed())
        throw std::runtime_error("Live media left the server's retention window; the recording has a gap");
}

}  // namespace tulvo::media
