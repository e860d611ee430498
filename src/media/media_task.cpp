#include "media/media_task.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <set>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <nlohmann/json.hpp>

#include "core/error.h"
#include "core/log.h"
#include "core/option_table.h"
#include "core/options.h"
#include "core/path.h"
#include "core/text.h"
#include "core/uri.h"
#include "engine/download_claim.h"
#include "engine/download_file.h"
#include "engine/engine.h"
#include "engine/file.h"
#include "engine/state_store.h"
#include "engine/task_creation.h"
#include "media/control.h"
#include "media/failure.h"
#include "media/media_cache.h"
#include "media/media_paths.h"
#include "media/media_source.h"
#include "media/media_state_store.h"
#include "media/pipeline.h"

namespace tulvo::media {

namespace {

constexpr auto kTickInterval = std::chrono::milliseconds(200);

int64_t steadyNow()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

std::string absolutePath(const std::string& path)
{
    std::error_code ec;
    const auto absolute = std::filesystem::absolute(pathFromUtf8(path), ec);
    return ec ? path : pathToUtf8(absolute.lexically_normal());
}

const char* flag(bool value) { return value ? "true" : "false"; }

// The name's extension without its dot, in lower case; empty without one.
std::string extensionOf(const std::string& name)
{
    const std::string_view extension = fileExtension(name);
    return extension.empty() ? std::string() : toLower(extension.substr(1));
}

// A container media-format offers, by the option table's choices.
bool isContainer(std::string_view name)
{
    std::string_view choices = findOption("media-format")->choices;
    while (!name.empty() && !choices.empty()) {
        const size_t bar = choices.find('|');
        if (choices.substr(0, bar) == name)
            return true;
        choices = bar == std::string_view::npos ? std::string_view() : choices.substr(bar + 1);
    }
    return false;
}

// Whether the option has a value of its own anywhere up the chain (the
// request, the command line, the configuration file) rather than the default.
bool given(const Options& options, std::string_view name)
{
    for (const Options* set = &options; set; set = set->parent().get())
        if (set->hasLocal(name))
            return true;
    return false;
}

}  // namespace

std::string_view errorKindText(FailureKind kind)
{
    static constexpr std::pair<FailureKind, std::string_view> texts[] = {
        {FailureKind::None, ""},
        {FailureKind::UnsupportedSource, "unsupported_source"},
        {FailureKind::AuthenticationRequired, "authentication_required"},
        {FailureKind::ProtectedMedia, "protected_media"},
        {FailureKind::UnsupportedSelection, "unsupported_selection"},
    };
    for (const auto& [known, text] : texts)
        if (known == kind)
            return text;
    return "probe_failed";
}

struct MediaTask::Timer {
    explicit Timer(boost::asio::io_context& loop) : timer(loop) {}
    boost::asio::steady_timer timer;
};

MediaTask::MediaTask(Engine& engine, Gid gid, std::shared_ptr<Options> options, std::string source)
    : Task(engine, gid, std::move(options)), source_(std::move(source)), stateGid_(formatGid(gid)),
      tickTimer_(std::make_unique<Timer>(engine.ioContext()))
{
    row_.state = "waiting";
    loadState();
}

MediaTask::~MediaTask()
{
    if (control_)
        control_->requestStop();
}

void MediaTask::loadState()
{
    try {
        mediaDir_ = engine().stateStore().directory("media");
        if (!fileExists(mediaDatabasePath(mediaDir_)))
            return;
        MediaStateStore store(mediaDir_, stateGid_);
        if (!store.loadTask(row_))
            return;
        stored_ = true;
        // What ran last time runs again only when started; a pause for
        // track selection waits for the user's choice.
        if (row_.state != "awaiting-selection")
            row_.state = "paused";
    } catch (const std::exception& error) {
        row_.error = describeError(error);
    }
}

void MediaTask::start()
{
    try {
        startSteps();
    } catch (const Error& error) {
        releaseClaims();
        row_.state = "error";
        row_.error = error.what();
        throw;
    } catch (const std::exception& error) {
        releaseClaims();
        row_.state = "error";
        row_.error = describeError(error);
        row_.errorKind = failureKind(error);
        throwErrorText(ErrorCode::WriteFailed, row_.error);
    }
}

void MediaTask::startSteps()
{
    const Options& opts = *options();
    if (row_.protocol.empty()) {
        const std::string media = opts.get("media");
        if (media == "dash" || media == "collection")
            row_.protocol = media;
        else
            row_.protocol = isDashPath(source_) ? "dash" : "hls";
    }
    const std::string out = opts.get("out");
    const bool renamed = chooseContainer();
    if (opts.getBool("dry-run"))
        throwError(ErrorCode::BadInput, "Use media-pause-after-probe to inspect media");
    if (opts.get("media-format") == "vtt" && opts.get("media-subtitles") == "none")
        throwError(ErrorCode::BadInput, "A WebVTT output holds subtitles only: choose them with media-subtitles");
    if (!opts.isEmpty("checksum"))
        throwError(ErrorCode::BadInput, "A source checksum cannot validate a remuxed presentation; use "
                                        "media=file to download the source unchanged");

    adoptRecording(absolutePath(resolvePath(opts.get("dir"), outputName(opts, source_))));
    const std::string path = decideOutputPath();
    if (renamed && !renameNoticed_) {
        log::notice("{}: media: writing {} in place of {}: the container is {}", formatGid(gid()), path, out,
                    opts.get("media-format"));
        renameNoticed_ = true;
    }
    for (const TaskPtr& other : engine().activeTasks()) {
        if (other.get() == this)
            continue;
        for (const FileEntry& file : other->files())
            if (file.path == path)
                throwError(ErrorCode::DuplicateDownload, "Another task is writing {}", path);
    }
    claim(path);
    createDirectories(pathToUtf8(pathFromUtf8(path).parent_path()));

    row_.path = path;
    row_.state = "probing";
    row_.error.clear();
    row_.errorKind = FailureKind::None;
    row_.errorCode = ErrorCode::None;

    auto control = std::make_shared<Control>();
    control->snapshot = row_;
    control->finish.store(std::exchange(finishPending_, false) ? 1 : 0);
    control->speedLimit.store(speedLimit());
    control_ = control;
    lastReceived_ = 0;
    // The tick would notice the worker's end up to an interval late, which a
    // short recording would spend idle; the worker posts a tick as it ends.
    std::weak_ptr<Task> weak = weak_from_this();
    auto ended = [weak, &loop = engine().ioContext()] {
        boost::asio::post(loop, [weak] {
            auto self = std::static_pointer_cast<MediaTask>(weak.lock());
            if (self && self->control_ && self->control_->done.load())
                self->onTick();
        });
    };
    worker_ = startWorker({options()->flatten(), source_, stateGid_, mediaDir_, control, std::move(ended)},
                          pipeline_);
    scheduleTick();
}

void MediaTask::adoptRecording(const std::string& path)
{
    // The first media download of a process also clears the working folders
    // nothing refers to any more, of runs that never recorded a row.
    static std::set<std::string> tidied;  // the engine thread's own
    if (!fileExists(mediaDatabasePath(mediaDir_)))
        return;
    MediaStateStore store(mediaDir_, stateGid_);
    if (tidied.insert(mediaDir_).second)
        store.removeUnreferencedFolders(mediaDir_);
    if (stored_)
        return;
    const std::optional<std::string> found =
        store.findRecording(path, sha256Hex(presentationIdentityText(*options(), source_)));
    // A task of this process keeps its own recording.
    if (!found || engine().findTaskByText(*found))
        return;
    MediaStateStore adopted(mediaDir_, *found);
    MediaRow row;
    if (!adopted.loadTask(row))
        return;
    log::info("{}: media: continuing the recording of {} kept by an earlier run ({} ms recorded)",
              formatGid(gid()), *found, row.completedDuration);
    row.state = row_.state;
    row_ = std::move(row);
    stateGid_ = *found;
    stored_ = true;
}

void MediaTask::claim(const std::string& path)
{
    // Another process recording into the same file, or the same stored
    // recording under another output, would mix their segments and rows.
    outputClaim_ = DownloadClaim::take(engine().stateStore(), fileClaimKey(path), path);
    recordingClaim_ = DownloadClaim::take(engine().stateStore(), "media-recording:" + stateGid_,
                                          "The media recording " + stateGid_);
    // The output appears only when it is published: until then the staging
    // file, made now, is what a process of another state directory meets.
    stagingFile_.claim(stagingPath(path, stateGid_), NameOrigin::Program, true, path);
}

void MediaTask::releaseClaims()
{
    // A staging file that never got any content goes with its hold.
    if (const std::shared_ptr<FileHold> hold = stagingFile_.release())
        hold->removeIfEmpty();
    recordingClaim_.reset();
    outputClaim_.reset();
}

std::string MediaTask::decideOutputPath()
{
    Options& opts = *options();
    std::string path = absolutePath(resolvePath(opts.get("dir"), outputName(opts, source_)));
    refuseDeviceOutput(path);  // before renaming could make a file among the devices
    // A link at a name the program chose counts as a file, dangling or not;
    // replacing it replaces the link, as publishing renames over it.
    const NameOrigin origin = opts.isEmpty("out") ? NameOrigin::Program : NameOrigin::User;
    // Another process's recording holds its staging file beside the output
    // until it ends. Asked for by continue or allow-overwrite, or with no
    // other name to go to, the name is refused while it records.
    if (const pid_t holder = heldElsewhere(path, kStagingSuffix)) {
        if (opts.getBool("continue") || opts.getBool("allow-overwrite") || !opts.getBool("auto-file-renaming"))
            throwError(ErrorCode::DuplicateDownload, "{} is being downloaded by another tulvex process (pid {})",
                       path, holder);
        // A recording of this state directory refuses it as it always did.
        DownloadClaim::take(engine().stateStore(), fileClaimKey(path), path);
    } else {
        if (!nameTaken(path, origin) || existingFileRule(opts, false) == ExistingFile::Overwrite)
            return path;
        MediaStateStore store(mediaDir_, stateGid_);
        if (auto published = store.publication(); published && published->output == path)
            return path;  // this task's own earlier output
    }
    const std::string numbered = numberedNameOrRefuse(path, opts, [origin](const std::string& candidate) {
        return nameTaken(candidate, origin) || heldElsewhere(candidate, kStagingSuffix) != 0;
    });
    // The new name goes where out put the old one, so a later run and the
    // session file name the same file.
    const std::string name = pathToUtf8(pathFromUtf8(numbered).filename());
    const std::string out = opts.get("out");
    opts.set("out", out.empty() ? name : pathToUtf8(pathFromUtf8(out).parent_path() / pathFromUtf8(name)));
    return numbered;
}

bool MediaTask::chooseContainer()
{
    Options& opts = *options();
    const std::string out = opts.get("out");
    if (out.empty())
        return false;
    const std::string wanted = extensionOf(out);
    const std::string format = opts.get("media-format");
    if (wanted == format)
        return false;
    if (isContainer(wanted)) {
        if (given(opts, "media-format"))
            throwError(ErrorCode::BadInput, "The output name {} asks for {} but media-format is {}", out, wanted,
                       format);
        opts.set("media-format", wanted);
        return false;
    }
    return true;
}

std::string MediaTask::outputName(const Options& options, const std::string& source)
{
    const std::string format = options.get("media-format");
    std::string name = options.get("out");
    if (name.empty()) {
        name = sanitizeFileName(options.get("filename-hint"));
        // A title may hold dots: the format is added, nothing replaced.
        if (!name.empty() && options.get("filename-hint-source") == "title")
            return name + "." + format;
    }
    if (name.empty())
        name = fileNameFromUri(source);
    if (name.empty())
        name = "media";
    if (extensionOf(name) == format)
        return name;  // as given, letter case and all
    return pathToUtf8(pathFromUtf8(name).replace_extension("." + format));
}

std::string MediaTask::outputPath() const
{
    if (!row_.path.empty())
        return row_.path;
    return absolutePath(resolvePath(options()->get("dir"), outputName(*options(), source_)));
}

int64_t MediaTask::speedLimit() const
{
    const int64_t own = options()->getInt("max-download-limit");
    const int64_t overall = engine().options()->getInt("max-overall-download-limit");
    if (overall <= 0)
        return own;
    const auto active = static_cast<int64_t>(std::max<size_t>(engine().activeTasks().size(), 1));
    const int64_t share = std::max<int64_t>(overall / active, 1);
    return own <= 0 ? share : std::min(own, share);
}

void MediaTask::stop(bool, std::function<void()> done)
{
    if (!control_) {
        if (done)
            done();
        return;
    }
    stopCallback_ = std::move(done);
    control_->requestStop();
}

void MediaTask::scheduleTick()
{
    tickTimer_->timer.expires_after(kTickInterval);
    std::weak_ptr<Task> weak = weak_from_this();
    tickTimer_->timer.async_wait([weak](const boost::system::error_code& error) {
        auto self = std::static_pointer_cast<MediaTask>(weak.lock());
        if (!error && self && self->control_)
            self->onTick();
    });
}

void MediaTask::onTick()
{
    // The worker writes its last snapshot and sets done under the mutex: both
    // read under it, a finished worker is never judged by an older snapshot.
    bool finished = false;
    {
        std::lock_guard lock(control_->mutex);
        finished = control_->done.load();
        row_ = control_->snapshot;
    }
    // A detected protocol sticks, for a later run and the session file.
    if (!row_.tracks.empty() && !row_.protocol.empty() && options()->get("media") == "auto")
        options()->set("media", row_.protocol);
    const int64_t received = control_->receivedBytes.load();
    speed_.add(received - lastReceived_, steadyNow());
    lastReceived_ = received;
    control_->speedLimit.store(speedLimit());
    if (finished)
        onWorkerDone();
    else
        scheduleTick();
}

void MediaTask::onWorkerDone()
{
    worker_.reset();  // the thread has ended: this only joins it
    control_.reset();
    releaseClaims();
    if (stopCallback_) {
        // A stopped task reports through the engine's stop path.
        auto done = std::exchange(stopCallback_, {});
        done();
        return;
    }
    if (row_.state == "error") {
        // The engine logs the failure with its message: said once.
        const FailureKind kind = row_.errorKind;
        const ErrorCode byKind = kind == FailureKind::AuthenticationRequired ? ErrorCode::AuthFailed
                                 : kind == FailureKind::DiskFull             ? ErrorCode::DiskFull
                                                                             : ErrorCode::Network;
        fail(row_.errorCode != ErrorCode::None ? row_.errorCode : byKind, row_.error);
    } else if (row_.state == "awaiting-selection") {
        engine().pause(shared_from_this(), false);
    } else if (row_.state == "complete") {
        log::notice("Download complete: {}", pathAsDirSpellsIt(outputPath(), options()->get("dir")));
        complete();
    } else {
        fail(ErrorCode::Generic, "The media worker stopped unexpectedly");
    }
}

bool MediaTask::finishRecording()
{
    if (!row_.live || row_.state == "complete")
        return false;
    const TaskState taskState = state();
    if (taskState == TaskState::Complete || taskState == TaskState::Error || taskState == TaskState::Removed)
        return false;
    if (control_)
        control_->requestFinish();
    else
        finishPending_ = true;
    return true;
}

int64_t MediaTask::totalLength() const { return row_.totalLength; }

int64_t MediaTask::completedLength() const
{
    return row_.state == "complete" ? row_.outputLength : row_.downloadedLength;
}

int64_t MediaTask::downloadSpeed() const
{
    return control_ ? speed_.rate(steadyNow()) : 0;
}

int32_t MediaTask::connections() const
{
    return control_ ? control_->connections.load() : 0;
}

std::vector<FileEntry> MediaTask::files() const
{
    FileEntry file;
    file.index = 1;
    file.path = outputPath();
    file.length = row_.totalLength;
    file.completedLength = row_.state == "complete" ? row_.outputLength : 0;
    file.selected = true;
    file.uris.push_back({source_, state() == TaskState::Active, {}});
    return {file};
}

std::vector<std::string> MediaTask::uris() const { return {source_}; }

void MediaTask::writeStatus(Json& out, const std::vector<std::string>& keys) const
{
    Task::writeStatus(out, keys);
    if (!wantsKey(keys, "media"))
        return;
    Json media = Json::object();
    media["state"] = row_.state;
    media["protocol"] = row_.protocol;
    media["live"] = flag(row_.live);
    media["duration"] = std::to_string(row_.duration);
    media["completedDuration"] = std::to_string(row_.completedDuration);
    media["downloadedLength"] = std::to_string(row_.downloadedLength);
    media["lengthKnown"] = flag(row_.totalLength > 0);
    media["error"] = row_.error;
    media["errorCode"] = std::string(errorKindText(row_.errorKind));
    Json tracks = Json::array();
    for (const Track& track : row_.tracks) {
        Json item = Json::object();
        item["id"] = track.id;
        item["type"] = track.type;
        item["language"] = track.language;
        item["codec"] = track.codec;
        item["width"] = std::to_string(track.width);
        item["height"] = std::to_string(track.height);
        item["bandwidth"] = std::to_string(track.bandwidth);
        item["frameRate"] = fmt::format("{:.6f}", track.frameRate);
        item["selected"] = flag(track.selected);
        tracks.push_back(std::move(item));
    }
    media["tracks"] = std::move(tracks);
    if (row_.liveStartUs > 0)
        media["liveStart"] = utcTimeText(row_.liveStartUs);
    if (!row_.live && row_.duration > 0) {
        const double progress = row_.state == "complete"
            ? 1.0
            : std::clamp(static_cast<double>(row_.completedDuration) / static_cast<double>(row_.duration), 0.0, 1.0);
        media["progress"] = fmt::format("{:.6f}", progress);
    }
    out["media"] = std::move(media);
}

std::string MediaTask::readoutNote() const
{
    if (row_.liveStartUs <= 0)
        return {};
    return "STARTS:" + utcTimeText(row_.liveStartUs);
}

void MediaTask::dropResume()
{
    try {
        MediaStateStore::discard(mediaDir_, stateGid_);
    } catch (const std::exception& error) {
        log::warn("{}: cannot discard media state: {}", formatGid(gid()), describeError(error));
    }
}

}  // namespace tulvo::media
