// After the last byte: the checksum and piece-hash checks, re-downloading bad
// pieces, and publication (the suffix dropped, the remote time applied, the
// resume row removed, completion reported).
#include "core/log.h"
#include "core/options.h"
#include "core/uri.h"
#include "engine/engine.h"
#include "engine/file.h"
#include "engine/state_store.h"
#include "engine/work_pool.h"
#include "http/http_task.h"

namespace tulvo::http {

void HttpTask::verifyAndComplete()
{
    if (phase_ != Phase::Verifying) {
        quiesce();
        return;
    }
    const std::string checksum = options()->get("checksum");
    if (!checksum.empty()) {
        auto keep = self();
        verifyChecksum(engine().workPool(), dataFile(), checksum, [keep](std::optional<std::string> error) {
            if (keep->phase_ != Phase::Verifying) {
                keep->quiesce();
                return;
            }
            if (!error)
                keep->finish();
            else if (keep->pieces_.hashes.empty())
                keep->abort(ErrorCode::ChecksumMismatch, *error);
            else
                keep->checkPieces(*error);
        });
        return;
    }
    if (pieces_.hashes.empty())
        finish();
    else
        checkPieces({});
}

void HttpTask::checkPieces(std::string carried)
{
    auto keep = self();
    WorkPool& pool = engine().workPool();
    const std::string file = dataFile();
    PieceHashes pieces = pieces_;
    pool.post([&pool, keep, file, pieces, carried]() {
        std::optional<std::vector<int64_t>> bad = pieceDigests(file, pieces);
        pool.complete([keep, bad, carried]() {
            HttpTask& task = *keep;
            if (task.phase_ != Phase::Verifying) {
                task.quiesce();
                return;
            }
            if (!bad) {
                task.abort(ErrorCode::ChecksumMismatch,
                           fmt::format("Cannot check the {} piece hashes", task.pieces_.type));
                return;
            }
            if (bad->empty()) {
                if (carried.empty())
                    task.finish();
                else
                    task.abort(ErrorCode::ChecksumMismatch, carried);
                return;
            }
            if (task.verifyRestarts_ <= 2)
                task.redownloadPieces(*bad);
            else
                task.abort(ErrorCode::ChecksumMismatch, fmt::format("{} piece(s) failed their hash", bad->size()));
        });
    });
}

void HttpTask::redownloadPieces(const std::vector<int64_t>& bad)
{
    ++verifyRestarts_;
    log::warn("{}: {} piece(s) failed their hash; downloading them again", formatGid(gid()), bad.size());
    const int64_t total = schedule_.ranges().totalLength;
    for (int64_t piece : bad) {
        const int64_t from = piece * pieces_.length;
        const int64_t to = std::min(total, from + pieces_.length);
        schedule_.ranges().received.remove(from, to);
        sink_.forgetWritten(from, to);
        // A piece one mirror alone delivered names it.
        const std::optional<size_t> m = origins_.takeSoleMirror(piece);
        if (m && *m < mirrors_.size() && mirrors_.usableCount() >= 2 && !mirrors_[*m].disabled) {
            log::warn("{}: {} delivered a corrupt piece; not using it", formatGid(gid()), redactUri(mirrors_[*m].uri));
            mirrors_[*m].disabled = true;
        }
    }
    sink_.newEpoch();  // the pieces are written again
    phase_ = Phase::Opening;
    openOutput(false);
}

void HttpTask::finish()
{
    if (!suffix_.empty() && !publish())
        return;
    if (acceptance_.remoteTime() > 0 && options()->getBool("remote-time"))
        setFileTime(path_, acceptance_.remoteTime());
    endRun();
    // From here on no save may bring the row back: a later --continue would
    // adopt it and report success without fetching anything. The row itself
    // goes once the data is durable, which may come after the report.
    finished_ = true;
    dropRowWhenDurable();
    claim_.reset();
    file_.release();
    log::notice("Download complete: {}", path_);
    complete();
}

bool HttpTask::publish()
{
    const std::string from = dataFile();
    const bool overwrite = options()->getBool("allow-overwrite");
    const bool renaming = options()->getBool("auto-file-renaming");
    Engine& eng = engine();
    const Gid own = gid();
    // Without allow-overwrite a file that appears at the final path while we
    // move is never replaced: the move refuses and the next free name is tried.
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (!overwrite && fileExists(path_)) {
            std::optional<std::string> numbered;
            if (renaming)
                numbered = numberedName(path_, isParenthesesStyle(options()->get("auto-file-renaming-style")),
                                        [&eng, own](const std::string& candidate) { return eng.isPathInUse(candidate, own); });
            if (!numbered) {
                abort(ErrorCode::FileExists, fmt::format("{} already exists", path_));
                return false;
            }
            path_ = *numbered;
        }
        const std::error_code error = overwrite ? renameFile(from, path_) : moveFile(from, path_);
        if (!error) {
            suffix_.clear();
            return true;
        }
        if (overwrite || error != std::errc::file_exists) {
            abort(ErrorCode::RenameFailed, fmt::format("Cannot rename {} to {}: {}", from, path_, error.message()));
            return false;
        }
    }
    abort(ErrorCode::FileExists, fmt::format("{} already exists", path_));
    return false;
}

}  // namespace tulvo::http
