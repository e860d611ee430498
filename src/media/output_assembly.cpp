// assembleOutput: the recorded segments, checked against their digests,
// split into runs by period and discontinuity, each track of a run one
// remux input, each run placed on the output timeline and written into one
// staging file.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>
#include <thread>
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
void placeHlsRun(const std::vector<RemuxInput*>& inputs, int64_t first, bool lastRun, bool firstRun, int64_t hlsBase,
                 int64_t writtenEnd, const AssemblyOptions& options, int64_t& recordStart)
{
    computeLiveWindows(inputs, hlsBase, kUnbounded, recordStart, firstRun, options.live, options.mediaFormat,
                       options.range && lastRun);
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

// Every selected audio and video stream got packets.
void checkSamples(Remuxer& remuxer)
{
    int64_t written = 0;
    for (const auto& [index, count] : remuxer.packetCounts)
        written += count;
    if (written == 0)
        throw std::runtime_error("The selected media contained no samples");
    for (const auto& [key, index] : remuxer.streamKeys) {
        if ((key.first == AVMEDIA_TYPE_VIDEO || key.first == AVMEDIA_TYPE_AUDIO) && remuxer.packetCounts[index] == 0)
            throw std::runtime_error("A selected audio or video track contained no samples");
    }
}

// Closes the output and makes it durable; a stop request leaves nothing.
StagedOutput closeStaged(Remuxer& remuxer, StagingFileGuard& guard, const std::atomic<uint8_t>& stop)
{
    StagedOutput staged{guard.path, remuxer.finish()};
    syncFile(guard.path);
    if (stop.load() != 0)
        throw std::runtime_error("Media finalization interrupted");
    guard.keep = true;
    return staged;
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
                int64_t first = kUnbounded;
                for (const auto& [track, trackSegments] : run->second)
                    first = std::min(first, trackSegments.front().start);
                placeHlsRun(inputs, first, std::next(run) == runs.end(), run == runs.begin(), hlsBase,
                            remuxer.mediaEnd, options, recordStart);
            } else {
                placeDashRun(inputs, runs, run, endLimit, windowed, options.live, trimToCommonEnd, minEnd, maxEnd,
                             recordStart);
            }
            remuxer.write(inputs, guard.path, options.mediaFormat, options.includeVideo, options.includeAudio,
                          options.includeSubtitles, &stop);
        }

        checkSamples(remuxer);
        check.get();
    } catch (...) {
        if (check.valid())
            check.get();
        throw;
    }
    return closeStaged(remuxer, guard, stop);
}

}  // namespace tulvo::media

namespace tulvo::media {

using RunKey = std::pair<int64_t, int64_t>;  // (period, discontinuity)

namespace {

RunKey runOf(const MediaSegment& segment) { return {segment.period, segment.discontinuity}; }

constexpr auto kFeedPoll = std::chrono::milliseconds(100);

}  // namespace

// The committed segments not yet taken by the remux, per track, and what
// the pipeline said of the tracks' ends. The remux waits on it; a stop
// request reaches the waits through the poll.
struct OutputStream::Feed {
    explicit Feed(const std::atomic<uint8_t>& stopFlag) : stop(stopFlag) {}

    bool stopped() const { return abandoned || stop.load() != 0; }
    bool trackEnded(const std::string& track) const { return closed || ended.contains(track); }

    const std::atomic<uint8_t>& stop;
    std::mutex mutex;
    std::condition_variable changed;
    std::map<std::string, std::deque<MediaSegment>> queued;
    std::map<std::string, int64_t> lastNumber;  // the last segment handed over, per track
    std::set<std::string> ended;
    bool closed = false;  // no track gets more
    bool abandoned = false;
};

// One track's segments of one run, for its RemuxInput.
class OutputStream::TrackSource : public SegmentSource {
public:
    TrackSource(Feed& feed, std::string track, RunKey run) : feed_(feed), track_(std::move(track)), run_(run) {}

