#include "media/output_runs.h"

#include <algorithm>
#include <stdexcept>

extern "C" {
#include <libavformat/avformat.h>
}

#include "media/ffmpeg_api.h"
#include "media/remux_clock.h"
#include "media/remux_input.h"
#include "media/remuxer.h"
#include "media/segment_journal.h"

namespace tulvo::media {

namespace {

int64_t saturatingMicroseconds(int64_t milliseconds)
{
    if (milliseconds >= kUnbounded / 1000)
        return kUnbounded;
    if (milliseconds <= -(kUnbounded / 1000))
        return -(kUnbounded / 1000) * 1000;
    return milliseconds * 1000;
}

int64_t saturatingAdd(int64_t value, int64_t offset)
{
    if (value == kUnbounded)
        return kUnbounded;
    if (offset > 0 && value > kUnbounded - offset)
        return kUnbounded;
    return value + offset;
}

// A DASH run ends at the next period's start or where its tracks end; an
// end of 0 or less is no bound.
int64_t dashEnd(int64_t next, int64_t end, int64_t period)
{
    if (next < 1 && end < 1)
        return kUnbounded;
    if (next < 1)
        return saturatingMicroseconds(end + period);
    return saturatingMicroseconds(std::min(next, end + period));
}

int64_t dashWindowEnd(const std::vector<RemuxInput*>& inputs, const RunExtent& extent, const RunPlace& place,
                      const AssemblyOptions& options)
{
    const int64_t endLimit = options.live ? 0 : options.durationMs;
    const bool trimToCommonEnd = options.range && !options.live;
    int64_t minEnd = kUnbounded;
    int64_t maxEnd = std::numeric_limits<int64_t>::min();
    for (size_t i = 0; i < inputs.size(); ++i) {
        if (extent.ends[i] == kNoTimestamp)
            continue;
        if (inputs[i]->trackType != "subtitle")
            minEnd = std::min(minEnd, extent.ends[i]);
        maxEnd = std::max(maxEnd, extent.ends[i]);
    }
    const int64_t end = trimToCommonEnd && minEnd != kUnbounded ? minEnd : maxEnd;
    int64_t windowEnd = 0;
    if (extent.final || extent.nextPeriod) {
        windowEnd = dashEnd(extent.nextPeriod.value_or(endLimit), end, place.period);
    } else if (end == std::numeric_limits<int64_t>::min()) {
        windowEnd = std::numeric_limits<int64_t>::min();
    } else {
        // The run ends at the limit, or at a later period's start, which
        // comes after every segment of this one starts; and its tracks may
        // reach further than they do yet.
        int64_t bound = std::min(end, extent.latestStart) + place.period;
        if (endLimit >= 1)
            bound = std::min(bound, endLimit);
        windowEnd = saturatingMicroseconds(bound);
    }
    const bool windowed = options.live || options.range;
    return windowed ? saturatingAdd(windowEnd, place.globalOffset) : windowEnd;
}

}  // namespace

int64_t demuxerStart(const RemuxInput& input)
{
    return input.input ? input.input->start_time : static_cast<int64_t>(kNoTimestamp);
}

RunPlace placeHlsRun(const std::vector<RemuxInput*>& inputs, int64_t first, bool firstRun, int64_t hlsBase,
                     int64_t writtenEnd, const AssemblyOptions& options, int64_t& recordStart)
{
    // Its place comes from the playlist's durations, which may end a frame
    // or two before the run's media does: a run starts no earlier than the
    // media written before it ended, so a discontinuity keeps every frame
    // of both sides.
    placeLiveRun(inputs, hlsBase, recordStart, firstRun, options.live, options.mediaFormat);
    const int64_t start = saturatingMicroseconds(first - (options.live ? recordStart : hlsBase));
    RunPlace place;
    place.hls = true;
    place.hlsBase = hlsBase;
    place.shift = firstRun || writtenEnd == kNoTimestamp ? 0 : std::max<int64_t>(0, writtenEnd - start);
    for (RemuxInput* input : inputs) {
        input->globalOffset += place.shift;
        input->windowStart = saturatingAdd(input->windowStart, place.shift);
        input->playlistZero = saturatingAdd(input->playlistZero, place.shift);
    }
    return place;
}

RunPlace placeDashRun(const std::vector<RemuxInput*>& inputs, int64_t period, const AssemblyOptions& options,
                      int64_t& recordStart)
{
    // A live or ranged output starts at 0 at the recording's first timestamp.
    const bool windowed = options.live || options.range;
    if (recordStart == kNoTimestamp && windowed) {
        int64_t earliest = kUnbounded;
        for (const RemuxInput* input : inputs) {
            if (!input->isWebVtt && demuxerStart(*input) != kNoTimestamp)
                earliest = std::min(earliest, demuxerStart(*input) + input->groupOffset);
        }
        if (earliest != kUnbounded)
            recordStart = ffmpeg().rescaleQ(earliest, kMicroseconds, AVRational{1, 1000});
        else if (options.live)
            throw std::runtime_error("Live media has no presentation timestamp");
        else
            recordStart = 0;
    }
    RunPlace place;
    place.period = period;
    if (windowed) {
        place.globalOffset = -saturatingMicroseconds(recordStart);
        for (RemuxInput* input : inputs) {
            input->globalOffset = place.globalOffset;
            input->windowStart = saturatingAdd(input->windowStart, place.globalOffset);
        }
    }
    return place;
}

int64_t runWindowEnd(const std::vector<RemuxInput*>& inputs, const RunExtent& extent, const RunPlace& place,
                     const AssemblyOptions& options, int64_t recordStart)
{
    if (!place.hls)
        return dashWindowEnd(inputs, extent, place, options);
    // Nothing of an HLS run followed by another is cut; only the last run
    // is trimmed, to its tracks' common end.
    if (extent.later && !extent.final)
        return kUnbounded;
    const int64_t end = liveWindowEnd(inputs, extent.ends, place.hlsBase, kUnbounded, recordStart, options.live,
                                      options.range && !extent.later, extent.final);
    return extent.later ? kUnbounded : saturatingAdd(end, place.shift);
}

void checkSamples(const Remuxer& remuxer)
{
    int64_t written = 0;
    for (const auto& [index, count] : remuxer.packetCounts)
        written += count;
    if (written == 0)
        throw std::runtime_error("The selected media contained no samples");
    for (const auto& [key, index] : remuxer.streamKeys) {
        const auto count = remuxer.packetCounts.find(index);
        if ((key.first == AVMEDIA_TYPE_VIDEO || key.first == AVMEDIA_TYPE_AUDIO) &&
            (count == remuxer.packetCounts.end() || count->second == 0))
            throw std::runtime_error("A selected audio or video track contained no samples");
    }
}

StagedOutput closeStaged(Remuxer& remuxer, StagingFileGuard& guard, const std::atomic<uint8_t>& stop)
{
    StagedOutput staged{guard.path, remuxer.finish()};
    syncFile(guard.path);
    if (stop.load() != 0)
        throw std::runtime_error("Media finalization interrupted");
    guard.keep = true;
    return staged;
}

}  // namespace tulvo::media
