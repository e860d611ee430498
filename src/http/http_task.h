// The download of one HTTP, HTTPS or SFTP resource that may be served by
// several mirrors and fetched over several connections at once: the Task the
// engine drives, and the coordinator of the parts that do the work, each
// owning its own state:
//   MirrorSet           the mirrors, their families and byte comparisons
//   ResponseAcceptance  what a response means; what is known of the resource
//   ConnectionSchedule  the connections, their ranges and the tick's judgements
//   FailurePolicy       what a failure means; tries and back-off
//   ByteSink            body bytes into blocks, blocks into the Output
// A body chunk goes from the Transfer (curl's callback) to the sink and on
// to Output and File on the work pool; the task hears only what follows
// from it. The task keeps the phase, the file's place and claim, stored
// progress, verification and publication. Its work is spread over a few
// files: life cycle (http_task.cpp), what connections report
// (http_task_response.cpp), the file (http_task_output.cpp), the output path
// (output_path_decision.cpp), verification (http_task_verify.cpp), status
// and resume rows (http_task_status.cpp) and moves (http_task_move.cpp).
// Everything runs on the engine's event loop.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "core/error.h"
#include "engine/checksum.h"
#include "engine/download_file.h"
#include "engine/state_store.h"
#include "engine/task.h"
#include "http/byte_sink.h"
#include "http/connection_schedule.h"
#include "http/download_phase.h"
#include "http/failure_policy.h"
#include "http/mirror_set.h"
#include "http/piece_origins.h"
#include "http/range_scheduler.h"
#include "http/response_acceptance.h"

namespace tulvo {
class DownloadClaim;
struct ProtocolKind;
struct PathLook;
}

namespace tulvo::http {

class HttpTask : public Task, private ConnectionSchedule::Listener, private ByteSink::Listener {
public:
    using Phase = DownloadPhase;

    // Largest body written by one job once it is all there.
    static constexpr int64_t wholeBody = 1024 * 1024;

    HttpTask(Engine& engine, Gid gid, std::shared_ptr<Options> options, std::vector<std::string> uris);
    ~HttpTask() override;

    // --- Task operations
    void start() override;
    void stop(bool force, std::function<void()> done) override;
    int64_t totalLength() const override;
    int64_t completedLength() const override;
    int64_t downloadSpeed() const override;
    int64_t receivedLength() const override;
    int32_t connections() const override;
    std::vector<FileEntry> files() const override;
    std::vector<std::string> filePaths() const override;
    bool anyFilePath(const std::function<bool(const std::string&)>& test) const override;
    void writeStatus(Json& out, const std::vector<std::string>& keys) const override;
    std::vector<std::string> uris() const override;
    void saveResume() override;
    void loadResume() override;
    void dropResume() override;
    void gidDrawn() override;
    void optionChanged(std::string_view name) override;
    std::optional<MovePlan> planMove(const std::string& dir) const override;
    void setDir(const std::string& dir) override;
    bool changeUri(uint32_t index, const std::vector<std::string>& remove,
                   const std::vector<std::string>& add, int32_t position) override;
    bool settled() const override { return !finished_ || sink_.durable(); }

    // A Metalink entry's stated size and piece hashes, before the start.
    void setMetalinkInfo(int64_t size, PieceHashes hashes);

    // --- read access for tests and the follower
    Phase phase() const { return phase_; }
    const std::string& path() const { return path_; }
    const std::string& suffix() const { return suffix_; }
    const std::string& contentType() const { return acceptance_.contentType(); }
    const std::vector<Mirror>& mirrors() const { return mirrors_.list(); }
    const IntervalSet& written() const { return sink_.written(); }
    const std::string& etag() const { return acceptance_.etag(); }
    const std::string& lastModified() const { return acceptance_.lastModified(); }
    bool rangesSupported() const { return acceptance_.rangesSupported(); }
    int32_t changeRestarts() const { return changeRestarts_; }

private:
    struct Timer;

    std::shared_ptr<HttpTask> self();
    std::shared_ptr<void> hold() override;

    // --- life cycle (http_task.cpp)
    void reset();
    // Continues stored progress whose data file is there; false without.
    bool resumeStored(const ResumeRecord& record);
    void startTimer();
    void cancelTimer();
    // The download runs no more: it leaves the host registry and its timer
    // stops, rather than staying armed for up to half a second after the end.
    void endRun();
    void tick();
    void schedule();
    // Runs the handler on the event loop in a later turn.
    void post(std::function<void()> handler);
    void abort(ErrorCode code, const std::string& message) override;
    void abortWithLastError();
    void retryLater(size_t slot, ErrorCode code, const std::string& message, int64_t wait) override;
    bool triesExhausted() const;
    void cancelConnection(uint32_t id) override;
    std::optional<ResumeRecord> loadStoredProgress();
    std::optional<std::string> existingDataFile(const std::string& recordPath) const;
    // The stored ranges that the data file at recordPath followed by suffix
    // can hold: what lies beyond its current size is fetched again, said in
    // one log line when report is set.
    ByteRanges rangesOnDisk(const ResumeRecord& record, const std::string& suffix, bool report) const;
    // Takes stored ranges as received and written.
    void takeStoredRanges(const ByteRanges& ranges);
    // Claims the file at path for this process before anything of it is
    // written or its stored progress taken over; throws Error 11 when another
    // process downloads it. A claim of another path is let go first.
    void claimFile(const std::string& path, const PathLook* look = nullptr);
    // claimFile that fails the download instead of throwing.
    bool claimOrAbort(const std::string& path, const PathLook* look = nullptr);
    std::string dataFile() const { return path_ + suffix_; }
    // The user's out names the file; else the program chose its name.
    NameOrigin nameOrigin() const;
    void quiesce();
    void onRemoteChanged(const std::string& reason);
    void restartWhenQuiet();
    void restartNow();
    // Hands the download to the kind that takes its response over.
    void handOverToMedia(const ProtocolKind& taker);

