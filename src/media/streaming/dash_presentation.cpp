/*
 * Plays one period of a parsed MPD as a set of groups, one for each adaptation set, and hands out
 * their segments in order. open() picks the period and builds the groups. prepare() lists a
 * group's segments and sets its first position; from then on next() yields the entry at that
 * position and advance() moves it on. refresh() reloads a due manifest, lists live groups again
 * and moves those that fell behind the time-shift buffer. A position is kept as nextNumber and
 * nextTime, not as a list index, so it outlives a new listing. A live list may begin late in the
 * period, and shiftUs and shiftUnits hold that offset for converting its times.
 */
#include "media/streaming/dash_presentation.h"

#include <algorithm>

#include "core/log.h"

namespace tulvo::media::streaming {

namespace {

// Segments are in time order: the last one starting at or before us.
int64_t indexAt(const DashSegmentList& list, int64_t us)
{
    int64_t low = 0;
    int64_t high = list.size() - 1;
    // Stays 0 when nothing starts at or before us, and also for an empty list, so callers check
    // the size before using the result. With starts of 0, 4 and 8 s, a time of 5 s gives index 1.
    int64_t found = 0;
    while (low <= high) {
        const int64_t mid = low + (high - low) / 2;
        if (list.startMicros(list.at(mid)) <= us) {
            found = mid;
            low = mid + 1;
        } else {
            high = mid - 1;
        }
    }
    return found;
}

// Multiplies before dividing so that segments shorter than a second keep their length: 1001 units
// at a timescale of 30000 give 33,366 microseconds. The result counts from the list's own origin,
// which for a shifted live list is shiftUs after the period start.
int64_t endMicros(const DashSegmentList& list, const DashSegment& segment)
{
    return list.startMicros(segment) + segment.duration * kSecondUs / list.timescale();
}

// Values the manifest did not give pass through as they are, so 0 still means not given.
QualityInfo representationQuality(const DashRepresentation& rep)
{
    QualityInfo info;
    info.bandwidth = rep.bandwidth;
    info.id = rep.id;
    info.mimeType = rep.mimeType;
    info.codecs = rep.codecs;
    info.width = rep.width;
    info.height = rep.height;
    info.frameRateNumerator = rep.frameRateNumerator;
    info.frameRateDenominator = rep.frameRateDenominator;
    info.sampleRate = rep.audioSamplingRate;
    info.channels = rep.channels;
    return info;
}

}  // namespace

// A FormatError from parsing or from the period check leaves this method as an exception, whereas
// reloadManifest catches the parser's and goes on with the manifest it holds.
Status DashPresentation::open(const Fetched& fetched)
{
    mpd_ = parseMpd(fetched.body, fetched.url);
    // The raw text is kept so that a reload can tell an unchanged manifest by comparing bytes.
    mpdText_ = fetched.body;
    // Other methods index periods by period_ and call front() and back() without a check, so a
    // held manifest must have at least one period.
    if (mpd_->periods.empty())
        throw FormatError("DASH manifest has no period");
    dynamic_ = mpd_->dynamic;
    reload_.changed(Clock::now(), updatePeriod());
    period_ = 0;
    if (dynamic_) {
        // A live presentation starts in the period holding the live edge.
        const int64_t edge = nowUtcUs() - availabilityStart();
        // The last period that has started wins: with starts of 0, 600 and 1200 s and an edge of
        // 700 s this gives period 1. Before the presentation begins no period matches and period 0
        // stays.
        for (size_t i = 0; i < mpd_->periods.size(); ++i)
            if (mpd_->periods[i].start <= edge)
                period_ = i;
    }
    buildGroups();
    return {};
}

// How often a live MPD is reloaded: its minimumUpdatePeriod, or without
// one the longest segment, never below a second.
int64_t DashPresentation::updatePeriod() const
{
    // The lower limit keeps a manifest that asks for an update period of 0 from being fetched in a
    // tight loop.
    if (mpd_->minimumUpdatePeriod)
        return std::max(*mpd_->minimumUpdatePeriod, kMinReloadUs);
    return 2 * kSecondUs;
}

// Throws away all group state, including positions and lists, so groups have to be prepared again
// afterwards. takeManifest updates the groups in place instead, to keep playback going.
void DashPresentation::buildGroups()
{
    groups_.clear();
    const DashPeriod& p = currentPeriod();
    for (size_t a = 0; a < p.adaptationSets.size(); ++a) {
        const DashAdaptationSet& set = p.adaptationSets[a];
        DashGroup group;
        group.adaptationSet = a;
        group.language = set.lang;
        group.asId = set.id.value_or(-1);
        group.protection = set.contentProtection;
        for (const DashRepresentation& rep : set.representations) {
            group.qualities.push_back(representationQuality(rep));
            // An unsupported representation is marked but stays in the list, because
            // representation() uses the quality index directly as the representation index.
            group.qualities.back().disabled = !link_.codecSupported(group.qualities.back());
            // Protection is gathered from the set and from each of its representations, so a
            // single protected representation makes segmentEntry mark the whole group's entries as
            // encrypted.
            for (const auto& descriptor : rep.contentProtection)
                group.protection.push_back(descriptor);
        }
        group.quality = defaultQuality(group.qualities, options_.initialSelection);
        groups_.push_back(std::move(group));
    }
}

// Does no range checks: the adaptation set and quality must exist in the current period. prepare
// checks this after a reload, and timeOffset first makes sure that there are qualities.
const DashRepresentation& DashPresentation::representation(const DashGroup& group) const
{
    return currentPeriod().adaptationSets[group.adaptationSet].representations[static_cast<size_t>(group.quality)];
}

// The representation's current segments; a representation addressed by its
// segment index has the index fetched once.
Status DashPresentation::listGroup(size_t index)
{
    DashGroup& group = groups_[index];
    const DashRepresentation& rep = representation(group);
    if (rep.segments.kind == DashSegmentInfo::Kind::Base && rep.segments.indexLast >= 0) {
        // The list itself serves as the cache. A reset in takeManifest or a rebuild of the groups
        // causes the index to be fetched again.
        if (group.segments)
            return {};
        Result<Fetched> fetched = link_.fetchRange(rep.baseUrl, static_cast<int32_t>(index), rep.segments.indexFirst,
                                                   rep.segments.indexLast);
        if (!fetched)
            return fetched.status();
        group.segments = listIndexedSegments(rep, fetched->body);
        return {};
    }
    // A full listing starts at the period's start, so a shift left from an earlier listLive would
    // displace its times.
    group.shiftUnits = group.shiftUs = 0;
    // A static presentation, a timeline or a known period duration bounds the list by itself.
    // Otherwise the number of segments depends on the clock.
    if (!dynamic_ || rep.segments.timeline || currentPeriod().duration)
        group.segments = listSegments(rep, currentPeriod());
    else
        listLive(group, rep);
    return {};
}

// Segments follow the clock: those that began before now are listed, from a
// little before the time-shift buffer on.
void DashPresentation::listLive(DashGroup& group, const DashRepresentation& rep)
{
    const DashPeriod& p = currentPeriod();
    const DashSegmentInfo& info = rep.segments;
    // Time since the period's start, held at 0 while the period has yet to begin.
    const int64_t edge = std::max<int64_t>(0, nowUtcUs() - availabilityStart() - p.start);
    int64_t skip = 0;
    if (info.kind == DashSegmentInfo::Kind::Template && info.duration > 0) {
        // At least 1, because a segment shorter than a microsecond would round to 0 and be divided
        // by below.
        const int64_t durationUs = std::max<int64_t>(1, info.duration * kSecondUs / info.timescale);
        // Two segments more than the buffer needs are kept as a margin. With 4 s segments, an edge
        // of 1000 s and a buffer of 60 s, 940 / 4 - 2 skips 233 segments. This keeps the list
        // short however long the period has been running.
        skip = std::max<int64_t>(0, (edge - mpd_->timeShiftBufferDepth.value_or(0)) / durationUs - 2);
    }
    if (skip == 0) {
        group.segments = listSegments(rep, p, edge);
        return;
    }
    // Works on a copy, so the manifest keeps the original numbering and the next listing computes
    // its skip afresh.
    DashRepresentation shifted = rep;
    group.shiftUnits = skip * info.duration;
    group.shiftUs = group.shiftUnits * kSecondUs / info.timescale;
    shifted.segments.startNumber += skip;
    // Raising the offset together with the start number keeps both $Number$ and $Time$ right for
    // the later start. In the example above, a start number of 1 becomes 234 and shiftUs is 932 s.
    shifted.segments.presentationTimeOffset += group.shiftUnits;
    // The end is counted from the shifted origin too: 1000 s less 932 s leaves 68 s, which is 17
    // segments of 4 s.
    group.segments = listSegments(shifted, p, edge - group.shiftUs);
}

// First and last index a live client may take now: published (ended before
// the edge) and still inside the time-shift buffer.
std::pair<int64_t, int64_t> DashPresentation::window(const DashSegmentList& list, int64_t edge) const
{
    if (!dynamic_)
        return {0, list.size() - 1};
    int64_t oldest = 0;
    int64_t newest = -1;
    const int64_t depth = mpd_->timeShiftBufferDepth.value_or(-1);
    // Walks back from the end, where the window lies. With 4 s segments, an edge of 100 s and a
    // depth of 20 s, index 24 ends at 100 s and is the newest; index 18 ends at 76 s and has
    // expired, so 19 is the oldest.
    for (int64_t i = list.size() - 1; i >= 0; --i) {
        const int64_t end = endMicros(list, list.at(i));
        if (newest < 0 && end <= edge)
            newest = i;
        if (depth >= 0 && end + depth < edge) {
            oldest = i + 1;
            break;
        }
        if (list.size() - i > 4096 && newest >= 0 && depth < 0)
            break;  // without a buffer depth everything listed stays; no need to walk it all
    }
    return {oldest, newest};
}

Status DashPresentation::prepare(size_t index)
{
    // A live presentation waiting for its start is read again as it asks:
    // its start or its segments may change meanwhile.
    if (const TimePoint now = Clock::now(); dynamic_ && reload_.due(now)) {
        if (Status reloaded = reloadManifest(now); !reloaded.ok())
            return reloaded;
        // The reloaded period may no longer offer the group's representation.
        const DashGroup& held = groups_[index];
        const auto& sets = currentPeriod().adaptationSets;
        if (held.adaptationSet >= sets.size() ||
            static_cast<size_t>(held.quality) >= sets[held.adaptationSet].representations.size())
            return ClientCode::NotReady;
    }
    DashGroup& group = groups_[index];
    if (Status listed = listGroup(index); !listed.ok())
        return listed;
    const DashSegmentList& list = *group.segments;
    // An empty live list may fill later, so the caller is told to try again, while a static one
    // has nothing more to come.
    if (list.size() == 0) {
        if (dynamic_)
            return ClientCode::NotReady;
        group.playEnded();
        return {};
    }
    const Result<int64_t> start = startIndex(index, list);
    if (!start)
        return start.status();
    // Reached when the whole listed window has expired and the oldest index lies past the end.
    if (*start >= list.size()) {
        if (dynamic_)
            return ClientCode::NotReady;
        group.playEnded();
        return {};
    }
    const DashSegment segment = list.at(*start);
    // Both number and time are recorded, because nextIndex finds the place by time in a timeline
    // and by number otherwise.
    group.nextNumber = segment.number;
    group.nextTime = segment.time;
    group.startPlaying(segmentEntry(group, segment));
    return {};
}

// The index a group starts at in its list: where it was asked to start, or
// where a live one joins the window.
Result<int64_t> DashPresentation::startIndex(size_t index, const DashSegmentList& list)
{
    const DashGroup& group = groups_[index];
    const int64_t edge = dynamic_ ? nowUtcUs() - availabilityStart() - currentPeriod().start : 0;
    const auto [oldest, newest] = window(list, edge - group.shiftUs);
    if (group.start.timeUs) {
        // The requested time counts from the period's start and has to be moved to the list's
        // origin before the search.
        const int64_t wanted = *group.start.timeUs - group.shiftUs;
        const int64_t at = wanted < 0 ? -1 : indexAt(list, wanted);
        if (!dynamic_ || at >= oldest)
            return at;
        // Only a resumed start reports a loss: one that belongs at index 3 when the oldest is 7
        // reports 4 segments.
        if (group.start.resume)
            link_.reportLost(index, oldest - at);
        return oldest;
    }
    if (!dynamic_)
        return 0;
    // After switchPeriod playback carries on from the previous period, so it takes the oldest
    // segment held rather than jumping towards the live edge.
    if (periodContinues_)
        return oldest;
    // No listed segment is both complete and still in the buffer, and liveStartIndex needs valid
    // indexes for both ends.
    if (newest < oldest)
        return ClientCode::NotReady;
    return liveStartIndex(list, oldest, newest);
}

// A little behind the newest segment, or further back into the window as
// the initial time-shift asks.
int64_t DashPresentation::liveStartIndex(const DashSegmentList& list, int64_t oldest, int64_t newest) const
{
    const DashSegment last = list.at(newest);
    const int64_t newestStart = list.startMicros(last);
    const int64_t duration = last.duration * kSecondUs / list.timescale();
    const int64_t oldestStart = list.startMicros(list.at(oldest));
    const int64_t live = std::max(oldestStart, newestStart - (kLiveEdgeDistance - 1) * duration);
    const int64_t shift = std::clamp(options_.initialTimeShiftPercent, 0, 100);
    // The shift moves the start from the live point (0) to the oldest segment (100). With the
    // oldest at 0 s, the live point at 80 s and a shift of 25, the target is 80 * 75 / 100 = 60 s.
    return std::max(oldest, indexAt(list, oldestStart + (live - oldestStart) * (100 - shift) / 100));
}

// Index of the group's next segment in its current list (may be size()).
int64_t DashPresentation::nextIndex(const DashGroup& group) const
{
    const DashSegmentList& list = *group.segments;
    if (list.size() == 0)
        return 0;
    // Finds the first segment at or after nextTime, so a gap in the timeline is stepped over: with
    // times 0, 100 and 250 and a nextTime of 200 this gives index 2.
    if (representation(group).segments.timeline && group.nextTime) {
        int64_t low = 0;
        int64_t high = list.size();
        while (low < high) {
            const int64_t mid = low + (high - low) / 2;
            if (list.at(mid).time < *group.nextTime)
                low = mid + 1;
            else
                high = mid;
        }
        return low;
    }
    // With a list starting at number 234, a next number of 240 gives index 6. A number that has
    // already dropped off the front gives 0, so skipLost compares the numbers themselves to notice
    // a loss.
    return std::clamp<int64_t>(group.nextNumber - list.at(0).number, 0, list.size());
}

// When a live segment is complete on the server, by the wall clock.
int64_t DashPresentation::availableAtUtc(const DashGroup& group, const DashSegment& segment) const
{
    // endMicros counts from the list's origin, so shiftUs is added back to reach the period's
    // start. The group must have a list.
    return availabilityStart() + currentPeriod().start + group.shiftUs + endMicros(*group.segments, segment);
}

Entry DashPresentation::segmentEntry(const DashGroup& group, const DashSegment& segment) const
{
    const DashSegmentList& list = *group.segments;
    Entry entry;
    entry.number = segment.number;
    // The time from the period's start in timescale units. A shifted list's offset includes
    // shiftUnits, which is added back: time 8000 with offset 6000, of which 5000 is shift, gives
    // 7000.
    entry.time = segment.time - list.presentationTimeOffset() + group.shiftUnits;
    entry.timescale = list.timescale();
    entry.durationMs = segment.duration * 1000 / list.timescale();
    entry.url = segment.url;
    entry.first = segment.first;
    entry.last = segment.last;
    if (const auto init = initializationSegment(representation(group))) {
        entry.hasInit = true;
        entry.initUrl = init->url;
        entry.initFirst = init->first;
        entry.initLast = init->last;
    }
    if (!group.protection.empty())
        entry.crypto = CryptoType::SampleEncryption;
    return entry;
}

// The reload comes first because it can change the period, the availability start and even whether
// the presentation is live, all of which are read after it.
Status DashPresentation::refresh()
{
    const TimePoint now = Clock::now();
    if (reload_.due(now))
        if (Status reloaded = reloadManifest(now); !reloaded.ok())
            return reloaded;
    if (!dynamic_)
        return {};
    const int64_t edge = nowUtcUs() - availabilityStart() - currentPeriod().start;
    for (size_t i = 0; i < groups_.size(); ++i) {
        const DashGroup& group = groups_[i];
        if (!group.selected || !group.playing || group.pendingInit || !group.segments)
            continue;
        if (Status listed = listGroup(i); !listed.ok())
            return listed;
        // skipLost takes the last index as its upper limit, so it needs at least one segment.
        if (group.segments->size() > 0)
            skipLost(i, edge);
    }
    return {};
}

// A playing group whose next segment left the window goes on at the oldest
// one it holds, and the owner is told how many were lost.
void DashPresentation::skipLost(size_t index, int64_t edge)
{
    DashGroup& group = groups_[index];
    const DashSegmentList& list = *group.segments;
    // window may return size() when everything has expired; the limit then falls back to the last
    // segment, keeping at() in range.
    const int64_t oldest = std::min(window(list, edge - group.shiftUs).first, list.size() - 1);
    const DashSegment first = list.at(oldest);
    const bool byTime = representation(group).segments.timeline && group.nextTime;
    const bool behind = byTime ? *group.nextTime < first.time : group.nextNumber < first.number;
    if (!behind)
        return;
    // In a timeline the position is judged by time, and the numbers may show no difference, so at
    // least one is reported. Going from number 240 to 243 reports 3.
    const int64_t lost = std::max<int64_t>(1, first.number - group.nextNumber);
    group.nextNumber = first.number;
    group.nextTime = first.time;
    group.retryAfterReload = -1;
    link_.reportLost(index, lost);
}

// Returns success in the cases where the old manifest stays in use and only the next attempt is
// scheduled. An error status means that the reload could not simply be retried later.
Status DashPresentation::reloadManifest(TimePoint now)
{
    Result<Fetched> fetched = link_.fetchManifest(manifestUrl_, -1);
    if (!fetched) {
        if (!reloadCutShort(fetched.status()))
            return fetched.status();
        log::debug("media: reload of {} failed: {}", manifestUrl_, errorToString(fetched.code()));
        reload_.retryIn(now, updatePeriod());
        return {};
    }
    reload_.answered();
    // An unchanged manifest needs no parsing, and the groups keep their lists and positions.
    if (fetched->body == mpdText_) {
        reload_.retryIn(now, updatePeriod());
        return {};
    }
    // Parsed into a local value first, so a document that fails leaves the held manifest whole.
    std::optional<DashManifest> next;
    try {
        next = parseMpd(fetched->body, fetched->url);
    } catch (const FormatError& error) {
        // A document over the size limit is refused with an error, while other malformed ones are
        // ignored until the next attempt.
        if (fetched->body.size() > kMaxManifestBytes)
            return refuse(manifestUrl_, error);
        log::debug("media: ignoring unusable reload of {}: {}", manifestUrl_, error.what());
        reload_.retryIn(now, updatePeriod());
        return {};
    }
    if (next->periods.empty()) {
        reload_.retryIn(now, updatePeriod());
        return {};
    }
    return takeManifest(std::move(*next), std::move(fetched->body), now);
}

// A changed MPD replaces the one held. The groups keep their places: the
// same period (by id, else start) and the same representation.
Status DashPresentation::takeManifest(DashManifest next, std::string text, TimePoint now)
{
    // Refers into the held manifest, so it must not be used after mpd_ is replaced below.
    const DashPeriod& current = currentPeriod();
    // The fallback when no period matches is the old position, cut to the last period: index 3
    // with two periods left becomes 1. The new manifest must have a period, which reloadManifest
    // has checked.
    size_t found = std::min(period_, next.periods.size() - 1);
    for (size_t i = 0; i < next.periods.size(); ++i)
        if (next.periods[i].id == current.id && next.periods[i].start == current.start)
            found = i;
    // The ids have to be read while the old manifest is still held, since the groups store only
    // indexes into it.
    std::vector<std::string> repIds;
    for (const DashGroup& group : groups_)
        repIds.push_back(representation(group).id);
    mpd_ = std::move(next);
    mpdText_ = std::move(text);
    period_ = found;
    dynamic_ = mpd_->dynamic;
    reload_.changed(now, updatePeriod());
    const DashPeriod& p = currentPeriod();
    for (size_t i = 0; i < groups_.size(); ++i) {
        DashGroup& group = groups_[i];
        if (group.adaptationSet >= p.adaptationSets.size()) {
            // Without a list, next() reports BufferTooSmall for a live presentation and
            // EndOfStream for a static one.
            group.segments.reset();
            continue;
        }
        const auto& reps = p.adaptationSets[group.adaptationSet].representations;
        const auto it = std::find_if(reps.begin(), reps.end(),
                                     [&](const DashRepresentation& r) { return r.id == repIds[i]; });
        if (it == reps.end()) {
            group.segments.reset();
            continue;
        }
        // The representation may have moved within its set, so its index is taken anew from where
        // the id was found.
        group.quality = static_cast<int32_t>(it - reps.begin());
        if (group.playing && group.selected)
            if (Status listed = listGroup(i); !listed.ok())
                return listed;
    }
    return {};
}

// Gives the entry at the group's position without moving it; advance() does that once the entry
// has been taken.
Result<Entry> DashPresentation::next(size_t index)
{
    const DashGroup& group = groups_[index];
    if (!group.segments)
        return dynamic_ ? ClientCode::BufferTooSmall : ClientCode::EndOfStream;
    // A timeline grows only through a reload, but segments computed from a duration appear as time
    // passes.
    if (dynamic_ && !representation(group).segments.timeline)
        listGroup(index);  // the clock moved on: segments since the last listing
    const DashSegmentList& list = *group.segments;
    const int64_t i = nextIndex(group);
    if (i >= list.size()) {
        // A period followed by another one has ended for good.
        if (!dynamic_ || period_ + 1 < mpd_->periods.size())
            return ClientCode::EndOfStream;
        // A live presentation has no marked end, so one whose manifest has stopped changing for
        // long enough counts as finished.
        if (reload_.stale(updatePeriod(), options_.stoppedAfterPeriods, options_.stoppedAfterUs))
            return ClientCode::EndOfStream;
        return ClientCode::BufferTooSmall;
    }
    const DashSegment segment = list.at(i);
    // The list holds segments that have begun, and the last of them may still be in production.
    // nextWake gives the time at which it is complete.
    if (dynamic_ && availableAtUtc(group, segment) > nowUtcUs())
        return ClientCode::NotReady;
    return segmentEntry(group, segment);
}

void DashPresentation::advance(size_t index)
{
    DashGroup& group = groups_[index];
    if (!group.segments)
        return;
    const DashSegmentList& list = *group.segments;
    const int64_t i = nextIndex(group);
    if (i < list.size()) {
        const DashSegment segment = list.at(i);
        // Counts on from the segment actually found, not from the old nextNumber, so a position
        // that landed on a later segment continues after that one.
        group.nextNumber = segment.number + 1;
        group.nextTime = segment.time + segment.duration;
    } else {
        ++group.nextNumber;
    }
}

// Takes a time from the period's start and moves to the segment containing it. A time before the
// list's origin goes to the first listed segment.
Status DashPresentation::seek(size_t index, int64_t us)
{
    DashGroup& group = groups_[index];
    if (!group.segments || group.segments->size() == 0)
        return ClientCode::NotReady;
    const DashSegment segment = group.segments->at(indexAt(*group.segments, std::max<int64_t>(0, us - group.shiftUs)));
    group.nextNumber = segment.number;
    group.nextTime = segment.time;
    return {};
}

// Gives the start of the current period by the wall clock while it still lies ahead, and nothing
// once it has passed or for a static presentation.
std::optional<int64_t> DashPresentation::liveStartUtcUs() const
{
    if (!dynamic_)
        return std::nullopt;
    const int64_t start = availabilityStart() + currentPeriod().start;
    if (start <= nowUtcUs())
        return std::nullopt;
    return start;
}

// The earlier of the next manifest reload and the completion of a playing group's next segment.
// Completion is known in UTC, so the remaining wait is worked out there and added to now.
TimePoint DashPresentation::nextWake(TimePoint now) const
{
    TimePoint soonest = reload_.next();
    const int64_t utc = nowUtcUs();
    for (const DashGroup& group : groups_) {
        if (!group.selected || !group.playing || !group.segments)
            continue;
        const int64_t i = nextIndex(group);
        if (i >= group.segments->size())
            continue;
        const int64_t end = availableAtUtc(group, group.segments->at(i));
        if (end > utc)
            soonest = std::min(soonest, now + std::chrono::microseconds(end - utc));
    }
    return soonest;
}

// In seconds. Without a stated total, the last period's end is used, and an unknown duration
// counts as 0: a last period starting at 1200 s then gives 1200.
double DashPresentation::duration() const
{
    if (mpd_->mediaPresentationDuration)
        return static_cast<double>(*mpd_->mediaPresentationDuration) / kSecondUs;
    const DashPeriod& last = mpd_->periods.back();
    return static_cast<double>(last.start + last.duration.value_or(0)) / kSecondUs;
}

// Does nothing in the last period. The new groups have no lists yet and need prepare, where
// periodContinues_ makes a live group without a requested start begin at the oldest segment.
void DashPresentation::switchPeriod()
{
    if (period_ + 1 >= mpd_->periods.size())
        return;
    ++period_;
    periodContinues_ = true;
    buildGroups();
}

TimeOffset DashPresentation::timeOffset(size_t index) const
{
    const DashGroup& group = groups_[index];
    // representation() would index into an empty vector for a set without representations.
    if (group.qualities.empty())
        return {};
    if (group.segments)
        return {group.segments->presentationTimeOffset(), group.segments->timescale()};
    const DashSegmentInfo& info = representation(group).segments;
    return {info.presentationTimeOffset, info.timescale};
}

// The last period starting at or before the time. There is no check against that period's end, so
// a time past the end of the presentation still gives the last period.
std::optional<size_t> DashPresentation::periodHolding(int64_t us) const
{
    if (us < mpd_->periods.front().start)
        return std::nullopt;
    size_t found = 0;
    for (size_t i = 0; i < mpd_->periods.size(); ++i)
        if (mpd_->periods[i].start <= us)
            found = i;
    return found;
}

// The time counts from the start of the presentation, and each group stores it relative to the
// period: 700 s in a period starting at 600 s becomes 100 s. The groups must be built first, as
// building them discards any start set earlier.
void DashPresentation::restartIn(size_t period, int64_t us)
{
    period_ = period;
    buildGroups();
    periodContinues_ = false;
    for (DashGroup& group : groups_) {
        group.start.timeUs = us - currentPeriod().start;
        group.start.resume = true;
    }
}

// Unlike in restartIn, the time here already counts from the period's start. It is read only when
// the group is prepared, so a group that is already playing is refused.
Status DashPresentation::startAt(size_t index, int64_t us)
{
    DashGroup& group = groups_[index];
    if (group.playing || us < 0)
        return ClientCode::BadParam;
    group.start.timeUs = us;
    group.start.resume = true;
    return {};
}

}  // namespace tulvo::media::streaming
