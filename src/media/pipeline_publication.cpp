// The end of a run: a publication an earlier run left is settled first;
// otherwise the recorded segments are assembled into a staging file,
// recorded as a pending publication, renamed to the output, and the task's
// working directory and rows go.
#include <filesystem>
#include <mutex>
#include <stdexcept>

#include "core/log.h"
#include "core/options.h"
#include "core/path.h"
#include "engine/download_file.h"
#include "media/control.h"
#include "media/failure.h"
#include "media/media_paths.h"
#include "media/pipeline.h"
#include "media/publication.h"
#include "media/segment_body.h"

namespace tulvo::media {

namespace {

// What fetched bodies kept in memory for the remux may hold together: the
// segment being fetched and the one being remuxed, for two-second segments
// of HD video; more would be memory the page cache holds anyway, and puts
// the peak above what ffmpeg's own copy of a stream takes. Beyond it
// segments are read from their files.
constexpr int64_t kKeptBodyBytes = 2 * 1048576;

}  // namespace

bool Pipeline::resumePublication()
{
    const std::optional<Publication> pub = store_.publication();
    if (!pub)
        return false;
    const MediaRow row = rowSnapshot();
    if (pub->output != row.path || pub->staging != stagingPath(pub->output, gidText_))
        throw std::runtime_error("Media output options changed during finalization");
    if (publicationFileMatches(*pub, pub->output)) {
        if (row.state == "complete")
            log::info("media: {} was completed by an earlier run: {}", gidText_, pub->output);
        std::filesystem::remove(longPath(pub->staging));  // a missing file is no error
    } else if (publicationFileMatches(*pub, pub->staging)) {
        publishOutput(pub->staging, pub->output, options_->getBool("allow-overwrite"));
    } else {
        abandonFile(pathToUtf8(longPath(pub->staging)));  // assembled again into the same held file
        store_.clearPublication();
        return false;
    }
    completePublication(*pub);
    return true;
}

AssemblyOptions Pipeline::assemblyOptions(const MediaRow& row) const
{
    AssemblyOptions assembly;
    assembly.mediaFormat = options_->get("media-format");
    assembly.includeVideo = options_->get("media-video") != "none";
    assembly.includeAudio = options_->get("media-audio") != "none";
    assembly.includeSubtitles = options_->get("media-subtitles") != "none";
    assembly.durationMs = row.duration;
    assembly.live = row.live || live_;
    assembly.collection = row.protocol == "collection";
    assembly.range = options_->getInt("media-start-time") > 0 || options_->getInt("media-end-time") > 0;
    return assembly;
}

void Pipeline::streamOutput()
{
    std::vector<std::string> tracks;
    for (const int32_t g : selectedGroups_)
        tracks.push_back(groups_.at(g).trackId);
    if (streamDecided_) {
        if (stream_)
            stream_->addTracks(tracks);
        return;
    }
    streamDecided_ = true;
    const MediaRow row = rowSnapshot();
    const AssemblyOptions assembly = assemblyOptions(row);
    if (!streamsWhileRecording(assembly))
        return;
    // A live recording resumes after what it stored, which it cannot fetch
    // again: its output begins with the stored segments. One on demand
    // commits its stored segments again as its client goes through them.
    std::optional<StoredSegments> stored;
    if (assembly.live && !journal_.empty()) {
        stored.emplace();
        stored->mediaDir = mediaDir_;
        stored->gid = gidText_;
        for (const auto& [key, segment] : journal_.lastSegments)
            stored->last[key.second] = segment;  // the later period's last
        stored->spans = store_.recordedSpans();
    }
    stream_ = std::make_unique<OutputStream>(std::move(tracks), row.path, cacheDir_, assembly, control_->stop,
                                             std::move(stored));
    if (!bodyBudget_)
        bodyBudget_ = std::make_shared<BodyBudget>(kKeptBodyBytes);
    transport_.keepBodies(bodyBudget_);
    log::debug("media: {} remuxes its output while it records", gidText_);
}

void Pipeline::feedOutput(const MediaSegment& segment, SharedBody body)
{
    if (!stream_)
        return;
    if (!stream_->add(segment, std::move(body))) {
        log::debug("media: {} assembles its output at the end: track {} came later", gidText_, segment.track);
        stream_.reset();
        transport_.keepBodies(nullptr);
        return;
    }
    stream_->check();
}

void Pipeline::finalize()
{
    journal_.flushBeforePublication();
    MediaRow row = rowSnapshot();
    row.state = "finalizing";
    saveRow(row);

    AssemblyOptions assembly = assemblyOptions(row);
    assembly.knownDigest = [this](const std::string& path) { return transport_.knownDigest(path); };
    StagedOutput staged;
    try {
        // Remuxed while recorded: complete once the last segments are in.
        if (stream_) {
            std::unique_ptr<OutputStream> stream = std::move(stream_);
            staged = stream->finish();
        } else {
            staged = assembleOutput(store_.loadSegments(), row.path, cacheDir_, assembly, control_->stop);
        }
    } catch (const std::exception& error) {
        // A full disk is the user's to mend: say which file did not fit.
        if (failureKind(error) != FailureKind::DiskFull)
            throw;
        throw Failure(FailureKind::DiskFull, fmt::format("Cannot write {}: {}", row.path, describeError(error)));
    }
    const std::string& staging = staged.path;

    Publication pub;
    pub.output = row.path;
    pub.staging = staging;
    pub.digest = staged.digest;
    pub.bytes = static_cast<int64_t>(std::filesystem::file_size(longPath(staging)));
    store_.savePublication(pub);

    // A stop leaves the publication pending for the next run.
    if (control_->stop.load() != 0)
        return;
    publishOutput(staging, row.path, options_->getBool("allow-overwrite"));
    completePublication(pub);
}

void Pipeline::completePublication(const Publication& pub)
{
    MediaRow row = rowSnapshot();
    row.state = "complete";
    row.outputLength = pub.bytes;
    row.totalLength = pub.bytes;
    {
        std::lock_guard lock(control_->mutex);
        control_->snapshot = row;
    }
    transport_.resetIndex();
    try {
        removeFolder(cacheDir_);
        // A session file may bring the download back, as a crash leaves it
        // listed as running: it is then known complete, not recorded again.
        if (options_->isEmpty("save-session"))
            store_.removeTask();
        else
            store_.keepCompletion(row);
    } catch (const std::exception& error) {
        log::warn("media: recovery cleanup failed: {}", describeError(error));
    }
}

}  // namespace tulvo::media
