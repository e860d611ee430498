// assembleOutput: the recorded segments, checked against their digests,
// split into runs by period and discontinuity, each track of a run one
// remux input, each run placed on the output timeline and written into one
// staging file.
#include <algorithm>
#include <atomic>
#include <exception>
#include <filesystem>
#include <future>
#include <limits>
#include <map>
#include <memory>
#include <stdexcept>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
}

#include "core/path.h"
#include "media/ffmpeg_api.h"
#include "media/media_cache.h"
#include "media/media_paths.h"
#include "media/publication.h"
#include "media/remux_clock.h"
#include "media/remux_input.h"
#include "media/remuxer.h"
#include "media/segment_journal.h"

namespace tulvo::media {

namespace {

constexpr int64_t kUnbounded = std::numeric_limits<int64_t>::max();
constexpr size_t kVerifyThreads = 4;

// (period, discontinuity) -> track -> its segments in the store's order.
using Runs = std::map<std::pair<int64_t, int64_t>, std::map<std::string, std::vector<MediaSegment>>>;

// Every recorded file must still be the one recorded; each path is hashed
// once, unless this run hashed it already and it has not changed since.
// The files are hashed on a few threads at once, since reading and hashing
// them is most of the check; the first problem in the segments' order is
// the one reported, as if they had been hashed one by one. A stop request
// ends the check without an answer: the assembly is abandoned anyway.
void verifySegments(const std::vector<MediaSegment>& segments, const std::map<std::string, std::string>& known,
                    const std::atomic<uint8_t>& stop)
{
    struct Hashed {
        std::string digest;
        std::exception_ptr failure;
    };
    std::map<std::string, Hashed> files;
    for (const MediaSegment& segment : segments) {
        files.try_emplace(segment.path);
        if (!segment.init.empty())
            files.try_emplace(segment.init);
    }
    std::vector<std::pair<const std::string, Hashed>*> work;
    for (auto& file : files) {
        if (auto digest = known.find(file.first); digest != known.end())
            file.second.digest = digest->second;
        else
            work.push_back(&file);
    }
    std::atomic<size_t> next{0};
    auto hashSome = [&] {
        for (size_t i = next++; i < work.size() && stop.load() == 0; i = next++) {
            try {
                work[i]->second.digest = fileSha256Hex(work[i]->first);
            } catch (...) {
                work[i]->second.failure = std::current_exception();
            }
        }
    };
    std::vector<std::future<void>> helpers;
    for (size_t i = 1; i < std::min(kVerifyThreads, work.size()); ++i)
        helpers.push_back(std::async(std::launch::async, hashSome));
    hashSome();
    for (std::future<void>& helper : helpers)
        helper.get();
    if (stop.load() != 0)
        return;

    auto matches = [&files](const std::string& path, const std::string& digest) {
        const Hashed& hashed = files.at(path);
        if (hashed.failure)
            std::rethrow_exception(hashed.failure);
        return hashed.digest == digest;
    };
    for (const MediaSegment& segment : segments) {
        const bool initIntact = segment.init.empty() || matches(segment.init, segment.initDigest);
        if (!matches(segment.path, segment.digest) || !initIntact)
            throw std::runtime_error("Media recovery data is damaged; resume to fetch it again");
    }
}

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

int64_t demuxerStart(const RemuxInput& input)
{
    return input.input ? input.input->start_time : static_cast<int64_t>(kNoTimestamp);
}

// The windows of one DASH run (or any run that is not HLS): the run ends at
// the next period's start or its tracks' end, and a live or ranged output
// starts at 0 at the recording's first timestamp.
void placeDashRun(const std::vector<RemuxInput*>& inputs, const Runs& runs, Runs::const_iterator run,
                  int64_t endLimit, bool windowed, bool live, bool trimToCommonEnd, int64_t minEnd, int64_t maxEnd,
                  int64_t& recordStart)
{
    const int64_t period = run->first.first;
    if (recordStart == kNoTimestamp && windowed) {
        int64_t earliest = kUnbounded;
        for (const RemuxInput* input : inputs) {
            if (!input->isWebVtt && demuxerStart(*input) != kNoTimestamp)
                earliest = std::min(earliest, demuxerStart(*input) + input->groupOffset);
        }
        if (earliest != kUnbounded)
            recordStart = ffmpeg().rescaleQ(earliest, kMicroseconds, AVRational{1, 1000});
        else if (live)
            throw std::runtime_error("Live media has no presentation timestamp");
        else
            recordStart = 0;
    }
    int64_t next = endLimit;
    for (auto later = std::next(run); later != runs.end(); ++later) {
        if (later->first.first > period) {
            next = later->first.first;
            break;
        }
    }
    const int64_t end = trimToCommonEnd && minEnd != kUnbounded ? minEnd : maxEnd;
    for (RemuxInput* input : inputs) {
        if (next < 1 && end < 1)
            input->windowEnd = kUnbounded;
        else if (next < 1)
            input->windowEnd = saturatingMicroseconds(end + period);
        else
            input->windowEnd = saturatingMicroseconds(std::min(next, end + period));
        if (windowed) {
            input->globalOffset = -saturatingMicroseconds(recordStart);
            input->windowStart = saturatingAdd(input->windowStart, input->globalOffset);
            input->windowEnd = saturatingAdd(input->windowEnd, input->globalOffset);
        }
    }
}

// The windows of one HLS run. Its place comes from the playlist's durations,
// which may end a frame or two before the run's media does: nothing of a run
// followed by another is cut, and a run starts no earlier than the media
// written before it ended, so a discontinuity keeps every frame of both
// sides. Only the last run is trimmed to its tracks' common end.
void placeHlsRun(const std::vector<RemuxInput*>& inputs, const std::map<std::string, std::vector<MediaSegment>>& run,
                 bool lastRun, bool firstRun, int64_t hlsBase, int64_t writtenEnd, const AssemblyOptions& options,
                 int64_t& recordStart)
{
    computeLiveWindows(inputs, hlsBase, kUnbounded, recordStart, firstRun, options.live, options.mediaFormat,
                       options.range && lastRun);
    int64_t first = kUnbounded;
    for (const auto& [track, segments] : run)
        first = std::min(first, segments.front().start);
    const int64_t start = saturatingMicroseconds(first - (options.live ? recordStart : hlsBase));
    const int64_t shift = firstRun || writtenEnd == kNoTimestamp ? 0 : std::max<int64_t>(0, writtenEnd - start);
    for (RemuxInput* input : inputs) {
        if (!lastRun)
            input->windowEnd = kUnbounded;
        input->globalOffset += shift;
        input->windowStart = saturatingAdd(input->windowStart, shift);
        input->windowEnd = saturatingAdd(input->windowEnd, shift);
    }
}

}  // namespace

StagedOutput assembleOutput(const std::vector<MediaSegment>& segments, const std::string& output,
                           const std::string& cacheDir, const AssemblyOptions& options,
                           const std::atomic<uint8_t>& stop)
{
    if (segments.empty())
        throw std::runtime_error("No complete media segments were received");
    // The recorded files are checked while they are remuxed: both only read
    // them, and the staging file is finished and kept only once the check
    // passed, so damaged data never reaches a publication. Damage is the
    // error reported even when the remux of that data failed first.
    std::map<std::string, std::string> known;
    for (const MediaSegment& segment : segments) {
        for (const std::string* path : {&segment.path, &segment.init}) {
            if (path->empty() || known.contains(*path) || !options.knownDigest)
                continue;
            if (std::optional<std::string> digest = options.knownDigest(*path))
                known.emplace(*path, std::move(*digest));
        }
    }
    std::future<void> check = std::async(std::launch::async | std::launch::deferred,
                                         [&segments, &known, &stop] { verifySegments(segments, known, stop); });
    const std::string gid = pathToUtf8(longPath(cacheDir).filename());
    StagingFileGuard guard(pathToUtf8(longPath(stagingPath(output, gid))));
    Remuxer remuxer;
    try {
        Runs runs;
        int64_t hlsBase = kUnbounded;
        for (const MediaSegment& segment : segments) {
            runs[{segment.period, segment.discontinuity}][segment.track].push_back(segment);
            if (segment.hls)
                hlsBase = std::min(hlsBase, segment.start);
        }

        int64_t recordStart = kNoTimestamp;
        const int64_t endLimit = options.live ? 0 : options.durationMs;
        const bool windowed = options.live || options.range;
        const bool trimToCommonEnd = options.range && !options.live;

        for (auto run = runs.begin(); run != runs.end(); ++run) {
            std::vector<std::unique_ptr<RemuxInput>> owned;
            std::vector<RemuxInput*> inputs;
            int64_t minEnd = kUnbounded;
            int64_t maxEnd = std::numeric_limits<int64_t>::min();
            for (const auto& [track, trackSegments] : run->second) {
                auto input = std::make_unique<RemuxInput>();
                input->stopFlag = &stop;
                input->trackType = trackSegments.front().type;
                input->segments = trackSegments;
                input->hlsBase = hlsBase;
                input->openNextGroup();
                int64_t end = std::numeric_limits<int64_t>::min();
                for (const MediaSegment& segment : trackSegments)
                    end = std::max(end, segment.start + segment.duration);
                if (input->trackType != "subtitle")
                    minEnd = std::min(minEnd, end);
                maxEnd = std::max(maxEnd, end);
                inputs.push_back(input.get());
                owned.push_back(std::move(input));
            }

            if (options.collection) {
                // The tracks of a collection are aligned at their common start.
                int64_t earliest = kUnbounded;
                for (const RemuxInput* input : inputs) {
                    if (demuxerStart(*input) != kNoTimestamp)
                        earliest = std::min(earliest, demuxerStart(*input) + input->groupOffset);
                }
                for (RemuxInput* input : inputs) {
                    input->globalOffset = earliest == kUnbounded ? 0 : -earliest;
                    input->windowStart = 0;
                    input->windowEnd = kUnbounded;
                }
            } else if (run->second.begin()->second.front().hls) {
                placeHlsRun(inputs, run->second, std::next(run) == runs.end(), run == runs.begin(), hlsBase,
                            remuxer.mediaEnd, options, recordStart);
            } else {
                placeDashRun(inputs, runs, run, endLimit, windowed, options.live, trimToCommonEnd, minEnd, maxEnd,
                             recordStart);
            }
            remuxer.write(inputs, guard.path, options.mediaFormat, options.includeVideo, options.includeAudio,
                          options.includeSubtitles, &stop);
        }

        int64_t written = 0;
        for (const auto& [index, count] : remuxer.packetCounts)
            written += count;
        if (written == 0)
            throw std::runtime_error("The selected media contained no samples");
        for (const auto& [key, index] : remuxer.streamKeys) {
            if ((key.first == AVMEDIA_TYPE_VIDEO || key.first == AVMEDIA_TYPE_AUDIO) &&
                remuxer.packetCounts[index] == 0)
                throw std::runtime_error("A selected audio or video track contained no samples");
        }
        check.get();
    } catch (...) {
        if (check.valid())
            check.get();
        throw;
    }
    StagedOutput staged{guard.path, remuxer.finish()};
    syncFile(guard.path);
    if (stop.load() != 0)
        throw std::runtime_error("Media finalization interrupted");
    guard.keep = true;
    return staged;
}

}  // namespace tulvo::media
