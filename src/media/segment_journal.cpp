/*
 * Turns fetched segments into queued store rows, keeps running totals and every track's last
 * segment in memory, and writes the rows out in groups. commitSegment checks a segment against its
 * track's last one, then hashes, counts and queues it; publishProgress derives the task's lengths
 * from those counts. Rows reach the store with the next group, so lookups search the queue before
 * the store. When a run resumes, the stored rows must be counted before new segments are
 * committed, or the gap checks have nothing to compare with.
 */
#include "media/segment_journal.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <limits>
#include <stdexcept>
#include <system_error>

#include "core/path.h"
#include "media/control.h"
#include "media/media_cache.h"
#include "media/media_paths.h"

namespace tulvo::media {

namespace {

constexpr std::string_view kMissingSegments = "Media segments are missing; refusing to save an incomplete presentation";

[[noreturn]] void throwErrno(const char* what)
{
    throw std::system_error(errno, std::generic_category(), what);
}

void flushDescriptor(int fd, const char* what)
{
    if (::fsync(fd) != 0) {
        // close may overwrite errno, so the reason of the failed fsync is saved first.
        const int error = errno;
        ::close(fd);
        throw std::system_error(error, std::generic_category(), what);
    }
    ::close(fd);
}

std::string parentDirectory(const std::string& path)
{
    return pathToUtf8(longPath(path).parent_path());
}

}  // namespace

MediaRow rowSnapshot(Control& control)
{
    std::lock_guard lock(control.mutex);
    return control.snapshot;
}

void saveRow(Control& control, MediaStateStore& store, const MediaRow& row)
{
    // Saved first and outside the lock: if the store throws, the snapshot keeps the old row.
    store.saveTask(row);
    std::lock_guard lock(control.mutex);
    control.snapshot = row;
}

void syncFile(const std::string& path)
{
    const std::string file = pathToUtf8(longPath(path));
    // Without O_CREAT a missing file is an error here, not a new empty file that syncs without
    // complaint.
    const int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0)
        throwErrno("Cannot open media file for synchronization");
    // The data and what reading it needs (its size); not its times.
    if (::fdatasync(fd) != 0) {
        const int error = errno;
        ::close(fd);
        throw std::system_error(error, std::generic_category(), "Cannot synchronize media file");
    }
    ::close(fd);
}

void syncDirectory(const std::string& path)
{
    const std::string dir = pathToUtf8(longPath(path));
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        throwErrno("Cannot synchronize media directory");
    flushDescriptor(fd, "Cannot synchronize media directory");
}

// lastGroup_ is set through now(), which reads hooks_, so hooks_ must stay declared before it in
// the class.
SegmentJournal::SegmentJournal(MediaStateStore& store, Control& control, Hooks hooks)
    : store_(store), control_(control), hooks_(std::move(hooks)), lastGroup_(now())
{
}

SegmentJournal::Clock::time_point SegmentJournal::now() const
{
    return hooks_.now ? hooks_.now() : Clock::now();
}

std::optional<int64_t> SegmentJournal::liveAnchor(int64_t period) const
{
    // The empty string sorts before any track name, so the search lands on the period's first
    // track; the loop then takes the first one that is not a subtitle track.
    for (auto it = lastSegments.lower_bound(TrackKey{period, std::string()});
         it != lastSegments.end() && it->first.first == period; ++it) {
        if (it->second.type != "subtitle")
            return it->second.start;
    }
    return std::nullopt;
}

std::optional<MediaSegment> SegmentJournal::committed(const MediaSegment& segment) const
{
    for (auto it = queued_.rbegin(); it != queued_.rend(); ++it) {
        if (it->period == segment.period && it->track == segment.track && it->number == segment.number)
            return *it;
    }
    return store_.findSegment(segment.period, segment.track, segment.number);
}

bool SegmentJournal::namedElsewhere(const std::string& path, const MediaSegment& segment) const
{
    for (const MediaSegment& queued : queued_) {
        // The segment's own key is skipped, so the row being replaced does not count as another
        // user of its file.
        const bool sameKey =
            queued.period == segment.period && queued.track == segment.track && queued.number == segment.number;
        if (!sameKey && queued.path == path)
            return true;
    }
    return store_.pathNamedElsewhere(path, segment.period, segment.track, segment.number);
}

