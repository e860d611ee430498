// What the download makes of its connections' reports: a response accepted
// or acted on (a mirror dropped, a changed file, ranges given up), the first
// response that decides what the file is, the end of a request, a failure
// and its remedy, the end of a comparison of a mirror's bytes, and what the
// byte sink reports of the bytes.
#include <algorithm>

#include <curl/curl.h>

#include "core/log.h"
#include "core/options.h"
#include "core/uri.h"
#include "engine/engine.h"
#include "engine/protocol_kind.h"
#include "engine/work_pool.h"
#include "fetch/transfer_errors.h"
#include "http/http_connection.h"
#include "http/http_task.h"

namespace tulvo::http {

// Turns what connections report into the download's next step. The first accepted response while
// probing settles length, ranges and path, and moves the phase to Opening; later ones only have to
// agree with it. A request's end passes through onDone, which leads to the error remedies, a
// mirror comparison or tryFinish. Remedies and verdicts end in a cancelled connection, a delayed
// slot, a changed-file reaction or an abort. A comparison leaves for the work pool and returns in
// compareCheck, where a serial, not a reference, names the mirror.
void HttpTask::acceptResponse(HttpConnection& w)
{
    if (w.accepted() || w.cancelled())
        return;
    const Verdict verdict = acceptance_.judge(w);
    if (verdict.meaning != Verdict::Meaning::Accept) {
        actOn(w, verdict);
        return;
    }
    w.markAccepted();
    mirrors_[w.mirror()].failures = 0;
    schedule_.updateHostRegistration();
    acceptance_.take(w, verdict);
    if (phase_ == Phase::Probing)
        takeFirstResponse(w, verdict);
}

// The handlers differ in what happens when rejectMirror returns false: with a stated length the
// download fails, while a length learned from a server means that the remote file changed.
void HttpTask::actOn(HttpConnection& w, const Verdict& verdict)
{
    switch (verdict.meaning) {
    case Verdict::Meaning::Accept:
        return;
    case Verdict::Meaning::Refuse:
        refuseResponse(w, verdict.reason);
        return;
    case Verdict::Meaning::RangesIgnored:
        onRangesIgnored(w);
        return;
    case Verdict::Meaning::OtherStatedLength:
        if (!rejectMirror(w, verdict.reason))
            abort(ErrorCode::BadResponse,
                  fmt::format("No mirror has the stated length {}", acceptance_.statedLength()));
        return;
    // Ranges are dropped before the connection is cancelled, so the request that replaces it asks
    // for the whole file.
    case Verdict::Meaning::AskWhole:
        acceptance_.dropRanges();
        cancelConnection(w.id);
        return;
    case Verdict::Meaning::OtherLength:
        if (!rejectMirror(w, verdict.reason))
            onRemoteChanged("length changed");
        return;
    case Verdict::Meaning::OtherValidator:
        onRemoteChanged("validator changed");
        return;
    }
}

void HttpTask::takeFirstResponse(HttpConnection& w, const Verdict& verdict)
{
    // The first answer decides what the file is: other mirrors are compared with it.
    mirrors_.noteTrusted(mirrors_[w.mirror()]);
    // A slow first probe gets a second one beside it (schedule), so another may still be running;
    // w's own id is passed because w is still needed below.
    schedule_.cancelAll(w.id);
    // The phase is still Probing here, so the answer to the next request without ranges comes
    // through this method again.
    if (!schedule_.takeFirstResponse(w, verdict.length)) {
        acceptance_.dropRanges();
        cancelConnection(w.id);
        return;
    }
    acceptance_.learnServing(w);
    const bool dryRun = options()->getBool("dry-run");
    const ProtocolKind* taker = engine().protocols().responseTaker(w.response().contentType);
    // Decided before a path is chosen or a file opened, so a download handed over leaves no file
    // of its own. A dry run is not handed over.
    if (options()->get("media") == "auto" && taker && !dryRun) {
        handOverToMedia(*taker);
        return;
    }
    acceptance_.learn(w, verdict);
    if (dryRun) {
        endRun();
        cancelConnection(w.id);
        complete();
        return;
    }
    phase_ = Phase::Opening;
    // Truncates only a file this download owns and has no written bytes in; otherwise the existing
    // content stays.
    if (!path_.empty())
        openOutput(sink_.written().empty() && ownsFile_);
    else
        decidePath(w);
}

// False means nothing was done to w, and the caller must find another way out. True means that w
// is cancelled and its slot waits for a retry, so the caller must just return.
bool HttpTask::rejectMirror(HttpConnection& w, const std::string& reason)
{
    if (!mirrors_.reject(w.mirror(), reason, gid()))
        return false;
    const size_t slot = w.slot;
    cancelConnection(w.id);
    retryLater(slot, ErrorCode::BadResponse, reason, 0);
    return true;
}

void HttpTask::refuseResponse(HttpConnection& w, const std::string& reason)
{
    Mirror& mirror = mirrors_[w.mirror()];
    log::warn("{}: HTTP {} from {} refused: {}", formatGid(gid()), w.response().status, redactUri(mirror.uri), reason);
    policy_.countMirrorFailure(mirror);
    // Slot and message are taken while the connection still stands; nothing reads w after the
    // cancel.
    const size_t slot = w.slot;
    const std::string message = fetch::failureAt(mirror.uri, reason);
    cancelConnection(w.id);
    retryLater(slot, ErrorCode::BadResponse, message, 0);
}

// The order matters: another mirror is preferred to any loss, then a changed file is handled, then
// a file that is not ours is protected, and only then does the download go on without ranges.
void HttpTask::onRangesIgnored(HttpConnection& w)
{
    const IgnoredRange answer = acceptance_.rangesIgnored(w);
    if (answer.cancelOnly) {
        cancelConnection(w.id);
        return;
    }
    if (rejectMirror(w, answer.same ? "it ignores byte ranges" : "its file changed"))
        return;
    if (!answer.same) {
        onRemoteChanged("validator mismatch");
        return;
    }
    // Without ranges the body starts at the first byte and would overwrite what the file holds, so
    // a file this download does not own ends it here.
    if (!ownsFile_ && !path_.empty()) {
        abort(ErrorCode::CannotResume, fmt::format("The server ignores byte ranges; {} was left unchanged", path_));
        return;
    }
    log::notice("{}: server ignores byte ranges; using one connection", formatGid(gid()));
    acceptance_.dropRanges();
    cancelConnection(w.id);
}

void HttpTask::onDone(HttpConnection& w, int code)
{
    // A transfer without status lines (SFTP) is accepted on its first body
    // bytes; an empty file has none, so its clean end accepts it.
    if (code == CURLE_OK && !w.accepted() && w.response().status == 0)
        acceptResponse(w);
    // Bytes still held for this connection are passed on before it is closed and before its range
    // is judged short or complete.
    sink_.flush(w.id);
    // In such a phase the result code does not matter: a transfer that breaks while the download
    // stops is no failure.
    if (refusesBytes(phase_)) {
        schedule_.close(w);
        quiesce();
        return;
    }
    // libcurl reports a write error when the receiver takes fewer bytes than offered. With
    // rangeDone that was the deliberate end of a full range, so it counts as success.
    if (code != CURLE_OK && !(code == CURLE_WRITE_ERROR && w.rangeDone())) {
        onError(w, code);
        return;
    }
    // A nonzero serial marks a comparison request. Its bytes went into a sample, not the file, so
    // the range checks below do not apply.
    if (w.request.checkSerial != 0) {
        finishCheck(w);
        return;
    }
    if (schedule_.endedShort(w, code == CURLE_OK)) {
        const size_t slot = w.slot;
        schedule_.close(w);
        retryLater(slot, ErrorCode::Network, "The connection closed before the range was complete", 0);
        return;
    }
    schedule_.close(w);
    tryFinish();
    schedule();
}

// The policy is asked twice: for a remedy that works at once while w is still open, then, after
// the close, for what the failure means to the download as a whole.
void HttpTask::onError(HttpConnection& w, int code)
{
    // w is read by apply after schedule_.close, so this reference keeps it alive until the method
    // ends.
    auto keep = w.shared_from_this();
    FailureScope scope;
    scope.firstFrom = schedule_.firstFrom();
    scope.rangesSupported = acceptance_.rangesSupported();
    scope.totalLength = schedule_.ranges().totalLength;
    const std::optional<Remedy> atOnce = policy_.mendedAtOnce(w, code, scope);
    schedule_.close(w);
    if (atOnce) {
        apply(w, *atOnce);
        return;
    }
    // Asked after the close, so that the failed connection is not taken for one that still
    // receives.
    scope.flowing = schedule_.flowing();
    apply(w, policy_.meaning(w, code, scope));
}

void HttpTask::apply(HttpConnection& w, const Remedy& remedy)
{
    const size_t slot = w.slot;
    switch (remedy.kind) {
    // Time 0 has long passed, so the slot may launch in the schedule() call below.
    case Remedy::Kind::OtherFamily:
        policy_.waitUntil(slot, 0);
        break;
    case Remedy::Kind::FromStart:
        schedule_.askFromStart();
        break;
    case Remedy::Kind::WithoutRange:
        acceptance_.dropRanges();
        break;
    case Remedy::Kind::ResolveAgain:
        break;
    case Remedy::Kind::Retry:
        retryLater(slot, remedy.code, remedy.message, remedy.wait);
        break;
    case Remedy::Kind::Overloaded:
        onOverloaded(w, remedy);
        return;
    case Remedy::Kind::OtherFile:
        if (!rejectMirror(w, remedy.message)) {
            onRemoteChanged("range not satisfiable");
            return;
        }
        break;
    case Remedy::Kind::Changed:
        onRemoteChanged(remedy.message);
        return;
    case Remedy::Kind::Fail:
        abort(remedy.code, remedy.message);
        return;
    }
    schedule();
}

void HttpTask::onOverloaded(HttpConnection& w, const Remedy& remedy)
{
    const size_t slot = w.slot;
    bool busy = schedule_.flowing();
    // Only with one mirror is the refusal reported as the server's limit. The call stands left of
    // || so that it runs even when busy is already true.
    if (mirrors_.size() == 1)
        busy = schedule_.serverRefused(w, remedy.now, remedy.wait) || busy;
    // Waits are in nanoseconds: 2'000'000'000 is logged as 2000 ms.
    log::info("{}: server overloaded (HTTP {}); {} connection(s), retry in {} ms", formatGid(gid()),
              w.response().status, schedule_.connectionAllowance(), remedy.wait / 1'000'000);
    if (!mirrors_.anyUsable()) {
        abort(ErrorCode::Overloaded, remedy.message);
        return;
    }
    // While others receive, the server limits connections: only the slot
    // waits, without a try counted.
    if (!busy)
        retryLater(slot, ErrorCode::Overloaded, remedy.message, remedy.wait);
    else if (mirrors_.size() == 1)
        policy_.waitUntil(slot, remedy.now + remedy.wait);
    // With several mirrors and others receiving, the slot got no wait above, so this pass may give
    // it another mirror at once.
    schedule();
}

void HttpTask::finishCheck(HttpConnection& w)
{
    auto keep = w.shared_from_this();
    const uint64_t serial = w.request.checkSerial;
    const int64_t offset = w.start;
    std::string sample = sink_.takeSample(w.id);
    // The end is exclusive: a request from 1000 to 1512 must have brought 512 bytes. A shorter
    // sample is not compared but counted as a mirror failure.
    const bool whole = sample.size() == static_cast<size_t>(w.end - w.start);
    if (whole)
        w.markSampleHandedOn();
    const size_t slot = w.slot;
    Mirror& mirror = mirrors_[w.mirror()];
    schedule_.close(w);
    if (!whole) {
        policy_.countMirrorFailure(mirror);
        retryLater(slot, ErrorCode::Network, "The connection closed before the range was complete", 0);
        schedule();
        return;
    }
    auto task = self();
    WorkPool& pool = engine().workPool();
    // The disk read runs on the pool so the loop does not wait for it. The job takes the path and
    // sample by value, and the comparison runs in the completion.
    pool.post([&pool, task, file = dataFile(), serial, offset, sample = std::move(sample)]() mutable {
        std::optional<std::string> written =
            readWrittenBytes(file, offset, static_cast<int64_t>(sample.size()));
        pool.complete([task, serial, offset, sample = std::move(sample), written = std::move(written)] {
            task->compareCheck(serial, offset, sample, written);
        });
    });
    schedule();
}

void HttpTask::compareCheck(uint64_t serial, int64_t offset, const std::string& sample,
                            const std::optional<std::string>& written)
{
    // The answer may come after the download was paused, restarted or finished; it is then
    // ignored.
    if (phase_ != Phase::Downloading)
        return;
    Mirror* mirror = mirrors_.checking(serial);
    if (!mirror)
        return;  // removed meanwhile
    // An unreadable file says nothing about the mirror, so the download fails instead of the
    // mirror being blamed.
    if (!written) {
        abort(ErrorCode::WriteFailed, fmt::format("Cannot read {}", dataFile()));
        return;
    }
    // Both ends are given, so a shorter read counts as a difference at its first lacking byte.
    // With offset 1000 and the first difference at index 12, differsAt is 1012.
    const auto differ = std::mismatch(sample.begin(), sample.end(), written->begin(), written->end());
    std::optional<int64_t> differsAt;
    if (differ.first != sample.end())
        differsAt = offset + (differ.first - sample.begin());
    mirrors_.compared(*mirror, differsAt, gid());
    if (judgeMirrorBytes(false))
        schedule();
}

// False means that the download has already been aborted, and callers must return without
// scheduling. tryFinish passes final as true, the calls made during the download pass false.
bool HttpTask::judgeMirrorBytes(bool final)
{
    if (std::optional<std::string> message = mirrors_.judgeBytes(final, gid())) {
        abort(ErrorCode::BadResponse, *message);
        return false;
    }
    return true;
}

void HttpTask::overrun()
{
    acceptance_.noteOverrun();
    onRemoteChanged("the server sent more than the length it announced");
}

void HttpTask::progress(const HttpConnection& w)
{
    policy_.progress(w, acceptance_.rangesSupported());
}

// Called for one range, while tryFinish itself checks that the whole file is complete, so a call
// with ranges left does nothing.
void HttpTask::rangeComplete()
{
    tryFinish();
}

void HttpTask::caughtUp()
{
    schedule_.resumePaused(RateLimiter::steadyNow());
}

}  // namespace tulvo::http