    // --- what connections report (http_task_response.cpp)
    void acceptResponse(HttpConnection& w) override;
    // Acts on a response that is not accepted.
    void actOn(HttpConnection& w, const Verdict& verdict);
    // The first accepted response of a run decides what the file is.
    void takeFirstResponse(HttpConnection& w, const Verdict& verdict);
    bool rejectMirror(HttpConnection& w, const std::string& reason);
    void refuseResponse(HttpConnection& w, const std::string& reason);
    void onRangesIgnored(HttpConnection& w);
    void onDone(HttpConnection& w, int code) override;
    void onError(HttpConnection& w, int code);
    void apply(HttpConnection& w, const Remedy& remedy);
    void onOverloaded(HttpConnection& w, const Remedy& remedy);
    void finishCheck(HttpConnection& w);
    void compareCheck(uint64_t serial, int64_t offset, const std::string& sample,
                      const std::optional<std::string>& written);
    // Drops the mirrors the comparisons condemn and stops the download when
    // two files disagree with nobody to tell which is right; false then.
    bool judgeMirrorBytes(bool final);
    // What the byte sink reports of the bytes.
    void overrun() override;
    void progress(const HttpConnection& w) override;
    void rangeComplete() override;
    void caughtUp() override;

    // --- the file (http_task_output.cpp)
    void openOutput(bool truncate);
    void openNow(bool truncate);
    // The row that vouches for what the file holds now; none when this
    // download keeps no row at this moment.
    std::optional<ResumeRecord> resumeRecord() const;
    // The small-body path of openOutput: the whole file in one job when all
    // of it arrived, else the usual open.
    void writeWholeOrOpen(bool truncate);
    void onWholeWritten(std::error_code opening, std::error_code writing);
    void fileOpened(std::error_code error) override;
    void blockWritten(std::error_code error) override;
    void dataDurable(std::error_code error) override;
    void abortOpen(std::error_code error);
    // Out of descriptors: the attempt ends like a failed connection, its own
    // connections giving theirs back, and the download starts again after a
    // wait from what is on disk, within max-tries; false when it is not to be.
    bool retryOpenLater(std::error_code error);
    void abortWrite(std::error_code error);
    void tryFinish();
    // Whether a record will vouch for the file once it is complete: a resume
    // row to remove, or a session file that drops it. Without one nothing
    // trusts the bytes more than the file itself shows after a crash (a
    // journalling file system exposes no unwritten blocks of a new file), and
    // the sync would only cost what curl does not pay.
    bool recordAwaitsSync() const;
    // The row of a finished download goes once its data is durable.
    void dropRowWhenDurable();

    // --- output path (output_path_decision.cpp)
    bool decidePath(HttpConnection& w);
    // The stored progress of path, adopted when it can be continued.
    bool continueStored(HttpConnection& w, const std::string& path);
    // A file at path without stored progress, continued in place.
    bool continueExisting(HttpConnection& w, const std::string& path);
    // A fresh file under path or, when it is taken, under a numbered name.
    bool openFresh(const std::string& path, const PathLook* look = nullptr);
    bool renameAround(const std::string& path, bool inUse);
    std::optional<ResumeRecord> adoptStoredProgress(const std::string& path);
    // Where the first request starts when the file the download will most
    // likely continue is already partly there.
    void aimFirstRequest();
    // A continued download's first request goes on when it brings bytes the
    // file lacks.
    void keepFirstRequestIfUseful(HttpConnection& w);

    // --- verification and publication (http_task_verify.cpp)
    void verifyAndComplete();
    void checkPieces(std::string carried);
    void redownloadPieces(const std::vector<int64_t>& bad);
    void finish();
    bool publish();

    // Each part is built after everything it is handed, and goes before it:
    // the phase first, as every part reads it; the ranges before the parts
    // that share them; the schedule, which drives the others, last.
    Phase phase_ = Phase::Idle;
    MirrorSet mirrors_;
    PieceOrigins origins_;
    RangeScheduler ranges_;
    ResponseAcceptance acceptance_;
    FailurePolicy policy_;
    ByteSink sink_;
    ConnectionSchedule schedule_;
    // Held while the download may write its file; the last close of the
    // output takes it along, so that it goes only once nothing more is written.
    std::shared_ptr<DownloadClaim> claim_;
    // The door to the file, and its hold against other processes, released
    // with the claim.
    DownloadFile file_;
    std::string path_;
    std::string suffix_;
    bool ownsFile_ = false;
    int32_t changeRestarts_ = 0;
    PieceHashes pieces_;
    int32_t verifyRestarts_ = 0;
    std::unique_ptr<Timer> timer_;
    std::function<void()> stopCallback_;
    bool timerArmed_ = false;
    // Set once the download published its file: nothing may store its row
    // again, and the row goes once the data is durable.
    bool finished_ = false;
    // The store may hold a row under this GID: one was found, adopted or
    // saved. Without one, finishing has nothing to remove.
    bool rowMayExist_ = true;
};

}  // namespace tulvo::http
