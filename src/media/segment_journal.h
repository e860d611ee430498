// The segment journal of one pipeline run: every segment the run fetched is
// checked (no gap, no changed live segment), hashed (the transport hashed
// its bytes on the way in) and queued as one row of the media store; the
// queued rows are written together, at most about once a second and when
// the run ends, in one transaction. A crash loses about the last second's
// rows at most, whose segments the next run fetches again; a file that a crash
// emptied behind its row fails its digest and is fetched again too, never
// trusted. A live recording cannot fetch again what its source dropped, so
// its files are flushed to disk before their rows are written. In memory it
// keeps per track what continuity and progress need, never the committed
// segments themselves: those are the store's.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "media/media_cache.h"
#include "media/media_row.h"
#include "media/media_state_store.h"

namespace tulvo::media {

struct Control;

// (period, track, number): the store's key and order of a segment.
using SegmentKey = std::tuple<int64_t, std::string, int64_t>;
// (period, track).
using TrackKey = std::pair<int64_t, std::string>;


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
    using Clock = std::chrono::steady_clock;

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
        // The time commit groups are measured by; empty: the steady clock.
        std::function<Clock::time_point()> now;
    };

    // How long queued rows may wait for their group's write.
    static constexpr std::chrono::milliseconds kGroupInterval{1000};

    SegmentJournal(MediaStateStore& store, Control& control, Hooks hooks);

    // Checks, completes and queues one segment, and counts it. False when an
    // HLS segment older than the track's next one, never committed, was
    // dropped. Throws on a gap or on a live segment whose content changed.
    bool commitSegment(MediaSegment& segment, bool live);
    // Counts one stored row (the rows reloaded at start).
    void applySegment(const MediaSegment& segment);
    // The counts of every stored row, read from the store one row at a time.
    void rebuild();
    // Hashed once per run per path (the transport's digest when it has one);
    // empty for an empty path.
    std::string segmentDigest(const std::string& path);
    // The task's downloaded length and completed duration from the totals:
    // in the Control at once, in the store with the next group.
    void publishProgress(bool live);
    // Writes the queued rows and the progress row in one transaction once
    // kGroupInterval has passed since the last group, or at once with
    // `force` (before the output is assembled, when the run stops). Only a
    // forced group, or one naming a live file, waits until it is durable;
    // the others are made durable on the store's own thread meanwhile.
    void flush(bool force);
    // Writes the queued rows at once without waiting for the disk: the
    // output's publication, which follows, waits and makes them durable.
    void flushBeforePublication();
    // Queues the record of a file fetched ahead of its segment's turn and
    // published in the cache, written with the next group, so that a later
    // run finds it rather than fetching it again.
    void keepFile(const std::string& path);
    // Forgets everything committed and queued (the store's rows are the caller's).
    void reset();
    // Nothing committed, in the store or queued.
    bool empty() const;
    // Rows or progress queued for the next group.
    bool pending() const { return !queued_.empty() || !keptFiles_.empty() || progress_.has_value(); }

    // Committed media time: per period the shortest track's total, or in a
    // live HLS recording the span that every audio and video track covers.
    int64_t committedDuration(bool liveHls) const;

    std::map<int64_t, std::map<std::string, int64_t>> trackDurations;
    std::map<TrackKey, MediaSegment> lastSegments;
    int64_t recordedBytes = 0;

private:
    std::optional<int64_t> liveAnchor(int64_t period) const;
    // The committed segment of a key: queued, else stored.
    std::optional<MediaSegment> committed(const MediaSegment& segment) const;
    // Whether a segment other than `segment`'s key names `path`.
    bool namedElsewhere(const std::string& path, const MediaSegment& segment) const;
    void count(const MediaSegment& segment, const std::optional<MediaSegment>& replaced);
    Clock::time_point now() const;
    void writeGroup(bool wait, Clock::time_point at);

    MediaStateStore& store_;
    Control& control_;
    Hooks hooks_;
    std::vector<MediaSegment> queued_;
    std::vector<std::string> keptFiles_;
    std::optional<MediaRow> progress_;  // the task row the next group writes
    // A live recording's files not yet flushed to disk, and their folders.
    std::set<std::string> unsyncedFiles_;
    std::set<std::string> unsyncedDirectories_;
    Clock::time_point lastGroup_;
    // Digests computed this run of files the transport did not know, by path;
    // cleared with each group, so it holds at most a second's segments.
    std::map<std::string, std::string> fileDigests_;
};

}  // namespace tulvo::media
