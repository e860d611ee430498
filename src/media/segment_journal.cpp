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
    store.saveTask(row);
    std::lock_guard lock(control.mutex);
    control.snapshot = row;
}

void syncFile(const std::string& path)
{
    const std::string file = pathToUtf8(longPath(path));
    const int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY);
    if (fd < 0)
        throwErrno("Cannot open media file for synchronization");
    flushDescriptor(fd, "Cannot synchronize media file");
}

void syncDirectory(const std::string& path)
{
    const std::string dir = pathToUtf8(longPath(path));
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        throwErrno("Cannot synchronize media directory");
    flushDescriptor(fd, "Cannot synchronize media directory");
}

SegmentJournal::SegmentJournal(MediaStateStore& store, Control& control, Hooks hooks)
    : store_(store), control_(control), hooks_(std::move(hooks))
{
}

std::optional<int64_t> SegmentJournal::liveAnchor(int64_t period) const
{
    for (auto it = lastSegments.lower_bound(TrackKey{period, std::string()});
         it != lastSegments.end() && it->first.first == period; ++it) {
        if (it->second.type != "subtitle")
            return it->second.start;
    }
    return std::nullopt;
}

bool SegmentJournal::commitSegment(MediaSegment& segment, bool live)
{
    const auto lastIt = lastSegments.find(TrackKey{segment.period, segment.track});
    const MediaSegment* last = lastIt == lastSegments.end() ? nullptr : &lastIt->second;

    // A live HLS track's first segment has no playlist time to go by: its
    // start comes from its own timestamps, near the tracks already recorded.
    if (live && segment.hls && segment.type != "subtitle" && !last && hooks_.segmentStartTime)
        segment.start = hooks_.segmentStartTime(segment, liveAnchor(segment.period));

    const auto storedIt = segments.find(SegmentKey{segment.period, segment.track, segment.number});
    const MediaSegment* stored = storedIt == segments.end() ? nullptr : &storedIt->second;

    if (last) {
        if (segment.hls) {
            if (segment.number > last->number + 1)
                throw std::runtime_error(std::string(kMissingSegments));
            if (!stored) {
                if (segment.number != last->number + 1)
                    return false;  // an older segment the journal never needed
                segment.start = last->start + last->duration;
            } else {
                segment.start = stored->start;
            }
        } else if (last->start + last->duration + 1 < segment.start) {
            throw std::runtime_error(std::string(kMissingSegments));
        }
    }

    segment.bytes = static_cast<int64_t>(std::filesystem::file_size(longPath(segment.path)));
    segment.digest = segmentDigest(segment.path);
    segment.initDigest = segmentDigest(segment.init);

    if (live && stored && stored->digest != segment.digest)
        throw std::runtime_error("A committed live media segment changed while resuming");

    // The row may name the files only once their names are durable too.
    syncDirectories();
    store_.saveSegment(segment);
    applySegment(segment);
    if (hooks_.registerCacheFile) {
        hooks_.registerCacheFile(segment.path);
        hooks_.registerCacheFile(segment.init);
    }
    return true;
}

void SegmentJournal::applySegment(const MediaSegment& segment)
{
    const SegmentKey key{segment.period, segment.track, segment.number};
    if (auto old = segments.find(key); old != segments.end()) {
        trackDurations[segment.period][segment.track] -= old->second.duration;
        SegmentFile& file = segmentFiles[old->second.path];
        if (file.references > 0 && --file.references == 0)
            recordedBytes -= file.bytes;
    }
    segments[key] = segment;
    trackDurations[segment.period][segment.track] += segment.duration;
    SegmentFile& file = segmentFiles[segment.path];
    if (file.references++ == 0) {
        file.bytes = segment.bytes;
        recordedBytes += file.bytes;
    }
    auto [it, inserted] = lastSegments.try_emplace(TrackKey{segment.period, segment.track}, segment);
    if (!inserted && segment.number >= it->second.number)
        it->second = segment;
}

std::string SegmentJournal::segmentDigest(const std::string& path)
{
    if (path.empty())
        return {};
    if (auto it = fileDigests.find(path); it != fileDigests.end())
        return it->second;
    syncFile(path);
    unsyncedDirectories_.insert(parentDirectory(path));
    // A file the transport hashed as it published it need not be read again.
    if (std::optional<std::string> known = hooks_.knownDigest ? hooks_.knownDigest(path) : std::nullopt) {
        fileDigests.emplace(path, *known);
        return *known;
    }
    const std::optional<FileIdentity> identity = fileIdentity(path);
    std::string digest = fileSha256Hex(path);
    if (hooks_.rememberDigest)
        hooks_.rememberDigest(path, digest, identity);
    fileDigests.emplace(path, digest);
    return digest;
}

void SegmentJournal::syncDirectories()
{
    while (!unsyncedDirectories_.empty()) {
        syncDirectory(*unsyncedDirectories_.begin());
        unsyncedDirectories_.erase(unsyncedDirectories_.begin());
    }
}

int64_t SegmentJournal::committedDuration(bool liveHls) const
{
    int64_t total = 0;
    for (const auto& [period, tracks] : trackDurations) {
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
            if (last == lastSegments.end() || last->second.type == "subtitle")
                continue;
            // Live HLS tracks start where the server's window stood, not at
            // 0: only the span all of them cover is complete media.
            const int64_t end = last->second.start + last->second.duration;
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
    saveRow(control_, store_, row);
}

void SegmentJournal::reset()
{
    segments.clear();
    trackDurations.clear();
    lastSegments.clear();
    segmentFiles.clear();
    recordedBytes = 0;
}

}  // namespace tulvo::media
