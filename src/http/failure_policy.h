// The failure policy of an HTTP download: what a failed connection means
// (another address family, a stale redirect target, an overloaded server,
// a mirror that is no use, a changed file, or a plain retry), how many tries
// each connection slot has used and when it may try again (a randomised
// exponential back-off, or exactly retry-wait), and when no try is left.
// It decides and keeps the counts; the download carries the remedy out.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "core/error.h"
#include "core/gid.h"
#include "http/download_phase.h"

namespace tulvo {
class Options;
}

namespace tulvo::http {

class MirrorSet;
struct Mirror;
class HttpConnection;

// What a failure asks of the download.
struct Remedy {
    enum class Kind {
        OtherFamily,   // try again at once over the other address family
        FromStart,     // the file to continue is no shorter: ask from byte 0
        WithoutRange,  // the resource is empty: ask for it whole, without a range
        ResolveAgain,  // the redirect target expired: ask the mirror's URI again
        Retry,         // the slot tries again after wait (0: a back-off)
        Overloaded,    // the server takes no more connections for a while
        OtherFile,     // the mirror's file is shorter: drop the mirror, else the file changed
        Changed,       // the remote file changed
        Fail,          // the download fails
    };
    Kind kind = Kind::Retry;
    ErrorCode code = ErrorCode::Network;
    std::string message;  // what failed, or the reason of a change
    int64_t wait = 0;     // steady ns
    int64_t now = 0;      // when the failure was judged
};

// What the meaning of a failure depends on besides the connection itself.
struct FailureScope {
    int64_t firstFrom = 0;         // where the first request of a continued file started
    bool rangesSupported = true;
    int64_t totalLength = -1;
    bool flowing = false;          // another connection of the download receives data
};

class FailurePolicy {
public:
    FailurePolicy(MirrorSet& mirrors, const Options& options, const DownloadPhase& phase, Gid gid);

    // --- connection slots and their tries
    // A new run with this many slots, none tried.
    void reset(size_t slots);
    void ensureSlots(size_t slots);
    size_t slotCount() const { return slots_.size(); }
    // The slot may launch a connection now: its wait is over and, with one
    // mirror, it has tries left.
    bool mayTry(size_t slot, int64_t now) const;
    int32_t tries(size_t slot) const { return slot < slots_.size() ? slots_[slot].tries : 0; }
    // The slot may try again from then on, without a try counted.
    void waitUntil(size_t slot, int64_t then);
    // A connection of the slot was launched then: a run of failures is
    // timed from the start of its first try, not from its first failure.
    void launched(size_t slot, int64_t then);
    // A connection brought bytes: its slot's failures are behind it.
    void progress(const HttpConnection& w, bool rangesSupported);
    // Records the failure and arms the slot: it tries again after wait, or
    // after a back-off when wait is 0 (at once with several mirrors).
    void retryLater(size_t slot, ErrorCode code, const std::string& message, int64_t wait);
    // No slot or mirror has a try left: with one mirror every slot that
    // scheduling may use (wanted gives their number) used max-tries; with
    // several, every mirror is dropped.
    bool exhausted(const std::function<int32_t()>& wanted) const;
    // The file could not be opened: when for want of descriptors, a shortage
    // that passes as others close theirs, the wait before the attempt starts
    // again; none when the failure is final. downloadsEnded: how many
    // downloads of the process have ended so far. A failure after one of
    // them ended since the last one costs no try, as the shortage is
    // passing; failures with none ending between count against max-tries.
    std::optional<int64_t> openRetryWait(std::error_code error, const std::string& file, uint64_t downloadsEnded);
    void opened() { openFailures_ = openWaits_ = 0; }
    ErrorCode lastErrorCode() const { return lastErrorCode_; }
    const std::string& lastErrorMessage() const { return lastErrorMessage_; }
    // The last failure's message, with the tries made in a row and the time
    // they took when there were several.
    std::string finalMessage() const;

    // --- what a failure means
    // A failure that another request can mend at once, judged while the
    // connection still runs: another address family, or a range that does
    // not fit the file. Nothing is counted.
    std::optional<Remedy> mendedAtOnce(const HttpConnection& w, int code, const FailureScope& scope);
    // Any other failure (curl code 22: its HTTP status), judged once the
    // connection is closed; counted against its mirror.
    Remedy meaning(const HttpConnection& w, int code, const FailureScope& scope);
    // A response that is no use counts as a failure of its mirror.
    void countMirrorFailure(Mirror& m);
    // The wait of a server that is overloaded: a back-off, longer when its
    // Retry-After says so (up to 600 s).
    int64_t overloadWait(size_t slot, const std::string& retryAfter) const;

private:
    struct Slot {
        int32_t tries = 0;
        int64_t retryAt = 0;     // steady ns; 0 = now
        int64_t launchedAt = 0;  // steady ns of its latest connection
        // Its own connections' failures since the download last made
        // progress (tries counts a probe's companion against the first slot).
        int32_t failedInRow = 0;
    };

    int64_t backoff(int32_t attempt) const;
    Remedy statusMeaning(const HttpConnection& w, const FailureScope& scope, int64_t now);
    Remedy notFound(const HttpConnection& w, const std::string& text);
    Remedy curlMeaning(const HttpConnection& w, int code);

    MirrorSet& mirrors_;
    const Options& options_;
    const DownloadPhase& phase_;
    const Gid gid_;
    std::vector<Slot> slots_;
    ErrorCode lastErrorCode_ = ErrorCode::Network;
    std::string lastErrorMessage_;
    // Failures since the download last made progress, when the first of
    // their tries started and when the last failed (steady ns).
    int32_t failuresInRow_ = 0;
    int64_t firstTryAt_ = 0;
    int64_t lastFailureAt_ = 0;
    // Opens of the file that failed for want of descriptors, in a row: all
    // of them, and those with no download ended since the one before.
    int32_t openWaits_ = 0;
    int32_t openFailures_ = 0;
    uint64_t endedAtOpenFailure_ = 0;
    // Most bytes one connection without byte ranges delivered in this run.
    int64_t unrangedReach_ = 0;
};

}  // namespace tulvo::http
