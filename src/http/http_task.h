// The download of one HTTP, HTTPS or SFTP resource that may be served by
// several mirrors and fetched over several connections at once. Its work is
// spread over a few files by concern: life cycle (http_task.cpp), responses
// and body bytes (http_task_response.cpp), connection scheduling
// (http_task_schedule.cpp), the output path (output_path.cpp), writing,
// restart and stop (http_task_output.cpp), the tick, failures and retries,
// verification and publication, and resume rows and status. Everything runs
// on the engine's event loop.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/uri.h"
#include "engine/checksum.h"
#include "engine/interval_set.h"
#include "engine/rate_limiter.h"
#include "engine/speed_meter.h"
#include "engine/state_store.h"
#include "engine/task.h"
#include "http/mirror_check.h"
#include "http/range_scheduler.h"

namespace tulvo {
class DownloadClaim;
class Output;
struct ProtocolKind;
}

namespace tulvo::http {

class Worker;

// What is known of a mirror over one address family.
struct FamilyStatus {
    bool worked = false;  // a response over it was accepted
    bool failed = false;  // a connection over it failed in a way that blames it
    bool tried = false;   // a connection was pinned to it
    double speed = 0;     // mean bytes per second per connection
};

// One source of the resource.
struct Mirror {
    // Parses the URI once: a long queue's downloads start when the parse that
    // added them is long gone from the parser's cache.
    explicit Mirror(std::string text);

    std::string uri;
    std::optional<UriParts> parts;  // uri parsed; none when it does not parse
    std::string uriName;            // the file name uri suggests
    // The parsed form of url when it is this mirror's uri, else null.
    const UriParts* partsOf(const std::string& url) const { return url == uri && parts ? &*parts : nullptr; }
    // url parsed: this mirror's parts, else parsed into scratch; null when it
    // does not parse.
    const UriParts* partsOf(const std::string& url, std::optional<UriParts>& scratch) const
    {
        if (const UriParts* known = partsOf(url))
            return known;
        scratch = parseUri(url);
        return scratch ? &*scratch : nullptr;
    }
    std::string effectiveUrl;  // after redirects; later connections go straight there
    bool resolving = false;
    int32_t active = 0;
    int32_t failures = 0;
    int32_t notFound = 0;
    int64_t retryAt = 0;  // steady ns
    bool disabled = false;
    FamilyStatus ipv4;
    FamilyStatus ipv6;
    bool rebalanced = false;
    bool used = false;
    std::string etag;
    std::string lastModified;
    // How its bytes compare with the file's in this run (mirror_check.h);
    // the comparison under way, and where a suspect's bytes differed.
    MirrorTrust trust = MirrorTrust::Unchecked;
    uint64_t checkSerial = 0;
    int64_t differsAt = -1;
};

struct ConnSlot {
    std::shared_ptr<Worker> worker;
    int32_t tries = 0;
    int64_t retryAt = 0;  // steady ns; 0 = now
};

struct HeldBlock {
    int64_t offset = 0;
    std::string bytes;
};

class HttpTask : public Task {
public:
    enum class Phase : int32_t {
        Idle = 0,
        Probing = 1,
        Opening = 2,
        Downloading = 3,
        Restarting = 4,
        Verifying = 5,
        Stopping = 6,
        Ended = 7,
    };

    // The first request of a download that may split, and the smallest
    // piece later requests ask for.
    static constexpr int64_t probeRequest = 1024 * 1024;
    static constexpr int64_t minRequest = 256 * 1024;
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
    bool settled() const override { return !finished_ || durable_; }

    // A Metalink entry's stated size and piece hashes, before the start.
    void setMetalinkInfo(int64_t size, PieceHashes hashes);

    // --- what the connections call (http_task_response.cpp)
    void acceptResponse(Worker& w);
    size_t onData(Worker& w, const char* data, size_t n);
    void onDone(Worker& w, int code);

    // --- read access for tests and the follower
    Phase phase() const { return phase_; }
    const std::string& path() const { return path_; }
    const std::string& suffix() const { return suffix_; }
    const std::string& contentType() const { return contentType_; }
    const std::vector<Mirror>& mirrors() const { return mirrors_; }
    const IntervalSet& written() const { return written_; }
    const std::string& etag() const { return etag_; }
    const std::string& lastModified() const { return lastModified_; }
    bool rangesSupported() const { return rangesSupported_; }
    int32_t changeRestarts() const { return changeRestarts_; }

    // The same text as the validator that a request sends; pure helpers.
    static std::string strongEtag(std::string_view value);
    static std::string strongLastModified(std::string_view lastModified, std::string_view date);
    // Seconds since the epoch of an HTTP date; -1 when it does not parse.
    static int64_t httpDate(std::string_view text);

private:
    friend class Worker;
    struct Timer;

    std::shared_ptr<HttpTask> self();

