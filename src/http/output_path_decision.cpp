// The output path decision: where the file goes once the first response is
// accepted, whether stored progress or an existing file is continued, whether
// an existing file is replaced, avoided under a numbered name or refused.
#include "core/log.h"
#include "core/options.h"
#include "core/path.h"
#include "engine/download_file.h"
#include "engine/engine.h"
#include "engine/file.h"
#include "engine/state_store.h"
#include "engine/task_creation.h"
#include "http/http_connection.h"
#include "http/http_task.h"
#include "http/output_path.h"

namespace tulvo::http {

std::optional<ResumeRecord> HttpTask::adoptStoredProgress(const std::string& path)
{
    if (!options()->getBool("continue") || options()->getBool("remove-control-file")
        || options()->getBool("dry-run") || engine().isPathInUse(path, gid()))
        return std::nullopt;
    // Another process that downloads this file keeps its row.
    claimFile(path);
    rowMayExist_ = true;  // adoption re-keys another download's row to this one
    std::optional<ResumeRecord> record = engine().stateStore().adopt(path, gid());
    if (!record || record->totalLength <= 0)
        return std::nullopt;
    std::optional<std::string> found = existingDataFile(record->path);
    if (!found)
        return std::nullopt;
    suffix_ = *found;
    return record;
}

void HttpTask::aimFirstRequest()
{
    schedule_.askFromStart();
    const Options& opts = *options();
    if (!opts.getBool("continue") || mirrors_.empty())
        return;
    // The name the response will most likely give; when another one comes,
    // the bytes asked for are still the resource's and the rest follows.
    NameSources sources;
    sources.out = opts.get("out");
    sources.hint = opts.get("filename-hint");
    sources.hintSource = opts.get("filename-hint-source");
    sources.mirrorUrl = mirrors_.front().uri;
    sources.mirrorName = mirrors_.front().uriName;
    const std::string path = resolvePath(opts.get("dir"), chooseFileName(sources));
    if (engine().isPathInUse(path, gid()))
        return;
    std::optional<ResumeRecord> record = engine().stateStore().peek(path, gid());
    if (std::optional<std::string> suffix = record && record->totalLength > 0 ? existingDataFile(record->path)
                                                                              : std::nullopt) {
        IntervalSet stored;
        for (const auto& [from, to] : rangesOnDisk(*record, *suffix, false))
            stored.add(from, to);
        // A row that lists every byte asks for the last one again, so that
        // the answer confirms the file rather than bringing it once more.
        if (const std::optional<IntervalSet::Range> gap = stored.firstGap(0, record->totalLength))
            schedule_.aimFirstRequest(gap->first, gap->second);
        else
            schedule_.aimFirstRequest(record->totalLength - 1, RangeScheduler::openEnd);
        return;
    }
    const std::string incomplete = opts.get("incomplete-suffix");
    if ((!incomplete.empty() && fileExists(path + incomplete)) || !fileExists(path))
        return;
    // The file's last byte is asked for again, so that a file already
    // complete gets an answer rather than "range not satisfiable".
    const int64_t size = fileSize(path);
    if (size > 0)
        schedule_.aimFirstRequest(size - 1, RangeScheduler::openEnd);
}

void HttpTask::keepFirstRequestIfUseful(HttpConnection& w)
{
    const RangeScheduler& ranges = schedule_.ranges();
    const RangeSlot* slot = ranges.find(w.id);
    const std::optional<IntervalSet::Range> gap =
        slot ? ranges.received.firstGap(slot->pos, slot->end) : std::nullopt;
    if (!gap || gap->first > slot->pos + 1)
        cancelConnection(w.id);
}

bool HttpTask::decidePath(HttpConnection& w)
{
    const Options& opts = *options();
    NameSources sources;
    sources.out = opts.get("out");
    sources.hint = opts.get("filename-hint");
    sources.hintSource = opts.get("filename-hint-source");
    sources.contentDisposition = w.response().contentDisposition;
    sources.contentType = w.response().contentType;
    sources.effectiveUrl = w.effectiveUrl();
    sources.mirrorUrl = mirrors_[w.mirror()].uri;
    sources.mirrorName = mirrors_[w.mirror()].uriName;
    const std::string path = resolvePath(opts.get("dir"), chooseFileName(sources));
    // Asked of path here: whether it is a device, whether it exists, whether
    // its name is a link (the claim's key).
    const PathLook look = PathLook::at(path);
    try {
        refuseDeviceOutput(path, &look);  // a name from the response, a document or a changed option
    } catch (const Error& e) {
        abort(e.code, e.what());
        return false;
    }
    if (engine().isPathInUse(path, gid()))
        return renameAround(path, true);
    // Continuing may take over this path's file and stored progress, which
    // stay another process's while it downloads them.
    const bool continueFile = opts.getBool("continue");
    if (continueFile && !claimOrAbort(path, &look))
        return false;
    const std::string previousSuffix = suffix_;
    if (continueStored(w, path))
        return true;
    suffix_ = previousSuffix;

    const std::string incomplete = opts.get("incomplete-suffix");
    const bool allowOverwrite = opts.getBool("allow-overwrite");
    // At a name the program chose, a link counts as a file, dangling or not,
    // and is none to continue: what it names is not this download's.
    const NameOrigin origin = nameOrigin();
    if (!incomplete.empty() && nameTaken(path + incomplete, origin))
        return allowOverwrite ? openFresh(path) : renameAround(path, false);
    if (!nameTaken(path, origin, look))
        return openFresh(path, &look);
    if (!continueFile || (origin == NameOrigin::Program && look.link))
        return allowOverwrite ? openFresh(path) : renameAround(path, false);
    return continueExisting(w, path);
}

bool HttpTask::continueStored(HttpConnection& w, const std::string& path)
{
    std::optional<ResumeRecord> record = adoptStoredProgress(path);
    if (!record)
        return false;
    path_ = record->path;
    ownsFile_ = true;
    const std::string& etag = acceptance_.etag();
    const std::string& lastModified = acceptance_.lastModified();
    const bool changed = record->totalLength != schedule_.ranges().totalLength
        || (!record->etag.empty() && !etag.empty() && record->etag != etag)
        || (!record->lastModified.empty() && !lastModified.empty() && record->lastModified != lastModified);
    if (changed) {
        log::info("{}: {} changed on the server; downloading it again", formatGid(gid()), dataFile());
        openOutput(true);
        return true;
    }
    takeStoredRanges(rangesOnDisk(*record, suffix_, true));
    log::info("{}: continuing {} at {}/{} bytes", formatGid(gid()), dataFile(), sink_.written().total(),
              record->totalLength);
    keepFirstRequestIfUseful(w);
    openOutput(false);
    return true;
}

bool HttpTask::continueExisting(HttpConnection& w, const std::string& path)
{
    const int64_t size = fileSize(path);
    const int64_t total = schedule_.ranges().totalLength;
    if (total >= 0 && total < size) {
        abort(ErrorCode::CannotResume, fmt::format("{} is larger than the remote file", path));
        return false;
    }
    const bool ranged = acceptance_.rangesSupported();
    if (size >= 1 && !ranged) {
        abort(ErrorCode::CannotResume, fmt::format("{} cannot be continued: the server ignores ranges", path));
        return false;
    }
    // The file is continued in place, under its own name: it is not ours to
    // truncate or rename.
    path_ = path;
    suffix_.clear();
    ownsFile_ = false;
    if (size > 0 && ranged) {
        schedule_.ranges().markReceived({{0, size}});
        sink_.markWritten(0, size);
        keepFirstRequestIfUseful(w);
    }
    openOutput(false);
    return true;
}

bool HttpTask::openFresh(const std::string& chosen, const PathLook* look)
{
    if (!claimOrAbort(chosen, look))
        return false;
    path_ = chosen;
    suffix_ = options()->get("incomplete-suffix");
    ownsFile_ = true;
    openOutput(true);
    return true;
}

bool HttpTask::renameAround(const std::string& path, bool inUse)
{
    const Options& opts = *options();
    // Run again without -c, a download would start a new file beside the
    // one whose progress it could continue.
    if (!inUse && !opts.getBool("continue")) {
        const std::optional<ResumeRecord> stored = engine().stateStore().peek(path, gid());
        if (stored && stored->totalLength > 0)
            log::notice("{} has stored progress; run with -c to resume it", path);
    }
    if (!opts.getBool("auto-file-renaming")) {
        abort(ErrorCode::FileExists,
              inUse ? fmt::format("{} belongs to another download", path) : fmt::format("{} already exists", path));
        return false;
    }
    const std::string incomplete = opts.get("incomplete-suffix");
    const Gid own = gid();
    Engine& eng = engine();
    const NameOrigin origin = nameOrigin();
    std::optional<std::string> numbered =
        numberedName(path, isParenthesesStyle(opts.get("auto-file-renaming-style")),
                     [&](const std::string& candidate) {
                         return eng.isPathInUse(candidate, own)
                             || (!incomplete.empty() && nameTaken(candidate + incomplete, origin));
                     });
    if (!numbered) {
        abort(ErrorCode::FileExists, fmt::format("{} already exists", path));
        return false;
    }
    return openFresh(*numbered);
}

}  // namespace tulvo::http