bool SegmentJournal::commitSegment(MediaSegment& segment, bool live)
{
    const auto lastIt = lastSegments.find(TrackKey{segment.period, segment.track});
    const MediaSegment* last = lastIt == lastSegments.end() ? nullptr : &lastIt->second;

    // A live HLS track's first segment has no playlist time to go by: its
    // start comes from its own timestamps, near the tracks already recorded.
    if (live && segment.hls && segment.type != "subtitle" && !last && hooks_.segmentStartTime)
        segment.start = hooks_.segmentStartTime(segment, liveAnchor(segment.period));

    // Only a segment at or before the track's last can have been committed.
    std::optional<MediaSegment> stored;
    if (last && segment.number <= last->number)
        stored = committed(segment);

    if (last) {
        // HLS continuity goes by number. With 7 as the last, 8 is next, 9 throws as a gap, and 7
        // or lower passes only when it was committed before.
        if (segment.hls) {
            if (segment.number > last->number + 1)
                throw std::runtime_error(std::string(kMissingSegments));
            if (!stored) {
                if (segment.number != last->number + 1)
                    return false;  // an older segment the journal never needed
                // Chained to the previous end, whatever start the caller gave: a last segment at
                // 12000 lasting 4000 puts this one at 16000.
                segment.start = last->start + last->duration;
            } else {
                segment.start = stored->start;
            }
        } else if (last->start + last->duration + 1 < segment.start) {
            // Times decide here, with a slack of 1: after a segment ending at 4000, a start of
            // 4001 passes and 4002 throws.
            throw std::runtime_error(std::string(kMissingSegments));
        }
    }

    segment.bytes = static_cast<int64_t>(std::filesystem::file_size(longPath(segment.path)));
    segment.digest = segmentDigest(segment.path);
    segment.initDigest = segmentDigest(segment.init);

    if (live && stored && stored->digest != segment.digest)
        throw std::runtime_error("A committed live media segment changed while resuming");

    if (live) {
        // What the source drops cannot be fetched again: a live file is on
        // disk before its row is.
        for (const std::string* path : {&segment.path, &segment.init}) {
            if (!path->empty() && unsyncedFiles_.insert(*path).second)
                unsyncedDirectories_.insert(parentDirectory(*path));
        }
    }
    count(segment, stored);
    std::erase_if(queued_, [&](const MediaSegment& queued) {
        return queued.period == segment.period && queued.track == segment.track && queued.number == segment.number;
    });
    queued_.push_back(segment);
    if (hooks_.registerCacheFile) {
        hooks_.registerCacheFile(segment.path);
        hooks_.registerCacheFile(segment.init);
    }
    return true;
}

void SegmentJournal::count(const MediaSegment& segment, const std::optional<MediaSegment>& replaced)
{
    // The replaced row comes off before the new one is added: a segment of 4000 recommitted as
    // 4200 moves the track's total by 200.
    if (replaced) {
        trackDurations[segment.period][segment.track] -= replaced->duration;
        // With a changed path, the old file's bytes come off only when no other row names it. The
        // addition below asks the same, so a 1000-byte file shared by two segments adds 1000, not
        // 2000.
        if (replaced->path != segment.path && !namedElsewhere(replaced->path, segment))
            recordedBytes -= replaced->bytes;
    }
    trackDurations[segment.period][segment.track] += segment.duration;
    if ((!replaced || replaced->path != segment.path) && !namedElsewhere(segment.path, segment))
        recordedBytes += segment.bytes;
    auto [it, inserted] = lastSegments.try_emplace(TrackKey{segment.period, segment.track}, segment);
    // An older segment committed again must not move the last one back, or the next new number
    // would look like a gap.
    if (!inserted && segment.number >= it->second.number)
        it->second = segment;
}

// Adds the row unconditionally, without looking for an earlier count of its key or for a shared
// file, so a row must be passed in once.
void SegmentJournal::applySegment(const MediaSegment& segment)
{
    trackDurations[segment.period][segment.track] += segment.duration;
    recordedBytes += segment.bytes;
    auto [it, inserted] = lastSegments.try_emplace(TrackKey{segment.period, segment.track}, segment);
    if (!inserted && segment.number >= it->second.number)
        it->second = segment;
}

void SegmentJournal::rebuild()
{
    reset();
    store_.forEachSegment([this](const MediaSegment& segment) { applySegment(segment); });
    // A file that several rows name counts once.
    recordedBytes = store_.recordedBytes();
}

