// The output remuxed while recording: the segments each track commits wait
// in the feed until the remux's thread takes them, after the segments
// earlier runs stored when the recording resumes; the thread writes one run
// (period, discontinuity) after another, placed as the assembly at the end
// places them (output_runs.h).
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <limits>
#include <mutex>
#include <stdexcept>

#include "core/path.h"
#include "media/media_cache.h"
#include "media/media_paths.h"
#include "media/output_runs.h"
#include "media/publication.h"
#include "media/remux_input.h"
#include "media/remuxer.h"

namespace tulvo::media {

namespace {

constexpr auto kFeedPoll = std::chrono::milliseconds(100);
// An on-demand recording holds back its commits while this many segments
// wait for the remux: fetching further ahead would only hold more.
constexpr size_t kQueuedSegments = 8;
// Stored segments are read from the store this many at a time.
constexpr int64_t kStoredPage = 256;

// Where a segment stands in its track: segments are committed in this order.
using Place = std::pair<int64_t, int64_t>;  // (period, number)
Place placeOf(const MediaSegment& segment) { return {segment.period, segment.number}; }

// Whether `segment` belongs to `run` and, when `group` is given, continues
// it (the same initialisation and time offset).
bool belongs(const MediaSegment& segment, const RunKey& run, const MediaSegment* group)
{
    return runOf(segment) == run && (!group || (segment.init == group->init && segment.timeOffset == group->timeOffset));
}

[[noreturn]] void damaged()
{
    throw std::runtime_error("Media recovery data is damaged; resume to fetch it again");
}

}  // namespace

// The committed segments not yet taken by the remux, per track, and what
// is known of where each run ends. The remux waits on it; a stop request
// reaches the waits through the poll.
struct OutputStream::Feed {
    struct Queued {
        MediaSegment segment;
        SharedBody body;
    };
    struct Track {
        std::deque<Queued> queued;
        std::optional<RunKey> lastRun;  // of the last segment known to come (stored or added)
        std::optional<Place> lastPlace;  // of the last one handed over
        bool ended = false;  // no more segments until a new period selects it
        std::optional<RunKey> endedThrough;  // its segments stopped after this run
    };
    // How far one track's segments of one run reach (milliseconds).
    struct Span {
        int64_t end = std::numeric_limits<int64_t>::min();
        int64_t latestStart = std::numeric_limits<int64_t>::min();
    };

    explicit Feed(const std::atomic<uint8_t>& stopFlag) : stop(stopFlag) {}

    bool stopped() const { return abandoned || stop.load() != 0; }
    bool trackEnded(const Track& track) const { return closed || track.ended; }
    // Whether every segment `track` has in `run` is known.
    bool settled(const Track& track, const RunKey& run) const
    {
        return closed || track.ended || (track.lastRun && *track.lastRun > run) ||
               (track.endedThrough && *track.endedThrough >= run);
    }
    void learn(const std::string& track, const RunKey& run, int64_t latestStart, int64_t end)
    {
        Span& span = spans[run][track];
        span.end = std::max(span.end, end);
        span.latestStart = std::max(span.latestStart, latestStart);
    }
    void changedNow()
    {
        ++version;
        changed.notify_all();
    }
    // The remux waits for the pipeline; commits held back go on meanwhile.
    void await(std::unique_lock<std::mutex>& lock)
    {
        waiting = true;
        room.notify_all();
        changed.wait_for(lock, kFeedPoll);
        waiting = false;
    }

    const std::atomic<uint8_t>& stop;
    std::mutex mutex;
    std::condition_variable changed;  // the remux waits on it
    std::condition_variable room;  // commits held back wait on it
    std::map<std::string, Track> tracks;
    std::map<RunKey, std::map<std::string, Span>> spans;
    size_t queuedCount = 0;
    uint64_t version = 0;  // counts changes, so that a wait for one misses none
    bool waiting = false;  // the remux waits for the pipeline
    bool closed = false;  // no track gets more
    bool abandoned = false;
    bool done = false;  // the remux's thread has ended
};

// A resumed recording's stored segments not yet taken; the remux's thread's alone.
struct OutputStream::Stored {
    struct Cursor {
        std::deque<MediaSegment> page;
        std::optional<Place> after;  // of the last row read
        bool done = false;
    };

