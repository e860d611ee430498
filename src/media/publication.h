// How a media task's recorded segments become its one output file: they are
// remuxed into a staging file beside the final name (while they are
// recorded, where the output's windows allow), made durable, recorded as a
// pending publication and only then renamed to the final name, so an
// interruption anywhere leaves either the segments or a verifiable staging
// file for the next run. Worker thread, and the output stream's own.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "media/media_state_store.h"
#include "media/segment_body.h"

namespace tulvo::media {

struct RunExtent;

// Removes the staging file when destroyed, unless told to keep it: every
// failure of an assembly leaves no half-written output behind.
struct StagingFileGuard {
    explicit StagingFileGuard(std::string stagingPath) : path(std::move(stagingPath)) {}
    ~StagingFileGuard();
    StagingFileGuard(const StagingFileGuard&) = delete;
    StagingFileGuard& operator=(const StagingFileGuard&) = delete;

    std::string path;
    bool keep = false;
};

struct AssemblyOptions {
    std::string mediaFormat = "mp4";  // "mp4", "mkv" or "vtt"
    bool includeVideo = true;
    bool includeAudio = true;
    bool includeSubtitles = true;
    int64_t durationMs = 0;  // 0 when unknown
    bool live = false;
    bool collection = false;
    bool range = false;  // media-start-time or media-end-time set
    // The digest this run computed of a recorded file that is unchanged
    // since (Transport::knownDigest); such a file is not read again to be
    // checked. Empty: every file is read.
    std::function<std::optional<std::string>(const std::string& path)> knownDigest;
};

// A staging file an assembly made, with its outputDigest (media_cache.h).
struct StagedOutput {
    std::string path;
    std::string digest;
};

// Remuxes the recorded segments, in runs by period and discontinuity, into
// the staging file of `output` (named with the GID, the file name of
// `cacheDir`), synchronised to disk. A stop request ends it with no staging
// file.
StagedOutput assembleOutput(const std::vector<MediaSegment>& segments, const std::string& output,
                           const std::string& cacheDir, const AssemblyOptions& options,
                           const std::atomic<uint8_t>& stop);

// The segments earlier runs stored of a recording that resumes without
// fetching them again (a live one): its output begins with them. They are
// read from the store a page at a time, and each file is checked against
// its recorded digest before it is used.
struct StoredSegments {
    std::string mediaDir;
    std::string gid;
    // Per track: its last stored segment, where its stored ones end.
    std::map<std::string, MediaSegment> last;
    // Per track and run: how far its stored segments reach.
    std::vector<RecordedSpan> spans;
};

// Remuxes a recording into the staging file of its output while it is
// recorded, on a thread of its own: each committed segment is handed over
// in commit order and written as soon as it and the other tracks' segments
// before it are there, so the output is complete shortly after the last
// transfer. Runs (period, discontinuity) follow one another as in
// assembleOutput, whose output it equals: where a run's window ends depends
// on segments still to come, a packet past what is known waits until they
// settle it. Segments whose bytes are still in memory are read from there.
// An on-demand recording whose remux falls behind waits in add() instead
// of queueing more; a live one cannot wait without losing what its source
// drops, so its queue holds on (its bytes within the task's body budget,
// the rest read from the files). Destroying it abandons the output: the
// thread stops and the staging file goes.
class OutputStream {
public:
    // `tracks`: the selected tracks' ids.
    OutputStream(std::vector<std::string> tracks, const std::string& output, const std::string& cacheDir,
                 AssemblyOptions options, const std::atomic<uint8_t>& stop,
                 std::optional<StoredSegments> stored = std::nullopt);
    ~OutputStream();
    OutputStream(const OutputStream&) = delete;
    OutputStream& operator=(const OutputStream&) = delete;

    // A committed segment, in commit order, with its bytes when they are
    // still in memory; one committed again is ignored. False for a segment
    // of a track the stream was not told of: the output can then only be
    // assembled at the end.
    bool add(const MediaSegment& segment, SharedBody body = {});
    // The tracks a new period selects: each gets segments again.
    void addTracks(const std::vector<std::string>& tracks);
    // The track gets no more segments (until a new period selects it).
    void endTrack(const std::string& track);
    // Rethrows the remux's failure, if it failed already.
    void check();
    // Whether the remux waits for the recording, having done all it can
    // with what it was handed: for a track's next segment, or for those
    // that settle where a window ends.
    bool waiting() const;
    // No track gets more: waits for the output, complete and synchronised,
    // or rethrows the remux's failure.
    StagedOutput finish();

private:
    struct Feed;
    struct Stored;
    struct Run;
    class TrackSource;
    // The segments that open the next run, by track; none after the last.
    std::optional<std::map<std::string, MediaSegment>> nextRun();
    // A track's next stored segment, read from the store when needed.
    std::optional<MediaSegment> storedFront(const std::string& track);
    // Takes it, once its files are checked against their digests.
    void takeStored(const std::string& track);
    // What the current run's segments tell of its end, under the feed's lock.
    RunExtent extentOf(const Run& run) const;
    // Sets the current run's windows from what is known; true when they are final.
    bool setWindows(Run& run, bool* grew = nullptr);
    bool widenWindow();
    void remux();

    std::unique_ptr<Feed> feed_;
    std::unique_ptr<Stored> stored_;
    std::unique_ptr<Run> run_;  // the run being written (the remux thread's)
    std::string staging_;
    AssemblyOptions options_;
    const std::atomic<uint8_t>& stop_;
    StagedOutput staged_;
    std::exception_ptr failure_;
    // What a segment source met inside FFmpeg's read callback, which can
    // only answer an I/O error: the remux's failure names it instead.
    std::exception_ptr sourceFailure_;
    std::thread thread_;
};

// Whether a recording with these options is remuxed while it is recorded.
bool streamsWhileRecording(const AssemblyOptions& options);

// True when `path` is a regular file of the publication's size and digest
// (its outputDigest, or the plain SHA-256 that earlier versions recorded).
bool publicationFileMatches(const Publication& publication, const std::string& path);

// Renames the staging file to the output path and makes the rename durable.
// Without `replace` an existing output is left alone and the move fails.
// Throws Failure "Cannot publish media output: code=" and the errno.
void publishOutput(const std::string& staging, const std::string& output, bool replace);

}  // namespace tulvo::media
