// The media state database, "state.db" in the media state directory: per
// download GID the last media snapshot and its tracks, the segment journal,
// the presentation identity, manifest digests, the representation chosen per
// period and track type, and the output publication in progress. One object
// per use and thread; SQLite's locks and busy time-out serialise the
// connections of tasks and workers. Writes do not wait for the disk, except
// a group that asks to and the publication: those make every write before
// them durable too.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "engine/database.h"
#include "media/media_row.h"

namespace tulvo::media {

struct MediaSegment {
    int64_t period = 0;  // start of the segment's period, milliseconds
    std::string track;  // track id
    int64_t number = 0;  // segment number (DASH: its start)
    int64_t start = 0;  // milliseconds
    int64_t duration = 0;  // milliseconds
    std::string path;  // the segment's file
    std::string init;  // its initialisation segment's file; empty when none
    std::string type;  // "video", "audio", "subtitle" or "muxed"
    int64_t discontinuity = 0;
    int64_t timeOffset = 0;  // microseconds
    bool hls = false;
    int64_t bytes = 0;
    std::string digest;
    std::string initDigest;
};

// How far one track's stored segments of one run (period, discontinuity)
// reach, in milliseconds.
struct RecordedSpan {
    std::string track;
    int64_t period = 0;
    int64_t discontinuity = 0;
    int64_t end = 0;  // the latest end of a segment
    int64_t latestStart = 0;
};

struct Publication {
    std::string output;  // final path
    std::string staging;  // staged file path
    std::string digest;
    int64_t bytes = 0;
};

class MediaStateStore {
public:
    static constexpr int kSchemaVersion = 4;

    // Opens (creating it private to the user) and migrates the database of
    // the media directory: any other schema version drops every table and
    // the "tasks" working directories. Throws Error 17, or the file-system
    // error of the clean-up.
    MediaStateStore(const std::string& mediaDir, std::string gid);
    ~MediaStateStore();
    MediaStateStore(const MediaStateStore&) = delete;
    MediaStateStore& operator=(const MediaStateStore&) = delete;

    std::optional<Publication> publication();
    // Every row of the GID, in one transaction, without waiting for the
    // disk: rows of a published output that come back after a crash only
    // make the next run clean up again.
    void removeTask();
    // What a published recording that may come back (from a session file)
    // needs to be known complete: `row` as its task row, its identity,
    // tracks and publication; its segments and manifests go. One
    // transaction, not waited for, as removeTask.
    void keepCompletion(const MediaRow& row);
    void saveTask(const MediaRow& row);
    void saveTracks(const std::vector<Track>& tracks);
    // False, leaving the row untouched, when the GID has no saved row.
    bool loadTask(MediaRow& row);
    void saveSegment(const MediaSegment& segment);
    // The rows of a commit group, the files kept ahead of their segments
    // (findRecordedFile finds them as it finds the segments') and the task's
    // row, in one transaction: one write to disk for the lot. With `wait`
    // they are durable when it returns; without, the store's own thread
    // makes them durable next, so that the caller does not wait on the disk
    // (rows a crash loses name files that are checked, or fetched again).
    void saveCommits(const std::vector<MediaSegment>& segments, const std::vector<std::string>& keptFiles,
                     const MediaRow* row, bool wait = true);
    std::vector<MediaSegment> loadSegments();
    // Every row in the store's order, one at a time: a long recording is
    // never held in memory whole.
    void forEachSegment(const std::function<void(const MediaSegment&)>& visit);
    std::optional<MediaSegment> findSegment(int64_t period, const std::string& track, int64_t number);
    // Up to `limit` rows of a track after (period, number), in order.
    std::vector<MediaSegment> segmentsAfter(const std::string& track, int64_t period, int64_t number, int64_t limit);
    // Per track and run, how far its rows reach.
    std::vector<RecordedSpan> recordedSpans();
    // Whether a row other than (period, track, number) names `path`.
    bool pathNamedElsewhere(const std::string& path, int64_t period, const std::string& track, int64_t number);
    // The bytes of the distinct files the rows name.
    int64_t recordedBytes();
    // A file some row names (as its segment or its initialisation) that
    // begins with `prefix`; none when no row does.
    std::optional<std::string> findRecordedFile(const std::string& prefix);
    // Segments and selections; runs inside the caller's transaction, if any.
    void clearSegments();
    // Records the presentation identity; true when it differs from a stored
    // one, which drops the segments, selections and manifest digests. Refused
    // while an output publication is pending.
    bool checkIdentity(const std::string& identity);
    // Records a manifest's digest; true when a stored one differed, which
    // drops the segments and selections.
    bool checkManifest(const std::string& name, const std::string& digest);
    // Records the representation of a period and track type; throws when a
    // stored one differs (a resume cannot mix representations).
    void checkSelection(int64_t period, const std::string& type, const std::string& identity);
    // Durable when it returns, with every row written before it: the output
    // is renamed only after.
    void savePublication(const Publication& publication);
    void clearPublication();

    // Another GID's stored recording of `output` with this presentation
    // identity (the one with the most recorded, when there are several): a
    // rerun of the command that made it continues it under its own GID. A
    // completed one is its own GID's alone.
    std::optional<std::string> findRecording(const std::string& output, const std::string& identity);
    // Removes the working directories in "tasks" whose GID no row names
    // (left by downloads whose rows are gone); a failure is logged.
    void removeUnreferencedFolders(const std::string& mediaDir);

    // Everything a removed download left: its staged output (only under the
    // staging name this program gives), its rows and its working directory.
    // Nothing when either argument is empty.
    static void discard(const std::string& mediaDir, const std::string& gid);

private:
    // Makes the write-ahead log durable on the store's own thread.
    void syncLogLater();
    void syncLogs();

    Database db_;
    std::string gid_;
    std::string logPath_;  // the database's write-ahead log
    std::mutex syncMutex_;
    std::condition_variable syncWanted_;
    bool syncPending_ = false;
    bool syncStopping_ = false;
    std::atomic<bool> syncFailed_{false};  // the next group waits for the disk itself
    std::thread syncer_;  // started with the first group that does not wait
};

// "state.db" in the media directory.
std::string mediaDatabasePath(const std::string& mediaDir);
// The working directory of a download's pipeline runs: "tasks/<gid>".
std::string mediaTaskDir(const std::string& mediaDir, const std::string& gid);
// The staged output: the output path, ".", the GID and ".media-partial".
std::string stagingPath(const std::string& output, const std::string& gid);
inline constexpr std::string_view kStagingSuffix = ".media-partial";

}  // namespace tulvo::media
