// Segment listing of DASH representations. A timeline is kept as its runs
// (one per S element) with their first index, so that a run repeated two
// billion times costs one entry; the count is checked before anything else.
#include <algorithm>
#include <limits>
#include <tuple>

#include <fmt/format.h>

#include "media/streaming/client_error.h"
#include "media/streaming/dash_manifest.h"
#include "media/streaming/iso_boxes.h"
#include "media/streaming/media_url.h"
#include "media/streaming/numbers.h"

namespace tulvo::media::streaming {

namespace {

// Widest padding a number in a template may ask for. A 64-bit integer needs at most 20 characters,
// so no formatted number grows past 32.
constexpr int kMaxTemplateWidth = 32;

// Equal segments in a row: the one at firstIndex + k starts at time + k * duration, for k below
// count. Indexes count from 0, not from the start number, and times still include the presentation
// time offset.
struct Run {
    int64_t firstIndex;
    int64_t time;
    int64_t duration;
    int64_t count;
};

void checkCount(int64_t count)
{
    if (count > kMaxSegments)
        fail("DASH representation has more than " + std::string(kMaxSegmentsText) + " segments");
}

// The end of the listing in the representation's timescale, presentation
// time offset included; nothing when no end is known.
std::optional<int64_t> endTime(const DashSegmentInfo& info, std::optional<int64_t> end)
{
    if (!end)
        return std::nullopt;
    // With an end of 10 s, a timescale of 90000 and an offset of 900000, this gives 900000 +
    // 900000 = 1800000, directly comparable with timeline times.
    const auto scaled = scaleChecked(*end, info.timescale, kSecondUs);
    const auto total = scaled ? addChecked(*scaled, info.presentationTimeOffset) : std::nullopt;
    if (!total)
        fail("DASH period end exceeds 64 bits in the representation's timescale");
    return total;
}

// Walks the entries with a running time: an entry without a start begins where the one before it
// ended, the first at 0. The total number of segments comes back in count. The end must include
// the presentation time offset, as the entry times do.
std::vector<Run> timelineRuns(const std::vector<DashTimelineEntry>& timeline, std::optional<int64_t> end,
                              int64_t& count)
{
    std::vector<Run> runs;
    runs.reserve(timeline.size());
    int64_t time = 0;
    count = 0;
    for (size_t i = 0; i < timeline.size(); ++i) {
        const DashTimelineEntry& entry = timeline[i];
        if (entry.t >= 0)
            time = entry.t;
        // r counts the repeats after the first segment, so r = 2 stands for three segments.
        int64_t repeat = entry.r + 1;
        if (entry.r < 0) {
            // Until the next entry's start, or the end of the listing.
            std::optional<int64_t> limit = end;
            if (i + 1 < timeline.size() && timeline[i + 1].t >= 0)
                limit = timeline[i + 1].t;
            if (!limit)
                fail("DASH timeline repeats until an end that is not known");
            // Rounded up, so a segment that reaches past the limit is still listed: from 0 to a
            // limit of 10 with d = 4, (10 + 3) / 4 gives 3 segments, at 0, 4 and 8. A limit at or
            // before the current time gives none.
            repeat = *limit > time ? (*limit - time + entry.d - 1) / entry.d : 0;
        }
        // Comparing with the room left avoids a sum that could overflow; count is at most
        // kMaxSegments here, so the difference is never negative. The call only raises the usual
        // error.
        if (repeat > kMaxSegments - count)
            checkCount(kMaxSegments + 1);
        // Checking the end of the whole run here lets at() work out a start inside it without
        // further checks.
        const auto length = multiplyChecked(entry.d, repeat);
        const auto next = length ? addChecked(time, *length) : std::nullopt;
        if (!next)
            fail("DASH timeline exceeds 64 bits");
        // Leaving out empty runs keeps firstIndex strictly increasing, the order at() searches by.
        if (repeat > 0)
            runs.push_back({count, time, entry.d, repeat});
        count += repeat;
        time = *next;
    }
    return runs;
}

}  // namespace

struct DashSegmentList::State {
    // A copy. For an indexed list its timescale and offset are replaced by those of the segment
    // index.
    DashSegmentInfo info;
    // Both listing functions fill this before they hand out the list, so at() dereferences it
    // without a test.
    std::optional<BaseUrl> base;
    std::string representationId;
    int64_t bandwidth = 0;
    // May be lower than the sum over the runs, when a URL list is shorter than its timeline.
    int64_t count = 0;
    std::vector<Run> runs;  // timeline runs; empty for fixed durations
    std::vector<std::pair<int64_t, int64_t>> ranges;  // byte ranges from a segment index
    int64_t fixedDuration = 0;
};

int64_t DashSegmentList::size() const
{
    return state_->count;
}

int64_t DashSegmentList::timescale() const
{
    return state_->info.timescale;
}

int64_t DashSegmentList::presentationTimeOffset() const
{
    return state_->info.presentationTimeOffset;
}

// The offset is the media time at which the period starts, so the result counts from the period's
// start: time 180000 with offset 90000 and timescale 90000 is 1000000.
int64_t DashSegmentList::startMicros(const DashSegment& segment) const
{
    // Listing checked that every time fits; the difference scaled down stays in range.
    return scaleChecked(segment.time - state_->info.presentationTimeOffset, kSecondUs, state_->info.timescale)
        .value_or(0);
}

DashSegment DashSegmentList::at(int64_t index) const
{
    const State& s = *state_;
    if (index < 0 || index >= s.count)
        throw std::out_of_range("DASH segment index out of range");
    DashSegment segment;
    // An indexed list or timeline without runs also has a count of 0, so the range check above has
    // already thrown for it.
    if (s.runs.empty()) {
        segment.duration = s.fixedDuration;
        segment.time = s.info.presentationTimeOffset + index * s.fixedDuration;
    } else {
        // Finds the last run that starts at or before the index. With runs starting at indexes 0
        // and 3, index 4 falls in the second; if that has time 12 and duration 5, the segment
        // starts at 12 + (4 - 3) * 5 = 17.
        const auto run = std::upper_bound(s.runs.begin(), s.runs.end(), index,
                                          [](int64_t i, const Run& r) { return i < r.firstIndex; }) -
                         1;
        segment.duration = run->duration;
        segment.time = run->time + (index - run->firstIndex) * run->duration;
    }
    segment.number = s.info.startNumber + index;
    switch (s.info.kind) {
    case DashSegmentInfo::Kind::Template:
        segment.url = s.base->resolve(
            expandTemplate(s.info.media, s.representationId, segment.number, s.bandwidth, segment.time));
        break;
    case DashSegmentInfo::Kind::List: {
        const DashSegmentUrl& url = (*s.info.urls)[static_cast<size_t>(index)];
        // An entry without a URL of its own is a byte range of the base URL.
        segment.url = url.media.empty() ? s.base->text() : s.base->resolve(url.media);
        segment.first = url.first;
        segment.last = url.last;
        break;
    }
    case DashSegmentInfo::Kind::Single:
    case DashSegmentInfo::Kind::Base:
        segment.url = s.base->text();
        // Ranges exist only for lists made from a segment index, which adds one range with each
        // run of one segment, so the same index fits both.
        if (!s.ranges.empty())
            std::tie(segment.first, segment.last) = s.ranges[static_cast<size_t>(index)];
        break;
    }
    return segment;
}

DashSegmentList listSegments(const DashRepresentation& representation, const DashPeriod& period,
                             std::optional<int64_t> end)
{
    auto state = std::make_shared<DashSegmentList::State>();
    state->info = representation.segments;
    state->base.emplace(representation.baseUrl);
    state->representationId = representation.id;
    state->bandwidth = representation.bandwidth;
    const DashSegmentInfo& info = state->info;
    if (info.timescale <= 0)
        fail("DASH timescale must be above 0");
    // An end passed by the caller takes precedence over the period's duration. Both may be
    // missing, which only some kinds of listing accept.
    if (!end)
        end = period.duration;
    const std::optional<int64_t> last = endTime(info, end);

    // Such a representation has its times and byte ranges in the index itself, so it has to go
    // through listIndexedSegments() once those bytes are loaded.
    if (info.kind == DashSegmentInfo::Kind::Base && info.indexLast >= 0)
        fail("DASH representation lists its segments in its segment index");
    if (info.timeline) {
        state->runs = timelineRuns(*info.timeline, last, state->count);
    } else if (info.kind == DashSegmentInfo::Kind::Template && info.duration > 0) {
        if (!last)
            fail("DASH segments of a presentation without end cannot be listed without a time");
        // The offset is part of last and is taken off again to get the period's length; an end
        // before the start lists nothing.
        const int64_t span = std::max<int64_t>(0, *last - info.presentationTimeOffset);
        // A partial segment at the end counts as one: a span of 25 with duration 10 gives 2 + 1 =
        // 3. Testing the remainder avoids adding to span, which could overflow.
        state->count = span / info.duration + (span % info.duration != 0 ? 1 : 0);
        checkCount(state->count);
        state->fixedDuration = info.duration;
    } else if (info.kind == DashSegmentInfo::Kind::Template) {
        fail("DASH segment template without duration or timeline");
    } else if (info.kind == DashSegmentInfo::Kind::List) {
        state->count = static_cast<int64_t>(info.urls->size());
        checkCount(state->count);
        state->fixedDuration = info.duration;
        // A lone segment without a stated duration fills the whole period.
        if (info.duration == 0 && state->count == 1 && last)
            state->fixedDuration = *last - info.presentationTimeOffset;
    } else {
        state->count = 1;
        // The whole representation is one segment; its duration stays 0 while no end is known.
        state->fixedDuration = last ? *last - info.presentationTimeOffset : 0;
    }
    // A timeline may describe more segments than there are URLs. at() uses the index for both, so
    // the shorter one sets the count.
    if (info.kind == DashSegmentInfo::Kind::List)
        state->count = std::min<int64_t>(state->count, static_cast<int64_t>(info.urls->size()));
    checkCount(state->count);
    if (state->runs.empty()) {
        // at() multiplies and adds unchecked for fixed durations, so the end of the last segment
        // must fit. Timeline runs were checked one by one.
        const auto span = multiplyChecked(state->count, state->fixedDuration);
        if (!span || !addChecked(info.presentationTimeOffset, *span))
            fail("DASH segment times exceed 64 bits");
    }
    return DashSegmentList(std::move(state));
}

// Lists the segments from the bytes of the index range. Each reference gives one segment, and both
// its start time and first byte follow from adding up the references before it.
DashSegmentList listIndexedSegments(const DashRepresentation& representation, std::string_view index)
{
    auto state = std::make_shared<DashSegmentList::State>();
    state->info = representation.segments;
    state->base.emplace(representation.baseUrl);
    state->representationId = representation.id;
    state->bandwidth = representation.bandwidth;
    // Refers to the copy in the state, so the changes to timescale and offset below do not reach
    // the representation.
    DashSegmentInfo& info = state->info;
    if (info.kind != DashSegmentInfo::Kind::Base || info.indexLast < 0)
        fail("DASH representation has no segment index");
    const auto sidx = readSidx(index);
    if (!sidx)
        fail("DASH segment index range holds no segment index");
    if (sidx->timescale <= 0)
        fail("DASH segment index timescale must be above 0");
    // Times are the index's; the offset given in the representation's
    // timescale is carried over to it.
    const auto offset = scaleChecked(info.presentationTimeOffset, sidx->timescale, info.timescale);
    if (!offset)
        fail("DASH segment times exceed 64 bits");
    info.presentationTimeOffset = *offset;
    info.timescale = sidx->timescale;
    // References count from the first byte after the index box.
    auto first = addChecked(info.indexFirst, static_cast<int64_t>(sidx->end));
    // An overflow leaves first empty, and the loop then refuses the first reference.
    first = first ? addChecked(*first, sidx->firstOffset) : std::nullopt;
    int64_t time = sidx->earliestPresentationTime;
    for (const SidxReference& reference : sidx->references) {
        if (reference.referencesIndex)
            fail("DASH segment indexes that point to further indexes are not supported");
        const auto end = first ? addChecked(*first, reference.size) : std::nullopt;
        const auto next = addChecked(time, reference.duration);
        // A size of 0 is refused because its inclusive range would end before it begins.
        if (!end || !next || reference.size == 0)
            fail("Invalid DASH segment index");
        state->runs.push_back({state->count, time, reference.duration, 1});
        // Both ends are inclusive: a reference of 500 bytes starting at byte 900 becomes 900 to
        // 1399, and the next one starts at 1400.
        state->ranges.emplace_back(*first, *end - 1);
        ++state->count;
        first = end;
        time = *next;
    }
    return DashSegmentList(std::move(state));
}

// Returns nothing when the manifest describes no separate initialization data.
std::optional<DashSegment> initializationSegment(const DashRepresentation& representation)
{
    const DashSegmentInfo& info = representation.segments;
    const BaseUrl base(representation.baseUrl);
    DashSegment segment;
    if (info.kind == DashSegmentInfo::Kind::Template) {
        if (info.initialization.empty())
            return std::nullopt;
        // Initialization data belongs to no single segment, so number and time are filled in as 0.
        segment.url = base.resolve(expandTemplate(info.initialization, representation.id, 0, representation.bandwidth, 0));
        return segment;
    }
    // A URL or a byte range is enough; a range alone refers to the base URL.
    if (info.initialization.empty() && info.initializationLast < 0)
        return std::nullopt;
    segment.url = info.initialization.empty() ? base.text() : base.resolve(info.initialization);
    segment.first = info.initializationFirst;
    segment.last = info.initializationLast;
    return segment;
}

// Replaces identifiers between dollar signs and copies the rest: "seg-$Number%05d$.m4s" with
// number 42 becomes "seg-00042.m4s". Inserted values are not scanned again, so a dollar sign in a
// representation id stays as it is.
std::string expandTemplate(std::string_view pattern, std::string_view representationId, int64_t number,
                           int64_t bandwidth, int64_t time)
{
    std::string out;
    size_t position = 0;
    while (position < pattern.size()) {
        const size_t open = pattern.find('$', position);
        if (open == std::string_view::npos) {
            out.append(pattern.substr(position));
            break;
        }
        out.append(pattern.substr(position, open - position));
        const size_t close = pattern.find('$', open + 1);
        if (close == std::string_view::npos)
            fail("Unterminated identifier in DASH segment template");
        const std::string_view tag = pattern.substr(open + 1, close - open - 1);
        position = close + 1;
        // Two dollar signs in a row stand for one literal dollar sign.
        if (tag.empty()) {
            out += '$';
            continue;
        }
        const size_t percent = tag.find('%');
        // Without a percent sign the position is npos, and substr then takes the whole tag.
        const std::string_view name = tag.substr(0, percent);
        int width = 1;
        if (percent != std::string_view::npos) {
            std::string_view format = tag.substr(percent + 1);
            if (format.size() < 2 || format.back() != 'd')
                fail("Invalid format in DASH segment template");
            format.remove_suffix(1);
            if (format[0] == '0')
                format.remove_prefix(1);
            width = 0;
            for (char c : format) {
                // The width test comes before the multiplication, so a long row of digits fails
                // instead of overflowing: width is at most 32 * 10 + 9 = 329 when the loop stops
                // it.
                if (c < '0' || c > '9' || width > kMaxTemplateWidth)
                    fail("Invalid format in DASH segment template");
                width = width * 10 + (c - '0');
            }
            if (width > kMaxTemplateWidth)
                fail("DASH segment template width above 32");
        }
        if (name == "RepresentationID") {
            if (percent != std::string_view::npos)
                fail("Invalid format in DASH segment template");
            out.append(representationId);
        } else if (name == "Number") {
            // The inner braces take the width from the second argument; the default of 1 adds no
            // padding.
            out += fmt::format("{:0{}d}", number, width);
        } else if (name == "Bandwidth") {
            out += fmt::format("{:0{}d}", bandwidth, width);
        } else if (name == "Time") {
            out += fmt::format("{:0{}d}", time, width);
        } else {
            fail("Unknown identifier $" + std::string(name) + "$ in DASH segment template");
        }
    }
    return out;
}

}  // namespace tulvo::media::streaming