    // life cycle (http_task.cpp)
    void reset();
    void startTimer();
    void cancelTimer();
    // Runs the handler on the event loop in a later turn.
    void post(std::function<void()> handler);
    void openOutput(bool truncate);
    void openNow(bool truncate);
    void abort(ErrorCode code, const std::string& message);
    void cancelConnection(uint32_t id);
    std::optional<ResumeRecord> loadStoredProgress();
    std::optional<std::string> existingDataFile(const std::string& recordPath) const;
    // The stored ranges that the data file at recordPath followed by suffix
    // can hold: what lies beyond its current size is fetched again, said in
    // one log line when report is set.
    ByteRanges rangesOnDisk(const ResumeRecord& record, const std::string& suffix, bool report) const;
    // Claims the file at path for this process before anything of it is
    // written or its stored progress taken over; throws Error 11 when another
    // process downloads it. A claim of another path is let go first.
    void claimFile(const std::string& path);
    // claimFile that fails the download instead of throwing.
    bool claimOrAbort(const std::string& path);
    std::string dataFile() const { return path_ + suffix_; }
    void leaveHostRegistry();

    // responses (http_task_response.cpp)
    std::pair<std::string, std::string> validatorsFor(size_t mirror) const;
    bool detectUnstableEtag(Worker& w, int64_t length);
    bool rejectMirror(Worker& w, const std::string& reason);
    void onRangesIgnored(Worker& w);
    void refuseResponse(Worker& w, const std::string& reason);
    void countMirrorFailure(Mirror& m);
    void onRemoteChanged(const std::string& reason);
    bool isDecodedBody(Worker& w) const;
    // Bytes a connection gathers before they go to the writer.
    int64_t blockSize() const;

    // scheduling (http_task_schedule.cpp)
    void schedule();
    // check: the request fetches bytes to compare, not bytes of the file.
    void launch(uint32_t id, size_t slot, size_t mirror, int64_t start, int64_t end, int avoid,
                bool check = false);
    int32_t wantedConnections() const;
    // Connections the options and mirrors allow, before the server's share.
    int64_t connectionCeiling() const;
    int32_t connectionAllowance() const;
    int64_t maxConnections() const;
    std::optional<size_t> chooseMirror() const;
    int familyFor(size_t mirror, int avoid) const;
    bool onFamilyFailure(Worker& w, size_t mirror, int code);
    const std::string& hostKey();
    // Whether a cut request would leave the server sending in vain.
    bool boundedRequests(size_t mirror) const;
    // Most bytes a new request on this mirror asks for; 0 for no limit.
    int64_t requestLimit(size_t mirror) const;
    // Our own limiter, or a server shared with other downloads, sets the
    // pace: a connection is then never slow for reasons another would fix.
    bool speedBoundByUs() const;
    void updateHostRegistration();
    void yieldConnections();

    // output path (output_path.cpp)
    bool decidePath(Worker& w);
    std::optional<ResumeRecord> adoptStoredProgress(const std::string& path);
    // Where the first request starts when the file the download will most
    // likely continue is already partly there.
    void aimFirstRequest();
    // A continued download's first request goes on when it brings bytes the
    // file lacks.
    void keepFirstRequestIfUseful(Worker& w);

    // writing, restart and stop (http_task_output.cpp)
    void onOutputOpened(std::error_code error);
    // The small-body path of openOutput: the whole file in one job when all
    // of it arrived, else the usual open.
    void writeWholeOrOpen(bool truncate);
    void abortOpen(std::error_code error);
    // Out of descriptors: the attempt ends like a failed connection, its own
    // connections giving theirs back, and the download starts again after a
    // wait from what is on disk, within max-tries; false when it is not to be.
    bool retryOpenLater(std::error_code error);
    void abortWrite(std::error_code error);
    bool awaitingOpenResponse() const;
    void closeConnection(Worker& w);
    void flushBuffer(Worker& w);
    // Appends body bytes at pos to the connection's block, handing each
    // block on when it is full: a block never grows past its size.
    void gather(Worker& w, int64_t pos, const char* data, int64_t count, int64_t now);
    void write(int64_t offset, std::string bytes);
    // After the last write: the data is made durable off the loop, and the
    // completion record (the resume row's removal) waits for that.
    void settle();
    void onSettled(uint64_t epoch, std::error_code error);
    // Whether a record will vouch for the file once it is complete: a resume
    // row to remove, or a session file that drops it. Without one nothing
    // trusts the bytes more than the file itself shows after a crash (a
    // journalling file system exposes no unwritten blocks of a new file), and
    // the sync would only cost what curl does not pay.
    bool recordAwaitsSync() const;
    // The row of a finished download goes once its data is durable.
    void dropRowWhenDurable();
    void tryFinish();
    void restartWhenQuiet();
    void restartNow();
    void quiesce();
    // Hands the download to the kind that takes its response over.
    void handOverToMedia(const ProtocolKind& taker);