std::string SegmentJournal::segmentDigest(const std::string& path)
{
    if (path.empty())
        return {};
    // A file the transport hashed as it wrote or verified it is not read again.
    if (std::optional<std::string> known = hooks_.knownDigest ? hooks_.knownDigest(path) : std::nullopt)
        return *known;
    if (auto it = fileDigests_.find(path); it != fileDigests_.end())
        return it->second;
    // Taken before the read, so a file replaced during hashing is not remembered under its new
    // identity.
    const std::optional<FileIdentity> identity = fileIdentity(path);
    std::string digest = fileSha256Hex(path);
    if (hooks_.rememberDigest)
        hooks_.rememberDigest(path, digest, identity);
    fileDigests_.emplace(path, digest);
    return digest;
}

void SegmentJournal::keepFile(const std::string& path) { keptFiles_.push_back(path); }

void SegmentJournal::flush(bool force)
{
    // With nothing queued even a forced call writes nothing and lastGroup_ stays as it was, so
    // after an idle second the next queued row is written by the first flush that sees it.
    if (queued_.empty() && keptFiles_.empty() && !progress_)
        return;
    const Clock::time_point at = now();
    if (!force && at - lastGroup_ < kGroupInterval)
        return;
    writeGroup(force, at);
}

void SegmentJournal::flushBeforePublication()
{
    if (!queued_.empty() || !keptFiles_.empty() || progress_)
        writeGroup(false, now());
}

void SegmentJournal::writeGroup(bool wait, Clock::time_point at)
{
    for (const std::string& path : unsyncedFiles_)
        syncFile(path);
    // The rows may name the files only once their names are durable too.
    for (const std::string& directory : unsyncedDirectories_)
        syncDirectory(directory);
    // Between those the disk is not waited for: a crash may lose a group,
    // whose files are fetched again. A live file must be durable first.
    store_.saveCommits(queued_, keptFiles_, progress_ ? &*progress_ : nullptr, wait || !unsyncedFiles_.empty());
    // Cleared once saveCommits has returned: a throw above leaves rows, files and progress queued,
    // and the next group syncs and writes them again.
    queued_.clear();
    keptFiles_.clear();
    progress_.reset();
    unsyncedFiles_.clear();
    unsyncedDirectories_.clear();
    fileDigests_.clear();
    lastGroup_ = at;
}

int64_t SegmentJournal::committedDuration(bool liveHls) const
{
    int64_t total = 0;
    for (const auto& [period, tracks] : trackDurations) {
        // Without this, the untouched maximum below would be added to the total for an empty
        // period.
        if (tracks.empty())
            continue;
        int64_t minimum = std::numeric_limits<int64_t>::max();
        int64_t windowStart = std::numeric_limits<int64_t>::min();
        int64_t windowEnd = std::numeric_limits<int64_t>::max();
        bool windows = false;
        for (const auto& [track, duration] : tracks) {
            minimum = std::min(minimum, duration);
            if (!liveHls)
                continue;
            const auto last = lastSegments.find(TrackKey{period, track});
            // Subtitle tracks stay out of the window but have already entered the minimum, so one
            // with a total of 0 makes the whole period count 0.
            if (last == lastSegments.end() || last->second.type == "subtitle")
                continue;
            // Live HLS tracks start where the server's window stood, not at
            // 0: only the span all of them cover is complete media.
            const int64_t end = last->second.start + last->second.duration;
            // A track's end less its total is its start. Video ending at 14000 and audio ending at
            // 13000, both with 10000 recorded, cover 4000 to 14000 and 3000 to 13000, so the
            // period counts 9000, not 10000.
            windowStart = std::max(windowStart, end - duration);
            windowEnd = std::min(windowEnd, end);
            windows = true;
        }
        if (liveHls && minimum > 0 && windows)
            total += std::max<int64_t>(0, windowEnd - windowStart);
        else
            total += minimum;
    }
    return total;
}

void SegmentJournal::publishProgress(bool live)
{
    MediaRow row = rowSnapshot(control_);
    row.downloadedLength = recordedBytes;
    row.completedDuration = committedDuration(live && row.protocol == "hls");
    {
        std::lock_guard lock(control_.mutex);
        control_.snapshot = row;
    }
    // A later call before the write replaces this row, so a group writes one progress row at most.
    progress_ = std::move(row);
}

// The Control's snapshot is not touched, so it shows the old lengths until publishProgress is
// called again.
void SegmentJournal::reset()
{
    queued_.clear();
    keptFiles_.clear();
    progress_.reset();
    unsyncedFiles_.clear();
    unsyncedDirectories_.clear();
    fileDigests_.clear();
    trackDurations.clear();
    lastSegments.clear();
    recordedBytes = 0;
}

bool SegmentJournal::empty() const { return lastSegments.empty() && queued_.empty(); }

}  // namespace tulvo::media
