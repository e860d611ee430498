// What a failed connection means for the download: another address family,
// a stale redirect target, an overloaded server, an unusable mirror, a
// changed file, a later retry of the slot, or the end of the download.
#include <algorithm>
#include <random>

#include <curl/curl.h>

#include "core/log.h"
#include "core/options.h"
#include "core/text.h"
#include "core/uri.h"
#include "engine/engine.h"
#include "fetch/content_disposition.h"
#include "fetch/transfer_errors.h"
#include "http/client.h"
#include "http/http_task.h"
#include "http/http_worker.h"

namespace tulvo::http {

using fetch::curlErrorCode;
using fetch::failureAt;
using fetch::statusErrorCode;
using fetch::statusText;

namespace {

constexpr int64_t millisecond = 1'000'000;

// Randomised exponential back-off, or exactly retry-wait seconds when set.
int64_t backoff(int32_t attempt, int64_t retryWait)
{
    if (retryWait > 0)
        return retryWait * 1000 * millisecond;
    static std::mt19937 generator{std::random_device{}()};
    const int64_t cap = std::min<int64_t>(int64_t{500} << std::min(attempt, 6), 30'000);
    std::uniform_int_distribution<int64_t> pick(cap / 2, cap);
    return pick(generator) * millisecond;
}

// Curl failures that no retry of the same mirror can mend.
constexpr int fatalCurlCodes[] = {1, 3, 9, 47, 58, 60, 67, 77, 78, 83, 90};

// libcurl ends a response with a header line over its limit as out of
// memory, without a text, before any header block is accepted.
bool headerTooLarge(const Worker& w, const Mirror& m, int code)
{
    return code == CURLE_OUT_OF_MEMORY && !w.accepted && m.parts
           && (m.parts->scheme == "http" || m.parts->scheme == "https");
}

}  // namespace

int64_t HttpTask::backoffWait(int32_t attempt) const
{
    return backoff(attempt, options()->getInt("retry-wait"));
}

bool HttpTask::anyMirrorUsable() const
{
    return std::any_of(mirrors_.begin(), mirrors_.end(), [](const Mirror& m) { return !m.disabled; });
}

bool HttpTask::flowing() const
{
    return std::any_of(workers_.begin(), workers_.end(), [](const auto& entry) { return entry.second->gotData; });
}

void HttpTask::retryLater(size_t slot, ErrorCode code, const std::string& message, int64_t wait)
{
    lastErrorCode_ = static_cast<int32_t>(code);
    lastErrorMessage_ = message;
    if (phase_ == Phase::Probing)
        slot = 0;
    if (slot >= slots_.size())
        slots_.resize(slot + 1);
    ConnSlot& s = slots_[slot];
    ++s.tries;
    if (mirrors_.size() >= 2)
        wait = 0;
    else if (wait == 0)
        wait = backoff(s.tries, options()->getInt("retry-wait"));
    s.retryAt = RateLimiter::steadyNow() + wait;
    log::info("{}: connection failed ({}), attempt {}, retry in {} ms", formatGid(gid()), message, s.tries,
              wait / millisecond);
    if (workers_.empty() && triesExhausted())
        abort(static_cast<ErrorCode>(lastErrorCode_), lastErrorMessage_);
}

bool HttpTask::triesExhausted() const
{
    const int64_t maxTries = options()->getInt("max-tries");
    if (maxTries < 1 || mirrors_.empty())
        return false;
    if (mirrors_.size() != 1)
        return !anyMirrorUsable();
    auto used = [maxTries](const ConnSlot& c) { return c.tries >= maxTries; };
    if (phase_ == Phase::Probing)
        return !slots_.empty() && used(slots_[0]);
    // Only the slots scheduling may use count: when fewer connections are
    // wanted than slots exist, the others never get a try and waiting for
    // them would leave the download idle forever. A wanted slot that does
    // not exist yet is still to be tried.
    const size_t wanted = static_cast<size_t>(wantedConnections());
    return slots_.size() >= wanted
           && std::all_of(slots_.begin(), slots_.begin() + static_cast<std::ptrdiff_t>(wanted), used);
}

void HttpTask::countMirrorFailure(Mirror& m)
{
    ++m.failures;
    if (mirrors_.size() < 2)
        return;
    m.retryAt = RateLimiter::steadyNow() + backoff(m.failures, options()->getInt("retry-wait"));
    const int64_t maxTries = options()->getInt("max-tries");
    if (maxTries > 0 && m.failures >= maxTries)
        m.disabled = true;
}

void HttpTask::refuseResponse(Worker& w, const std::string& reason)
{
    log::warn("{}: HTTP {} from {} refused: {}", formatGid(gid()), w.status, redactUri(mirrors_[w.mirror].uri),
              reason);
    countMirrorFailure(mirrors_[w.mirror]);
    const size_t slot = w.slot;
    const std::string message = failureAt(mirrors_[w.mirror].uri, reason);
    cancelConnection(w.id);
    retryLater(slot, ErrorCode::BadResponse, message, 0);
}

void HttpTask::onError(Worker& w, int code)
{
    auto keep = w.shared_from_this();
    const int32_t status = w.status;
    const size_t slot = w.slot;
    const size_t index = w.mirror;
    const int64_t now = RateLimiter::steadyNow();

    if (!w.refused() && onFamilyFailure(w, index, code)) {
        closeConnection(w);
        if (slot < slots_.size())
            slots_[slot].retryAt = 0;
        schedule();
        return;
    }
    if (code == CURLE_HTTP_RETURNED_ERROR && status == 416 && phase_ == Phase::Probing && firstFrom_ > 0
        && w.start == firstFrom_) {
        // The file to continue is no shorter than the resource: the answer
        // from the start decides what to make of it.
        closeConnection(w);
        firstFrom_ = 0;
        firstTo_ = RangeScheduler::openEnd;
        schedule();
        return;
    }
    if (code == CURLE_HTTP_RETURNED_ERROR && status == 416 && rangesSupported_ && ranges_.totalLength < 0
        && fetch::parseUnsatisfiedRange(w.contentRange) == 0) {
        closeConnection(w);
        rangesSupported_ = false;
        schedule();
        return;
    }
    closeConnection(w);
    const bool wasFlowing = flowing();

    Mirror& m = mirrors_[index];
    if (code == CURLE_HTTP_RETURNED_ERROR && w.usesEffectiveUrl
        && (status == 401 || status == 403 || status == 404 || status == 410) && !m.effectiveUrl.empty()) {
        log::info("{}: {} expired (HTTP {}); resolving {} again", formatGid(gid()), redactUri(m.effectiveUrl), status,
                  redactUri(m.uri));
        m.effectiveUrl.clear();
        m.resolving = true;
        schedule();
        return;
    }

    const int64_t retryWait = options()->getInt("retry-wait");
    countMirrorFailure(m);

    if (code == CURLE_HTTP_RETURNED_ERROR) {
        const std::string text = failureAt(m.uri, statusText(status, w.reason));
        if ((status == 403 && wasFlowing) || status == 429 || status == 503) {
            const int32_t tries = slot < slots_.size() ? slots_[slot].tries : 0;
            int64_t wait = backoff(std::max(tries, 1), retryWait);
            if (std::optional<int64_t> after = parseUnsigned(trim(w.retryAfter)); after && *after >= 0)
                wait = std::max(wait, std::min<int64_t>(*after, 600) * 1000 * millisecond);
            m.retryAt = now + wait;
            bool busy = wasFlowing;
            if (mirrors_.size() == 1) {
                HostRegistry& registry = client(engine()).hostRegistry();
                // A refusal of the expired target says nothing about the host
                // the download is still looking up again.
                if (!(m.resolving && !w.usesEffectiveUrl)) {
                    updateHostRegistration();
                    registry.onRefused(this, w.startTime, now, now + wait);
                }
                // Other downloads' connections to the server count as flowing.
                busy = busy || registry.activeOnHost(this) > 0;
            }
            log::info("{}: server overloaded (HTTP {}); {} connection(s), retry in {} ms", formatGid(gid()), status,
                      connectionAllowance(), wait / millisecond);
            if (!anyMirrorUsable()) {
                abort(ErrorCode::Overloaded, text);
                return;
            }
            if (!busy)
                retryLater(slot, ErrorCode::Overloaded, text, wait);
            else if (mirrors_.size() == 1 && slot < slots_.size())
                slots_[slot].retryAt = now + wait;
            schedule();
            return;
        }
        if (status == 401 || status == 407) {
            abort(ErrorCode::AuthFailed, text + ": authorization failed");
            return;
        }
        if (status == 403 || status == 404 || status == 410 || status == 451) {
            ++m.notFound;
            const int64_t limit = std::max<int64_t>(1, options()->getInt("max-file-not-found"));
            if (m.notFound >= limit || mirrors_.size() >= 2)
                m.disabled = true;
            const ErrorCode error = statusErrorCode(status);
            if (anyMirrorUsable()) {
                retryLater(slot, error, text, 0);
                schedule();
            } else {
                abort(error, text);
            }
            return;
        }
        if (status == 416 && ranges_.totalLength >= 0) {
            // A mirror whose file is shorter than the download's is another
            // file: it goes, and the download goes on from the others.
            const std::optional<int64_t> length = fetch::parseUnsatisfiedRange(w.contentRange);
            if (rejectMirror(w, length ? fmt::format("{} bytes instead of {}", *length, ranges_.totalLength)
                                       : std::string("range not satisfiable"))) {
                schedule();
                return;
            }
        }
        if ((status == 412 || status == 416) && ranges_.totalLength >= 0) {
            onRemoteChanged(status == 412 ? "precondition failed" : "range not satisfiable");
            return;
        }
        retryLater(slot, statusErrorCode(status), text, 0);
        schedule();
        return;
    }

    if (headerTooLarge(w, m, code)) {
        // The same on every try: that mirror is of no use.
        m.disabled = true;
        const std::string text = failureAt(m.uri, "response header too large");
        if (!anyMirrorUsable()) {
            abort(ErrorCode::BadResponse, text);
            return;
        }
        retryLater(slot, ErrorCode::BadResponse, text, 0);
        schedule();
        return;
    }
    std::string message = w.errorBuffer();
    if (message.empty())
        message = curl_easy_strerror(static_cast<CURLcode>(code));
    message = failureAt(m.uri, message);
    if (w.refused()
        || std::find(std::begin(fatalCurlCodes), std::end(fatalCurlCodes), code) != std::end(fatalCurlCodes)) {
        m.disabled = true;
        if (!anyMirrorUsable()) {
            abort(curlErrorCode(code), message);
            return;
        }
    }
    retryLater(slot, curlErrorCode(code), message, 0);
    schedule();
}

}  // namespace tulvo::http