    StoredSegments segments;
    std::unique_ptr<MediaStateStore> store;  // opened on the remux's thread
    std::map<std::string, Cursor> cursors;
    std::map<std::string, std::string> checked;  // files already found intact, with their digests
};

// The run being written.
struct OutputStream::Run {
    RunKey key;
    std::vector<std::string> tracks;  // per input
    std::vector<RemuxInput*> inputs;
    RunPlace place;
    int64_t recordStart = kNoTimestamp;
    int64_t windowEnd = std::numeric_limits<int64_t>::min();  // as last set
};

// One track's segments of one run, for its RemuxInput.
class OutputStream::TrackSource : public SegmentSource {
public:
    TrackSource(OutputStream& stream, std::string track, RunKey run)
        : stream_(stream), track_(std::move(track)), run_(run)
    {
    }

    std::optional<Taken> next(const MediaSegment* group) override
    {
        try {
            return take(group);
        } catch (...) {
            stream_.sourceFailure_ = std::current_exception();
            throw;
        }
    }

    bool widenWindow() override { return stream_.widenWindow(); }

private:
    std::optional<Taken> take(const MediaSegment* group)
    {
        // Stored segments come before every one committed since.
        if (std::optional<MediaSegment> stored = stream_.storedFront(track_)) {
            if (!belongs(*stored, run_, group))
                return std::nullopt;
            stream_.takeStored(track_);
            return Taken{std::move(*stored), nullptr};
        }
        Feed& feed = *stream_.feed_;
        std::unique_lock lock(feed.mutex);
        Feed::Track& track = feed.tracks[track_];
        while (!feed.stopped()) {
            if (!track.queued.empty()) {
                Feed::Queued& front = track.queued.front();
                if (!belongs(front.segment, run_, group))
                    return std::nullopt;
                Taken taken{std::move(front.segment), std::move(front.body)};
                track.queued.pop_front();
                --feed.queuedCount;
                feed.room.notify_all();
                return taken;
            }
            if (feed.trackEnded(track))
                return std::nullopt;
            feed.await(lock);
        }
        return std::nullopt;
    }

