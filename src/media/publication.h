// How a media task's recorded segments become its one output file: they are
// remuxed into a staging file beside the final name, made durable, recorded
// as a pending publication and only then renamed to the final name, so an
// interruption anywhere leaves either the segments or a verifiable staging
// file for the next run. Worker thread only.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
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

// True when `path` is a regular file of the publication's size and digest
// (its outputDigest, or the plain SHA-256 that earlier versions recorded).
bool publicationFileMatches(const Publication& publication, const std::string& path);

// Renames the staging file to the output path and makes the rename durable.
// Without `replace` an existing output is left alone and the move fails.
// Throws Failure "Cannot publish media output: code=" and the errno.
void publishOutput(const std::string& staging, const std::string& output, bool replace);

}  // namespace tulvo::media
