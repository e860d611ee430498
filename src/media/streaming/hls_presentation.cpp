/*
 * Plays HLS as groups of segments: opening fills groups_ from a master or media playlist, prepare
 * gives a group its playlist and first entry, and refresh reloads the live ones that play. Loads
 * and reloads alike end in takePlaylist, which installs the new playlist and keeps times and
 * numbers continuous through timeBase and the two shifts. A group's place is nextSequence, a
 * sequence number rather than an index, so it stays valid across reloads; a negative value means
 * no place yet. next only looks the segment up and advance moves on, so reading an entry does not
 * consume it.
 */
#include "media/streaming/hls_presentation.h"

#include <algorithm>

#include "core/log.h"
#include "core/uri.h"

namespace tulvo::media::streaming {

namespace {

// The segment holding this time (microseconds since the playlist's first
// segment); the first one for a time before it.
const HlsSegment& segmentAt(const HlsMediaPlaylist& playlist, int64_t us)
{
    // The list must not be empty; both callers check that first. A time past the end gives the
    // last segment: with starts at 0, 6 and 12 s, 7 s gives the second and 40 s the third.
    const HlsSegment* chosen = &playlist.segments.front();
    for (const HlsSegment& segment : playlist.segments)
        if (segment.start <= us)
            chosen = &segment;
    return *chosen;
}

const HlsSegment* findSegment(const HlsMediaPlaylist& playlist, int64_t sequence)
{
    // A binary search, so the segments must be in ascending sequence order. It stops at the first
    // number not below the one sought, which may be a later one, hence the equality test. The
    // pointer returned is into the playlist and lasts only as long as that does.
    const auto it = std::lower_bound(playlist.segments.begin(), playlist.segments.end(), sequence,
                                     [](const HlsSegment& s, int64_t n) { return s.sequence < n; });
    return it != playlist.segments.end() && it->sequence == sequence ? &*it : nullptr;
}

void addKey(Entry& entry, const HlsMediaPlaylist& playlist, const HlsSegment& segment)
{
    // The caller must have ruled out a negative key, since it is an index here.
    const HlsKey& key = playlist.keys[static_cast<size_t>(segment.key)];
    if (key.method == HlsKeyMethod::Aes128)
        entry.crypto = CryptoType::Aes128;
    else if (key.method == HlsKeyMethod::SampleAes)
        entry.crypto = CryptoType::SampleEncryption;
    else
        return;
    // Reached only for the two methods mapped above; with any other the entry keeps its default
    // crypto, key URI and IV.
    entry.keyUri = key.uri;
    entry.iv = playlist.segmentIv(segment);
}

Entry segmentEntry(const HlsGroup& group, const HlsMediaPlaylist& playlist, const HlsSegment& segment)
{
    Entry entry;
    entry.number = segment.sequence;
    // Starts count from the playlist's own first segment, so timeBase puts them on the group's
    // line: base 12 s and start 6 s give 18,000,000 microseconds.
    entry.time = group.timeBase + segment.start;
    entry.timescale = kSecondUs;
    // Microseconds to whole milliseconds, the rest dropped: 6,006,400 becomes 6006.
    entry.durationMs = segment.duration / 1000;
    entry.url = segment.uri;
    entry.first = segment.first;
    entry.last = segment.last;
    entry.discontinuity = static_cast<int32_t>(segment.discontinuitySequence);
    // A negative index means the segment has no map; cast to size_t it would become a huge index.
    if (segment.map >= 0) {
        const HlsMap& map = playlist.maps[static_cast<size_t>(segment.map)];
        entry.hasInit = true;
        entry.initUrl = map.uri;
        entry.initFirst = map.first;
        entry.initLast = map.last;
    }
    if (segment.key >= 0)
        addKey(entry, playlist, segment);
    return entry;
}

// Keeps a live playlist's segment times continuous: a segment both lists
// share keeps its time; without one the new list follows the old one.
int64_t continuedTimeBase(const HlsGroup& group, const HlsMediaPlaylist& next)
{
    const HlsMediaPlaylist& old = *group.playlist;
    // The base grows by what left the window. If segment 12 started at 12 s on base 0 and is now
    // listed first at 0, the new base is 12 s and the segment keeps its time. Both lists must
    // already carry shifted numbers, or a match would pair different media.
    for (const HlsSegment& segment : next.segments)
        if (const HlsSegment* shared = findSegment(old, segment.sequence))
            return group.timeBase + shared->start - segment.start;
    int64_t end = group.timeBase + old.totalDuration();
    // Segments missed between the lists count as one target duration each: an old list ending at
    // 20 and a new one starting at 23 miss two, which at 6 s adds 12 s. The max keeps overlapping
    // numbers from moving time back.
    if (!old.segments.empty() && !next.segments.empty())
        end += std::max<int64_t>(0, next.segments.front().sequence - old.segments.back().sequence - 1) *
               old.targetDuration * kSecondUs;
    return end - (next.segments.empty() ? 0 : next.segments.front().start);
}

// A body the transport delivered is whole, whatever its last line ends
// with: a reload is only incomplete when it lists nothing while the source
// goes on, or ends before the playlist held.
bool incompleteReload(const HlsGroup& group, const HlsMediaPlaylist& parsed)
{
    // An empty list counts as ending just before its mediaSequence, so one that only closes the
    // playlist can still be compared with the list held.
    const auto lastOf = [](const HlsMediaPlaylist& p) {
        return p.segments.empty() ? p.mediaSequence - 1 : p.segments.back().sequence;
    };
    // Equal last numbers pass, so a reload that adds nothing but the end mark is accepted.
    return (parsed.segments.empty() && !parsed.endList) ||
           (group.playlist && lastOf(parsed) < lastOf(*group.playlist));
}

// A reload whose numbers went back and that lists none of the segments
// held under their numbers is the source counting from the start again (a
// restarted encoder or server), not an older copy of the playlist.
bool restartedCount(const HlsMediaPlaylist& held, const HlsMediaPlaylist& next)
{
    if (held.segments.empty() || next.segments.empty() ||
        next.segments.back().sequence >= held.segments.back().sequence)
        return false;
    // The number alone proves nothing, as a restarted source can reuse it for other media. The
    // first byte is compared too, because segments may be ranges of one URI. A single match makes
    // the reload an older copy.
    return std::none_of(next.segments.begin(), next.segments.end(), [&](const HlsSegment& segment) {
        const HlsSegment* same = findSegment(held, segment.sequence);
        return same != nullptr && same->uri == segment.uri && same->first == segment.first;
    });
}

int64_t targetDurationUs(const HlsGroup& group)
{
    // Without a playlist there is no target duration, so one second serves as the period.
    return group.playlist ? group.playlist->targetDuration * kSecondUs : kSecondUs;
}

QualityInfo variantQuality(const HlsVariant& variant, size_t index)
{
    QualityInfo info;
    info.bandwidth = variant.bandwidth;
    info.id = std::to_string(index);
    info.mimeType = "video/mp2t";
    info.codecs = variant.codecs;
    info.width = variant.width;
    info.height = variant.height;
    if (variant.frameRate > 0) {
        // The rate becomes a fraction over 1000, rounded to the nearest: 29.97 gives 29970/1000.
        info.frameRateNumerator = static_cast<int64_t>(variant.frameRate * 1000 + 0.5);
        info.frameRateDenominator = 1000;
    }
    info.playlistUrl = variant.uri;
    return info;
}

}  // namespace

Status HlsPresentation::open(const Fetched& fetched)
{
    if (isHlsMasterPlaylist(fetched.body))
        return openMaster(fetched);
    HlsGroup group;
    QualityInfo info;
    info.mimeType = "video/mp2t";
    info.playlistUrl = fetched.url;
    group.qualities.push_back(info);
    group.playlistUrl = fetched.url;
    groups_.push_back(std::move(group));
    // The body is already here, so it is taken without another fetch. Passing true for first makes
    // an unreadable playlist an error instead of something to retry.
    if (Status taken = takePlaylist(groups_[0], fetched.body, fetched.url, Clock::now(), true); !taken.ok())
        return taken;
    // A first load either fails or leaves a playlist held, so the pointer can be read here.
    dynamic_ = !groups_[0].playlist->endList;
    return {};
}

Status HlsPresentation::openMaster(const Fetched& fetched)
{
    // Kept as a member because renditionCodecs looks through the variants again.
    master_ = parseHlsMaster(fetched.body, fetched.url);
    if (master_->variants.empty())
        throw FormatError("HLS master playlist names no variant");
    HlsGroup variants;
    for (const HlsVariant& variant : master_->variants)
        variants.qualities.push_back(variantQuality(variant, variants.qualities.size()));
    // The variants go in first, so they are group 0, which the probe below relies on.
    groups_.push_back(std::move(variants));
    for (const HlsRendition& rendition : master_->renditions) {
        // In HLS a rendition without a URI is carried inside the variant streams, so it gets no
        // group.
        if (rendition.uri.empty())
            continue;
        HlsGroup group;
        group.language = rendition.language;
        QualityInfo info;
        info.id = rendition.name;
        info.playlistUrl = rendition.uri;
        info.channels = rendition.channels;
        if (rendition.type == HlsRendition::Type::Audio) {
            info.mimeType = "audio/mp2t";
            info.codecs = renditionCodecs(rendition.groupId, StreamType::Audio);
        } else {
            info.mimeType = "text/vtt";
        }
        group.qualities.push_back(std::move(info));
        groups_.push_back(std::move(group));
    }
    // Whether the presentation is live is told by its media playlists: the
    // default variant's answers for all.
    HlsGroup& probe = groups_[0];
    probe.quality = defaultQuality(probe.qualities, options_.initialSelection);
    if (Status loaded = loadPlaylist(0, chosenPlaylist(probe)); !loaded.ok())
        return loaded;
    dynamic_ = !probe.playlist->endList;
    return {};
}

// The codecs of the referring variants' CODECS that are of this type,
// without repeats.
std::string HlsPresentation::renditionCodecs(const std::string& groupId, StreamType type) const
{
    std::vector<std::string> items;
    for (const HlsVariant& variant : master_->variants) {
        if (variant.audioGroup != groupId)
            continue;
        size_t begin = 0;
        // Splits at commas: "avc1.4d401f, mp4a.40.2" gives two items, the second losing its
        // leading space and being judged by the name mp4a. The last item sets begin past the size,
        // which ends the loop.
        while (begin <= variant.codecs.size()) {
            size_t end = variant.codecs.find(',', begin);
            if (end == std::string::npos)
                end = variant.codecs.size();
            std::string item = variant.codecs.substr(begin, end - begin);
            // An item of blanks is handled too: find_first_not_of gives npos, so everything is
            // erased, and on the next line npos + 1 wraps to 0.
            item.erase(0, item.find_first_not_of(" \t"));
            item.erase(item.find_last_not_of(" \t") + 1);
            const std::string name = item.substr(0, item.find('.'));
            if (!item.empty() && codecStreamType(name) == type &&
                std::find(items.begin(), items.end(), item) == items.end())
                items.push_back(item);
            begin = end + 1;
        }
    }
    std::string text;
    for (const auto& item : items)
        text += (text.empty() ? "" : ",") + item;
    return text;
}

const std::string& HlsPresentation::chosenPlaylist(const HlsGroup& group) const
{
    return group.qualities[static_cast<size_t>(group.quality)].playlistUrl;
}

Status HlsPresentation::loadPlaylist(size_t index, const std::string& url)
{
    HlsGroup& group = groups_[index];
    Result<Fetched> fetched = link_.fetchManifest(url, static_cast<int32_t>(index));
    if (!fetched)
        return fetched.status();
    // Changed only once the fetch has succeeded, so a failed one leaves the held playlist in
    // place. The base and shifts belong to the old list's numbering and must be cleared before the
    // new one is taken.
    group.playlistUrl = url;
    group.playlist.reset();
    group.timeBase = 0;
    group.sequenceShift = 0;
    group.discontinuityShift = 0;
    return takePlaylist(group, fetched->body, fetched->url, Clock::now(), true);
}

Status HlsPresentation::reloadPlaylist(size_t index)
{
    HlsGroup& group = groups_[index];
    const std::string url = chosenPlaylist(group);
    Result<Fetched> fetched = link_.fetchManifest(url, static_cast<int32_t>(index));
    if (!fetched) {
        // Only failures that reloadCutShort accepts are put off, for half a target duration, with
        // the held playlist still in use; others go to the caller.
        if (!reloadCutShort(fetched.status()))
            return fetched.status();
        log::debug("media: reload of {} failed: {}", url, errorToString(fetched.code()));
        group.reload.retryIn(Clock::now(), targetDurationUs(group) / 2);
        return {};
    }
    return takePlaylist(group, fetched->body, fetched->url, Clock::now(), false);
}

// A media playlist (re)loaded for a group. A live reload that does not
// parse, lists nothing or is older than the one held is ignored: the next
// reload tries again and the source counts as unchanged meanwhile.
Status HlsPresentation::takePlaylist(HlsGroup& group, const std::string& text, const std::string& url,
                                     TimePoint now, bool first)
{
    group.reload.answered();
    std::optional<HlsMediaPlaylist> parsed;
    bool usable = true;
    try {
        parsed = parseHlsMedia(text, url);
    } catch (const FormatError& error) {
        // A first load has nothing to fall back on, and an oversized body is refused even on a
        // reload.
        if (first || text.size() > kMaxManifestBytes)
            return refuse(url, error);
        log::debug("media: ignoring unusable reload of {}: {}", url, error.what());
        usable = false;
    }
    // The held playlist carries shifted numbers, so the new one must be shifted before the checks
    // below compare the two.
    if (usable)
        parsed->shiftNumbers(group.sequenceShift, group.discontinuityShift);
    // Must come before the incomplete check, which would take the low numbers of a restarted
    // source for an older copy and drop the reload.
    if (!first && usable && group.playlist && restartedCount(*group.playlist, *parsed))
        followRestart(group, *parsed, url);
    if (!first && usable && incompleteReload(group, *parsed)) {
        log::debug("media: ignoring incomplete reload of {}", url);
        usable = false;
    }
    // Unchanged text is retried sooner and does not reach reload.changed, so a source that stands
    // still is not recorded as having changed.
    if (!usable || (!first && text == group.playlistText)) {
        group.reload.retryIn(now, targetDurationUs(group) / 2);
        return {};
    }
    // Has to run while group.playlist is still the old list, which it measures against.
    if (group.playlist && !first)
        group.timeBase = continuedTimeBase(group, *parsed);
    group.playlistText = text;
    // A new object replaces the old one instead of being edited in place, so whoever still shares
    // the earlier pointer keeps a list that does not change.
    group.playlist = std::make_shared<const HlsMediaPlaylist>(std::move(*parsed));
    group.reload.changed(now, group.playlist->targetDuration * kSecondUs);
    link_.playlistLoaded(url, group.playlist);
    return {};
}

// The restarted count goes on after the last segment held, behind a
// discontinuity: its media start their timestamps again.
void HlsPresentation::followRestart(HlsGroup& group, HlsMediaPlaylist& next, const std::string& url)
{
    const HlsSegment& last = group.playlist->segments.back();
    const HlsSegment& first = next.segments.front();
    // If the last held is 120 and the new list starts at 0, the shift is 121 and its first segment
    // becomes 121. The discontinuity number likewise goes one past the last held.
    const int64_t sequence = last.sequence + 1 - first.sequence;
    const int64_t discontinuity = last.discontinuitySequence + 1 - first.discontinuitySequence;
    // Logged before the shifts change: subtracting the present shift gives back the source's own
    // numbers.
    log::warn("media: the live playlist {} started its media sequence again at {} after {}; recording on "
              "across a discontinuity",
              redactUri(url), first.sequence - group.sequenceShift, last.sequence - group.sequenceShift);
    next.shiftNumbers(sequence, discontinuity);
    // Added, not assigned, because next arrived with the earlier shift applied. After a shift of
    // 121 and a last segment of 150, a second restart at 0 reads as 121 and adds 30, making 151 in
    // all.
    group.sequenceShift += sequence;
    group.discontinuityShift += discontinuity;
}

bool HlsPresentation::sourceStopped(const HlsGroup& group) const
{
    return group.reload.stale(targetDurationUs(group), options_.stoppedAfterPeriods, options_.stoppedAfterUs);
}

// Where a group with no place yet starts; nothing when its playlist lists
// no segment to start at.
std::optional<int64_t> HlsPresentation::startSequence(const HlsGroup& group) const
{
    const HlsMediaPlaylist& playlist = *group.playlist;
    // Decided before the empty check, as this needs no listed segment. The number may lie past the
    // list's end; prepare then waits for it or ends the group.
    if (group.start.afterSequence)
        return *group.start.afterSequence + 1;
    if (playlist.segments.empty())
        return std::nullopt;
    // The wanted time is on the group's line, so timeBase comes off to get the playlist's own
    // time.
    if (group.start.timeUs)
        return segmentAt(playlist, *group.start.timeUs - group.timeBase).sequence;
    if (playlist.endList)
        return playlist.segments.front().sequence;
    const int64_t total = playlist.totalDuration();
    // Live play starts some target durations before the end, or at the window's start when it is
    // shorter than that. The percentage then moves back from there: with the edge at 42 s, 0
    // starts at 42 s, 50 at 21 s and 100 at the first segment.
    const int64_t edge = std::max<int64_t>(0, total - kLiveEdgeDistance * playlist.targetDuration * kSecondUs);
    const int64_t shift = std::clamp(options_.initialTimeShiftPercent, 0, 100);
    return segmentAt(playlist, edge * (100 - shift) / 100).sequence;
}

Status HlsPresentation::prepare(size_t index)
{
    HlsGroup& group = groups_[index];
    const std::string& url = chosenPlaylist(group);
    // A changed quality shows up as a different URL and forces a full load; otherwise a live
    // playlist is reloaded only when due.
    if (!group.playlist || group.playlistUrl != url) {
        if (Status loaded = loadPlaylist(index, url); !loaded.ok())
            return loaded;
    } else if (dynamic_ && group.reload.due(Clock::now())) {
        if (Status reloaded = reloadPlaylist(index); !reloaded.ok())
            return reloaded;
    }
    const HlsMediaPlaylist& playlist = *group.playlist;
    if (group.nextSequence < 0) {
        const std::optional<int64_t> start = startSequence(group);
        if (!start) {
            if (!playlist.endList && !sourceStopped(group))
                return ClientCode::NotReady;
            // Nothing will come: the group plays its end, so a live source
            // that never listed a segment ends as one that stopped updating.
            group.playEnded();
            return {};
        }
        group.nextSequence = *start;
    }
    // A missing segment has three causes: it left the window, so play skips to the oldest listed;
    // the source is over, so the group ends; or it is not listed yet, so the caller has to try
    // again.
    const HlsSegment* head = findSegment(playlist, group.nextSequence);
    if (!head) {
        if (!playlist.segments.empty() && group.nextSequence < playlist.segments.front().sequence) {
            skipLost(index);
            head = &playlist.segments.front();
        } else if (playlist.endList || sourceStopped(group)) {
            group.playEnded();  // nothing left: the group is at its end
            return {};
        } else {
            return ClientCode::NotReady;
        }
    }
    // nextSequence still names this segment; it is left to advance to step past it.
    group.startPlaying(segmentEntry(group, playlist, *head));
    return {};
}

void HlsPresentation::skipLost(size_t index)
{
    HlsGroup& group = groups_[index];
    const int64_t oldest = group.playlist->segments.front().sequence;
    // The place must lie before the list's first segment: at 20 with 23 now the oldest, three are
    // lost and play goes on at 23.
    const int64_t lost = oldest - group.nextSequence;
    group.nextSequence = oldest;
    link_.reportLost(index, lost);
}

Status HlsPresentation::refresh()
{
    const TimePoint now = Clock::now();
    for (size_t i = 0; i < groups_.size(); ++i) {
        HlsGroup& group = groups_[i];
        if (!group.selected || !group.playing || !group.playlist || group.playlist->endList)
            continue;
        if (group.reload.due(now))
            if (Status reloaded = reloadPlaylist(i); !reloaded.ok())
                return reloaded;
        // Read again after the reload, which may have replaced the playlist.
        const HlsMediaPlaylist& playlist = *group.playlist;
        // While pendingInit is set the group keeps its place, even if its segment has left the
        // window.
        if (!group.pendingInit && !playlist.segments.empty() &&
            group.nextSequence < playlist.segments.front().sequence) {
            group.retryAfterReload = -1;
            skipLost(i);
        }
    }
    bool allEnded = true;
    for (const HlsGroup& group : groups_)
        if (group.selected && group.playlist && !group.playlist->endList)
            allEnded = false;
    // With no group selected allEnded stays true, so the any_of keeps an idle presentation from
    // being marked as ended.
    if (allEnded && std::any_of(groups_.begin(), groups_.end(), [](const HlsGroup& g) { return g.selected; }))
        dynamic_ = false;  // the recording was closed: it ends at its last segment
    return {};
}

Result<Entry> HlsPresentation::next(size_t index)
{
    const HlsGroup& group = groups_[index];
    if (!group.playlist)
        return ClientCode::BufferTooSmall;
    const HlsMediaPlaylist& playlist = *group.playlist;
    // Looked up before the end is considered, so the segments still listed are handed out even
    // after the source has closed or stopped.
    if (const HlsSegment* segment = findSegment(playlist, group.nextSequence))
        return segmentEntry(group, playlist, *segment);
    if (!playlist.segments.empty() && group.nextSequence < playlist.segments.front().sequence) {
        // Left the window: the next refresh reports it and moves on.
        return ClientCode::NotReady;
    }
    if (playlist.endList)
        return ClientCode::EndOfStream;
    if (sourceStopped(group))
        return ClientCode::EndOfStream;
    // The next segment may still be listed by a later reload.
    return ClientCode::BufferTooSmall;
}

Status HlsPresentation::seek(size_t index, int64_t us)
{
    HlsGroup& group = groups_[index];
    if (!group.playlist || group.playlist->segments.empty())
        return ClientCode::NotReady;
    // Only the place moves. A time outside the window goes to its first or last segment.
    group.nextSequence = segmentAt(*group.playlist, us - group.timeBase).sequence;
    return {};
}

TimePoint HlsPresentation::nextWake(TimePoint) const
{
    // Stays at the maximum, meaning no wake-up is needed, when no selected group has a live
    // playlist.
    TimePoint soonest = TimePoint::max();
    for (const HlsGroup& group : groups_)
        if (group.selected && group.playlist && !group.playlist->endList)
            soonest = std::min(soonest, group.reload.next());
    return soonest;
}

double HlsPresentation::duration() const
{
    // In seconds, from the longest playlist held; a live one counts only its listed window.
    int64_t longest = 0;
    for (const HlsGroup& group : groups_)
        if (group.playlist)
            longest = std::max(longest, group.playlist->totalDuration());
    return static_cast<double>(longest) / kSecondUs;
}

Status HlsPresentation::continueAfter(size_t index, int64_t sequenceNumber)
{
    HlsGroup& group = groups_[index];
    if (group.playing)
        return ClientCode::BadParam;
    const std::string& url = chosenPlaylist(group);
    if (!group.playlist || group.playlistUrl != url) {
        if (Status loaded = loadPlaylist(index, url); !loaded.ok())
            return loaded;
    }
    const auto& segments = group.playlist->segments;
    const auto it = std::find_if(segments.begin(), segments.end(),
                                 [&](const HlsSegment& segment) { return segment.sequence >= sequenceNumber; });
    // The segment after sequenceNumber must not have left the window. For 10, a list starting at
    // 11 is accepted and one starting at 12 is refused, as 11 would be missing; so is a list that
    // ends before 10.
    if (it == segments.end() || it->sequence > sequenceNumber + 1)
        return ClientCode::BadParam;
    group.start.afterSequence = sequenceNumber;
    group.start.timeUs.reset();
    group.start.resume = true;
    // Clears the place so that prepare asks startSequence, which then returns sequenceNumber + 1.
    group.nextSequence = -1;
    return {};
}

}  // namespace tulvo::media::streaming