    OutputStream& stream_;
    std::string track_;
    RunKey run_;
};

OutputStream::OutputStream(std::vector<std::string> tracks, const std::string& output, const std::string& cacheDir,
                           AssemblyOptions options, const std::atomic<uint8_t>& stop,
                           std::optional<StoredSegments> stored)
    : feed_(std::make_unique<Feed>(stop)),
      staging_(pathToUtf8(longPath(stagingPath(output, pathToUtf8(longPath(cacheDir).filename()))))),
      options_(std::move(options)),
      stop_(stop)
{
    for (const std::string& track : tracks)
        feed_->tracks[track];
    if (stored) {
        stored_ = std::make_unique<Stored>();
        stored_->segments = std::move(*stored);
        for (const auto& [name, last] : stored_->segments.last) {
            const bool selected = std::find(tracks.begin(), tracks.end(), name) != tracks.end();
            Feed::Track& track = feed_->tracks[name];
            track.lastRun = runOf(last);
            track.lastPlace = placeOf(last);
            if (!selected) {
                track.ended = true;
                track.endedThrough = runOf(last);
            }
            stored_->cursors[name];
        }
        for (const RecordedSpan& span : stored_->segments.spans)
            feed_->learn(span.track, {span.period, span.discontinuity}, span.latestStart, span.end);
    }
    thread_ = std::thread([this] { remux(); });
}

OutputStream::~OutputStream()
{
    {
        std::lock_guard lock(feed_->mutex);
        feed_->abandoned = true;
        feed_->changedNow();
    }
    feed_->room.notify_all();
    if (thread_.joinable())
        thread_.join();
}

bool OutputStream::add(const MediaSegment& segment, SharedBody body)
{
    Feed& feed = *feed_;
    std::unique_lock lock(feed.mutex);
    const auto found = feed.tracks.find(segment.track);
    if (found == feed.tracks.end())
        return false;
    Feed::Track& track = found->second;
    // A segment committed again is in the output already.
    if (track.lastPlace && placeOf(segment) <= *track.lastPlace)
        return true;
    // An on-demand recording whose remux falls behind holds back, so that
    // fetching waits for it rather than memory grows; a live one cannot.
    while (!options_.live && feed.queuedCount >= kQueuedSegments && !feed.waiting && !feed.done && !feed.stopped())
        feed.room.wait_for(lock, kFeedPoll);
    track.lastPlace = placeOf(segment);
    track.lastRun = std::max(track.lastRun.value_or(runOf(segment)), runOf(segment));
    track.ended = false;
    feed.learn(segment.track, runOf(segment), segment.start, segment.start + segment.duration);
    track.queued.push_back({segment, std::move(body)});
    ++feed.queuedCount;
    // The remux has work again until it says it waits once more: a commit
    // that came before it woke up must not count it as waiting.
    feed.waiting = false;
    feed.changedNow();
    return true;
}

void OutputStream::addTracks(const std::vector<std::string>& tracks)
{
    std::lock_guard lock(feed_->mutex);
    for (const std::string& name : tracks)
        feed_->tracks[name].ended = false;
    feed_->changedNow();
}

void OutputStream::endTrack(const std::string& track)
{
    std::lock_guard lock(feed_->mutex);
    Feed::Track& ended = feed_->tracks[track];
    ended.ended = true;
    ended.endedThrough = ended.lastRun;
    feed_->changedNow();
}

void OutputStream::check()
{
    std::lock_guard lock(feed_->mutex);
    if (failure_)
        std::rethrow_exception(failure_);
}

bool OutputStream::waiting() const
{
    std::lock_guard lock(feed_->mutex);
    return feed_->waiting;
}

StagedOutput OutputStream::finish()
{
    {
        std::lock_guard lock(feed_->mutex);
        feed_->closed = true;
        feed_->changedNow();
    }
    thread_.join();
    if (failure_)
        std::rethrow_exception(failure_);
    return staged_;
}

std::optional<MediaSegment> OutputStream::storedFront(const std::string& track)
{
    if (!stored_)
        return std::nullopt;
    const auto found = stored_->cursors.find(track);
    if (found == stored_->cursors.end())
        return std::nullopt;
    Stored::Cursor& cursor = found->second;
    if (cursor.page.empty() && !cursor.done) {
        if (!stored_->store)
            stored_->store = std::make_unique<MediaStateStore>(stored_->segments.mediaDir, stored_->segments.gid);
        const Place last = placeOf(stored_->segments.last.at(track));
        const Place after = cursor.after.value_or(Place{std::numeric_limits<int64_t>::min(),
                                                        std::numeric_limits<int64_t>::min()});
        std::vector<MediaSegment> rows = stored_->store->segmentsAfter(track, after.first, after.second, kStoredPage);
        cursor.done = static_cast<int64_t>(rows.size()) < kStoredPage;
        for (MediaSegment& row : rows) {
            // Rows this run stores come after the stored ones; they are in the feed.
            if (placeOf(row) > last) {
                cursor.done = true;
                break;
            }
            cursor.after = placeOf(row);
            cursor.page.push_back(std::move(row));
        }
    }
    if (cursor.page.empty())
        return std::nullopt;
    return cursor.page.front();
}

void OutputStream::takeStored(const std::string& track)
{
    Stored::Cursor& cursor = stored_->cursors.at(track);
    const MediaSegment segment = std::move(cursor.page.front());
    cursor.page.pop_front();
    // Files of an earlier run are trusted only with the digests they were
    // recorded with.
    for (const auto& [path, digest] : {std::pair{&segment.path, &segment.digest},
                                       std::pair{&segment.init, &segment.initDigest}}) {
        if (path->empty())
            continue;
        const auto checked = stored_->checked.find(*path);
        if (checked != stored_->checked.end()) {
            if (checked->second != *digest)
                damaged();
            continue;
        }
        if (fileSha256Hex(*path) != *digest)
            damaged();
        // A segment file is read once; an initialisation file again and again.
        if (path == &segment.init)
            stored_->checked.emplace(*path, *digest);
    }
}

std::optional<std::map<std::string, MediaSegment>> OutputStream::nextRun()
{
    // Every track has its next segment, or has ended: the earliest run is known.
    Feed& feed = *feed_;
    while (true) {
        if (feed.stopped())
            throw std::runtime_error("Media finalization interrupted");
        std::map<std::string, MediaSegment> stored;
        if (stored_) {
            for (const auto& [track, cursor] : stored_->cursors) {
                if (std::optional<MediaSegment> front = storedFront(track))
                    stored.emplace(track, std::move(*front));
            }
        }
        std::unique_lock lock(feed.mutex);
        bool known = true;
        std::map<std::string, MediaSegment> fronts;
        for (const auto& [name, track] : feed.tracks) {
            if (auto front = stored.find(name); front != stored.end())
                fronts.emplace(name, std::move(front->second));
            else if (!track.queued.empty())
                fronts.emplace(name, track.queued.front().segment);
            else if (!feed.trackEnded(track))
                known = false;
        }
        if (known && !fronts.empty()) {
            RunKey earliest = runOf(fronts.begin()->second);
            for (const auto& [track, front] : fronts)
                earliest = std::min(earliest, runOf(front));
            std::erase_if(fronts, [&](const auto& entry) { return runOf(entry.second) != earliest; });
            return fronts;
        }
        // All tracks ended without closing: a new period may select more.
        if (known && feed.closed)
            return std::nullopt;
        feed.await(lock);
    }
}

RunExtent OutputStream::extentOf(const Run& run) const
{
    const Feed& feed = *feed_;
    RunExtent extent;
    const auto spans = feed.spans.find(run.key);
    for (const std::string& track : run.tracks) {
        int64_t end = kNoTimestamp;
        if (spans != feed.spans.end()) {
            if (const auto span = spans->second.find(track); span != spans->second.end())
                end = span->second.end;
        }
        extent.ends.push_back(end);
    }
    if (spans != feed.spans.end()) {
        for (const auto& [track, span] : spans->second)
            extent.latestStart = std::max(extent.latestStart, span.latestStart);
    }
    const auto later = feed.spans.upper_bound(run.key);
    extent.later = later != feed.spans.end();
    for (auto next = later; next != feed.spans.end(); ++next) {
        if (next->first.first > run.key.first) {
            extent.nextPeriod = next->first.first;
            break;
        }
    }
    extent.final = std::all_of(run.tracks.begin(), run.tracks.end(), [&](const std::string& track) {
        return feed.settled(feed.tracks.at(track), run.key);
    });
    return extent;
}

bool OutputStream::setWindows(Run& run, bool* grew)
{
    const RunExtent extent = extentOf(run);
    const int64_t end = runWindowEnd(run.inputs, extent, run.place, options_, run.recordStart);
    if (grew)
        *grew = end > run.windowEnd;
    if (end > run.windowEnd || extent.final) {
        run.windowEnd = end;
        for (RemuxInput* input : run.inputs)
            input->windowEnd = end;
    }
    return extent.final;
}

bool OutputStream::widenWindow()
{
    Feed& feed = *feed_;
    std::unique_lock lock(feed.mutex);
    while (!feed.stopped()) {
        const uint64_t seen = feed.version;
        bool grew = false;
        if (setWindows(*run_, &grew))
            return false;
        if (grew)
            return true;
        while (feed.version == seen && !feed.stopped())
            feed.await(lock);
    }
    return false;
}

void OutputStream::remux()
{
    try {
        StagingFileGuard guard(staging_);
        Remuxer remuxer;
        int64_t recordStart = kNoTimestamp;
        int64_t hlsBase = kUnbounded;
        bool firstRun = true;
        while (std::optional<std::map<std::string, MediaSegment>> fronts = nextRun()) {
            auto run = std::make_unique<Run>();
            run->key = runOf(fronts->begin()->second);
            int64_t first = kUnbounded;
            for (const auto& [track, front] : *fronts)
                first = std::min(first, front.start);
            if (firstRun)
                hlsBase = first;  // starts only grow from the first segments on
            std::vector<std::unique_ptr<TrackSource>> sources;
            std::vector<std::unique_ptr<RemuxInput>> owned;
            for (const auto& [track, front] : *fronts) {
                sources.push_back(std::make_unique<TrackSource>(*this, track, run->key));
                auto input = std::make_unique<RemuxInput>();
                input->stopFlag = &stop_;
                input->trackType = front.type;
                input->hlsBase = hlsBase;
                input->source = sources.back().get();
                if (!input->openNextGroup())
                    throw std::runtime_error("Media finalization interrupted");
                run->tracks.push_back(track);
                run->inputs.push_back(input.get());
                owned.push_back(std::move(input));
            }
            run->place = fronts->begin()->second.hls
                             ? placeHlsRun(run->inputs, first, firstRun, hlsBase, remuxer.mediaEnd, options_,
                                           recordStart)
                             : placeDashRun(run->inputs, run->key.first, options_, recordStart);
            run->recordStart = recordStart;
            run_ = std::move(run);
            {
                std::lock_guard lock(feed_->mutex);
                setWindows(*run_);
            }
            remuxer.write(run_->inputs, staging_, options_.mediaFormat, options_.includeVideo, options_.includeAudio,
                          options_.includeSubtitles, &stop_);
            {
                // Every input read its segments to the end, so the run's
                // end is final: a live run whose tracks never overlap fails
                // here even when no packet asked.
                std::lock_guard lock(feed_->mutex);
                if (!feed_->stopped())
                    setWindows(*run_);
                feed_->spans.erase(feed_->spans.begin(), feed_->spans.upper_bound(run_->key));
            }
            run_.reset();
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
        failure_ = sourceFailure_ ? sourceFailure_ : std::current_exception();
    }
    std::lock_guard lock(feed_->mutex);
    feed_->done = true;
    feed_->room.notify_all();
}

bool streamsWhileRecording(const AssemblyOptions& options)
{
    // A captured collection's tracks are aligned at their common start,
    // which only the end knows.
    return !options.collection;
}

}  // namespace tulvo::media