    // tick (http_task_tick.cpp)
    void tick();
    void replaceSlowConnection(int64_t now, int64_t bytes);
    void updateFamilySpeeds();
    void rebalanceFamilies();
    // Resumes transfers paused for back-pressure or a limit when allowed.
    void resumePaused(int64_t now);

    // failures (http_task_failure.cpp)
    void onError(Worker& w, int code);
    void retryLater(size_t slot, ErrorCode code, const std::string& message, int64_t wait);
    // The randomised wait before try `attempt`, or retry-wait when set.
    int64_t backoffWait(int32_t attempt) const;
    bool anyMirrorUsable() const;
    bool triesExhausted() const;
    bool flowing() const;

    // mirrors told apart by their bytes (http_task_mirror_check.cpp)
    // Whether the mirror may take new work now: a mirror not yet compared
    // only for a comparison (or as the first source of the file's bytes).
    bool mirrorEligible(const Mirror& mirror) const;
    // Whether a mirror not yet compared may serve bytes of the file as it is:
    // nothing trusted serves the bytes to compare it with.
    bool servesUncompared() const;
    // The written bytes the next comparison reads; none while nothing is written.
    std::optional<IntervalSet::Range> comparedRegion() const;
    void launchCheck(size_t slot, size_t mirror);
    size_t takeCheckBytes(Worker& w, const char* data, size_t n);
    void finishCheck(Worker& w);
    void compareCheck(uint64_t serial, int64_t offset, const std::string& sample,
                      const std::optional<std::string>& written);
    // Drops the mirrors the comparisons condemn and stops the download when
    // two files disagree with nobody to tell which is right; false then.
    bool judgeMirrorBytes(bool final);
    void noteTrusted(Mirror& mirror);

    // verification and publication (http_task_verify.cpp)
    void verifyAndComplete();
    void checkPieces(std::string carried);
    void redownloadPieces(const std::vector<int64_t>& bad);
    void finish();
    bool publish();

    std::vector<Mirror> mirrors_;
    std::vector<ConnSlot> slots_;
    std::map<uint32_t, std::shared_ptr<Worker>> workers_;
    uint32_t nextWorkerId_ = 0;
    RangeScheduler ranges_;
    IntervalSet written_;
    std::shared_ptr<Output> output_;
    // Held while the download may write its file; the last close of the
    // output takes it along, so that it goes only once nothing more is written.
    std::shared_ptr<DownloadClaim> claim_;
    std::vector<HeldBlock> heldBlocks_;
    std::string path_;
    std::string etag_;
    std::string lastModified_;
    std::string contentType_;
    int64_t remoteTime_ = -1;
    bool ownsFile_ = false;
    std::string suffix_;
    bool rangesSupported_ = true;
    bool singleConnection_ = false;
    bool overrun_ = false;
    bool etagUnstable_ = false;
    int32_t changeRestarts_ = 0;
    int64_t statedLength_ = -1;
    PieceHashes pieces_;
    std::vector<uint64_t> pieceMirrors_;
    int32_t verifyRestarts_ = 0;
    Phase phase_ = Phase::Idle;
    // Opens of the file that failed for want of descriptors, in a row.
    int32_t openFailures_ = 0;
    int32_t lastErrorCode_ = static_cast<int32_t>(ErrorCode::Network);
    std::string lastErrorMessage_;
    int64_t writesInFlight_ = 0;
    int64_t unwrittenBytes_ = 0;
    mutable SpeedMeter speed_;
    double avgSpeed_ = 0;
    int64_t replaceAt_ = 0;
    int32_t replaceBackoff_ = 0;
    uint64_t replacedSlot_ = 0;
    double replacedSpeed_ = 0;
    bool replacing_ = false;
    RateLimiter limiter_;
    std::unique_ptr<Timer> timer_;
    std::function<void()> stopCallback_;
    bool timerArmed_ = false;
    // Set once the download published its file: nothing may store its row
    // again, and the row goes once the data is durable.
    bool finished_ = false;
    // Every byte of the file is durable (Output::settle reported it).
    bool durable_ = false;
    // Changes whenever the file may be emptied or rewritten from byte 0: a
    // sync asked for before that vouches for nothing any more.
    uint64_t fileEpoch_ = 0;
    // The store may hold a row under this GID: one was found, adopted or
    // saved. Without one, finishing has nothing to remove.
    bool rowMayExist_ = true;
    // The bytes the first request asks for ([0, open end) unless continuing).
    int64_t firstFrom_ = 0;
    int64_t firstTo_ = RangeScheduler::openEnd;
    // Most bytes one connection without byte ranges delivered in this run.
    int64_t unrangedReach_ = 0;
    // Comparisons of mirror bytes started in this run, and the mirror whose
    // bytes the file holds first (named when another one differs).
    uint64_t checkSerials_ = 0;
    std::string firstTrusted_;
    // Registered with the client's host registry; leaving is then due.
    bool registered_ = false;
    // The host key and the URL it was made from.
    std::string hostKeyUrl_;
    std::string hostKey_;
};

}  // namespace tulvo::http
