// The segment journal of one pipeline run: every segment the run fetched is
// checked (no gap, no changed live segment), made durable (file flushed, its
// directory entry flushed, then hashed) and written as one row of the media
// store before the run moves on, so a crash never costs more than the segment
// in flight. It keeps in memory what the rows say: the committed segments,
// each track's last one and running totals for progress.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <utility>

#include "media/media_cache.h"
#include "media/media_row.h"
#include "media/media_state_store.h"

namespace tulvo::media {

struct Control;

// (period, track, number): the store's key and order of a segment.
using SegmentKey = std::tuple<int64_t, std::string, int64_t>;
// (period, track).
using TrackKey = std::pair<int64_t, std::string>;

struct SegmentFile {
    int32_t references = 0;
    int64_t bytes = 0;
};

// A copy of the Control's media fields, taken under its mutex.
MediaRow rowSnapshot(Control& control);
// Writes the row to the store, then makes it the Control's snapshot.
void saveRow(Control& control, MediaStateStore& store, const MediaRow& row);

// Opens the existing file for writing, flushes it to the device and closes
// it. Throws std::system_error "Cannot open media file for synchronization"
// or "Cannot synchronize media file".
void syncFile(const std::string& path);
// The same for a directory, so that names created or renamed in it survive
// a power cut. Throws std::system_error "Cannot synchronize media directory".
void syncDirectory(const std::string& path);

class SegmentJournal {
public:
    struct Hooks {
        // Records a committed file in the transport's cache index.
        std::function<void(const std::string& path)> registerCacheFile;
        // The start of a live HLS segment read from its own timestamps, near
        // the anchor (milliseconds) when one is given.
        std::function<int64_t(const MediaSegment& segment, std::optional<int64_t> anchor)> segmentStartTime;
        // The digest this run already computed of a file, if any (may be empty).
        std::function<std::optional<std::string>(const std::string& path)> knownDigest;
        // A digest the journal computed, with the file's identity before it
        // was read, for later knownDigest answers (may be empty).
        std::function<void(const std::string& path, const std::string& digest, std::optional<FileIdentity> identity)>
            rememberDigest;
    };

    SegmentJournal(MediaStateStore& store, Control& control, Hooks hooks);

    // Checks, completes, stores and indexes one segment. False when an HLS
    // segment older than the track's next one, never committed, was dropped.
    // Throws on a gap or on a live segment whose content changed.
    bool commitSegment(MediaSegment& segment, bool live);
    // The in-memory indexes only (rows reloaded at start, and commits).
    void applySegment(const MediaSegment& segment);
    // Flushed and hashed once per run per path; empty for an empty path.
    std::string segmentDigest(const std::string& path);
    // The task's downloaded length and completed duration from the totals.
    void publishProgress(bool live);
    // Forgets everything committed (the store's rows are the caller's).
    void reset();

    // Committed media time: per period the shortest track's total, or in a
    // live HLS recording the span that every audio and video track covers.
    int64_t committedDuration(bool liveHls) const;

    std::map<SegmentKey, MediaSegment> segments;
    std::map<int64_t, std::map<std::string, int64_t>> trackDurations;
    std::map<TrackKey, MediaSegment> lastSegments;
    std::map<std::string, SegmentFile> segmentFiles;
    std::map<std::string, std::string> fileDigests;
    int64_t recordedBytes = 0;

private:
    std::optional<int64_t> liveAnchor(int64_t period) const;
    void syncDirectories();

    MediaStateStore& store_;
    Control& control_;
    Hooks hooks_;
    // Directories holding files flushed since their directory was last
    // flushed; flushed before the next row is written.
    std::set<std::string> unsyncedDirectories_;
};

}  // namespace tulvo::media
