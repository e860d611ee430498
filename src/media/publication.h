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

namespace tulvo::media {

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

// Remuxes a recording into the staging file of its output while it is
// recorded, on a thread of its own: each committed segment is handed over
// in commit order and written as soon as it and the other tracks' segments
// before it are there, so the output is complete shortly after the last
// transfer. Runs (period, discontinuity) follow one another as in
// assembleOutput, whose output it equals; only recordings whose windows
// their first segments settle can be streamed (streamsWhileRecording).
// Destroying it abandons the output: the thread stops and the staging file
// goes.
class OutputStream {
public:
    // `tracks`: the selected tracks' ids.
    OutputStream(std::vector<std::string> tracks, const std::string& output, const std::string& cacheDir,
                 AssemblyOptions options, const std::atomic<uint8_t>& stop);
    ~OutputStream();
    OutputStream(const OutputStream&) = delete;
    OutputStream& operator=(const OutputStream&) = delete;

    // A committed segment, in commit order; one committed again is ignored.
    // False for a segment of a track the stream was not made for: the
    // output can then only be assembled at the end.
    bool add(const MediaSegment& segment);
    // The track gets no more segments.
    void endTrack(const std::string& track);
    // Rethrows the remux's failure, if it failed already.
    void check();
    // No track gets more: waits for the output, complete and synchronised,
    // or rethrows the remux's failure.
    StagedOutput finish();

private:
    struct Feed;
    class TrackSource;
    // The segments that open the next run, by track; none after the last.
    std::optional<std::map<std::string, MediaSegment>> nextRun();
    void remux();

    std::unique_ptr<Feed> feed_;
    std::vector<std::string> tracks_;
    std::string staging_;
    AssemblyOptions options_;
    const std::atomic<uint8_t>& stop_;
    StagedOutput staged_;
    std::exception_ptr failure_;
    std::thread thread_;
};

// Whether a recording with these options is remuxed while it is recorded.
bool streamsWhileRecording(const AssemblyOptions& options, bool hls);

// True when `path` is a regular file of the publication's size and digest
// (its outputDigest, or the plain SHA-256 that earlier versions recorded).
bool publicationFileMatches(const Publication& publication, const std::string& path);

// Renames the staging file to the output path and makes the rename durable.
// Without `replace` an existing output is left alone and the move fails.
// Throws Failure "Cannot publish media output: code=" and the errno.
void publishOutput(const std::string& staging, const std::string& output, bool replace);

}  // namespace tulvo::media