    std::optional<MediaSegment> next(const MediaSegment* group) override
    {
        std::unique_lock lock(feed_.mutex);
        while (!feed_.stopped()) {
            std::deque<MediaSegment>& queue = feed_.queued[track_];
            if (!queue.empty()) {
                const MediaSegment& front = queue.front();
                if (runOf(front) != run_ ||
                    (group && (front.init != group->init || front.timeOffset != group->timeOffset)))
                    return std::nullopt;
                MediaSegment taken = std::move(queue.front());
                queue.pop_front();
                return taken;
            }
            if (feed_.trackEnded(track_))
                return std::nullopt;
            feed_.changed.wait_for(lock, kFeedPoll);
        }
        return std::nullopt;
    }

private:
    Feed& feed_;
    std::string track_;
    RunKey run_;
};

OutputStream::OutputStream(std::vector<std::string> tracks, const std::string& output, const std::string& cacheDir,
                           AssemblyOptions options, const std::atomic<uint8_t>& stop)
    : feed_(std::make_unique<Feed>(stop)),
      tracks_(std::move(tracks)),
      staging_(pathToUtf8(longPath(stagingPath(output, pathToUtf8(longPath(cacheDir).filename()))))),
      options_(std::move(options)),
      stop_(stop)
{
    std::sort(tracks_.begin(), tracks_.end());
    tracks_.erase(std::unique(tracks_.begin(), tracks_.end()), tracks_.end());
    thread_ = std::thread([this] { remux(); });
}

OutputStream::~OutputStream()
{
    {
        std::lock_guard lock(feed_->mutex);
        feed_->abandoned = true;
    }
    feed_->changed.notify_all();
    if (thread_.joinable())
        thread_.join();
}

bool OutputStream::add(const MediaSegment& segment)
{
    if (!std::binary_search(tracks_.begin(), tracks_.end(), segment.track))
        return false;
    {
        std::lock_guard lock(feed_->mutex);
        // A segment committed again in the same run is in the output already.
        const auto last = feed_->lastNumber.find(segment.track);
        if (last != feed_->lastNumber.end() && segment.number <= last->second)
            return true;
        feed_->lastNumber[segment.track] = segment.number;
        feed_->queued[segment.track].push_back(segment);
    }
    feed_->changed.notify_all();
    return true;
}

void OutputStream::endTrack(const std::string& track)
{
    {
        std::lock_guard lock(feed_->mutex);
        feed_->ended.insert(track);
    }
    feed_->changed.notify_all();
}

void OutputStream::check()
{
    std::lock_guard lock(feed_->mutex);
    if (failure_)
        std::rethrow_exception(failure_);
}

StagedOutput OutputStream::finish()
{
    {
        std::lock_guard lock(feed_->mutex);
        feed_->closed = true;
    }
    feed_->changed.notify_all();
    thread_.join();
    if (failure_)
        std::rethrow_exception(failure_);
    return staged_;
}

std::optional<std::map<std::string, MediaSegment>> OutputStream::nextRun()
{
    // Every track has its next segment, or has ended: the earliest run is known.
    std::unique_lock lock(feed_->mutex);
    while (true) {
        if (feed_->stopped())
            throw std::runtime_error("Media finalization interrupted");
        bool known = true;
        std::map<std::string, MediaSegment> fronts;
        for (const std::string& track : tracks_) {
            const std::deque<MediaSegment>& queue = feed_->queued[track];
            if (!queue.empty())
                fronts.emplace(track, queue.front());
            else if (!feed_->trackEnded(track))
                known = false;
        }
        if (known) {
            if (fronts.empty())
                return std::nullopt;
            RunKey earliest = runOf(fronts.begin()->second);
            for (const auto& [track, front] : fronts)
                earliest = std::min(earliest, runOf(front));
            std::erase_if(fronts, [&](const auto& entry) { return runOf(entry.second) != earliest; });
            return fronts;
        }
        feed_->changed.wait_for(lock, kFeedPoll);
    }
}

void OutputStream::remux()
{
    try {
        StagingFileGuard guard(staging_);
        Remuxer remuxer;
        int64_t recordStart = kNoTimestamp;
        int64_t hlsBase = kUnbounded;
        bool firstRun = true;
        while (std::optional<std::map<std::string, MediaSegment>> run = nextRun()) {
            int64_t first = kUnbounded;
            for (const auto& [track, front] : *run)
                first = std::min(first, front.start);
            if (firstRun)
                hlsBase = first;  // starts only grow from the first segments on
            std::vector<std::unique_ptr<TrackSource>> sources;
            std::vector<std::unique_ptr<RemuxInput>> owned;
            std::vector<RemuxInput*> inputs;
            for (const auto& [track, front] : *run) {
                sources.push_back(std::make_unique<TrackSource>(*feed_, track, runOf(front)));
                auto input = std::make_unique<RemuxInput>();
                input->stopFlag = &stop_;
                input->trackType = front.type;
                input->hlsBase = hlsBase;
                input->source = sources.back().get();
                if (!input->openNextGroup())
                    throw std::runtime_error("Media finalization interrupted");
                inputs.push_back(input.get());
                owned.push_back(std::move(input));
            }
            placeHlsRun(inputs, first, false, firstRun, hlsBase, remuxer.mediaEnd, options_, recordStart);
            remuxer.write(inputs, guard.path, options_.mediaFormat, options_.includeVideo, options_.includeAudio,
                          options_.includeSubtitles, &stop_);
            firstRun = false;
        }
        if (firstRun)
            throw std::runtime_error("No complete media segments were received");
        checkSamples(remuxer);
        StagedOutput staged = closeStaged(remuxer, guard, stop_);
        std::lock_guard lock(feed_->mutex);
        staged_ = std::move(staged);
    } catch (...) {
        std::lock_guard lock(feed_->mutex);
        failure_ = std::current_exception();
    }
}

bool streamsWhileRecording(const AssemblyOptions& options, bool hls)
{
    // Only an on-demand HLS presentation without a range has windows that its
    // first segments settle: the others are cut at ends known at the end.
    return hls && !options.live && !options.range && !options.collection;
}

}  // namespace tulvo::media
