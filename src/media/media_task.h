// The engine-side task of one media download (an HLS or DASH presentation, a
// captured collection or a live recording). It decides the protocol and the
// output path, refuses what cannot work, and leaves all media work to one
// worker thread; every 200 ms it copies the worker's snapshot out of the
// shared Control and, once the worker is done, reports the outcome.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/download_file.h"
#include "engine/speed_meter.h"
#include "engine/task.h"
#include "media/media_row.h"
#include "media/media_worker.h"

namespace tulvo {
class DownloadClaim;
}

namespace tulvo::media {

struct Control;

class MediaTask : public Task {
public:
    // Reloads the last saved snapshot of the GID; never fails (a store that
    // cannot be read shows as the row's error).
    MediaTask(Engine& engine, Gid gid, std::shared_ptr<Options> options, std::string source);
    ~MediaTask() override;

    void start() override;
    void stop(bool force, std::function<void()> done) override;
    int64_t totalLength() const override;
    int64_t completedLength() const override;
    int64_t downloadSpeed() const override;
    int32_t connections() const override;
    std::vector<FileEntry> files() const override;
    std::string readoutNote() const override;
    void writeStatus(Json& out, const std::vector<std::string>& keys) const override;
    std::vector<std::string> uris() const override;
    void dropResume() override;

    // Ends an active live recording after its current segment; false when
    // the task is no such recording.
    bool finishRecording();
    // The media state text ("waiting", "probing", ... "complete", "error").
    const std::string& mediaState() const { return row_.state; }
    const MediaRow& row() const { return row_; }
    const std::string& source() const { return source_; }

    // The output file name from out, the filename hint or the source, with
    // the extension of media-format.
    static std::string outputName(const Options& options, const std::string& source);
    // The chosen output path, or the one start would choose.
    std::string outputPath() const;
    // The task's download limit under its share of the overall limit.
    int64_t speedLimit() const;

    // What the worker runs; this build's pipeline unless replaced (tests).
    void setPipeline(PipelineRun pipeline) { pipeline_ = std::move(pipeline); }

private:
    struct Timer;

    void loadState();
    void startSteps();
    // The container an output named by out asks for through its extension
    // (.mp4, .mkv, .vtt): it becomes media-format where that was not given,
    // and contradicts a given one (Error 28). True when out has another
    // extension, which the format's replaces (start says so, once).
    bool chooseContainer();
    // Without a stored state of its own, a stored recording of the same
    // output and presentation under another GID (a killed run of the same
    // command) becomes this task's.
    void adoptRecording(const std::string& path);
    void claim(const std::string& path);
    void releaseClaims();
    std::string decideOutputPath();
    void scheduleTick();
    void onTick();
    void onWorkerDone();

    std::string source_;
    std::string mediaDir_;
    // The GID text the task's media state is stored under: its own, or that
    // of the recording it continues.
    std::string stateGid_;
    bool stored_ = false;  // stateGid_ has a saved row
    MediaRow row_;
    std::shared_ptr<Control> control_;
    // Held while a worker runs, so that no other process records the same
    // output or the same stored recording; released after the worker. The
    // staging file is held on the file itself, which other state
    // directories meet; its hold stays on the output once published.
    DownloadFile stagingFile_;
    std::unique_ptr<DownloadClaim> outputClaim_;
    std::unique_ptr<DownloadClaim> recordingClaim_;
    std::unique_ptr<MediaWorker> worker_;
    std::unique_ptr<Timer> tickTimer_;
    std::function<void()> stopCallback_;
    mutable SpeedMeter speed_;
    int64_t lastReceived_ = 0;
    bool finishPending_ = false;
    bool renameNoticed_ = false;
    PipelineRun pipeline_ = runPipeline;
};

// The "errorCode" text of a failure kind ("" for None, "probe_failed" for
// kinds without a text of their own).
std::string_view errorKindText(FailureKind kind);

}  // namespace tulvo::media
