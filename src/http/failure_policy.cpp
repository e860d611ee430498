#include "http/failure_policy.h"

#include <algorithm>
#include <iterator>
#include <random>

#include <curl/curl.h>

#include "core/log.h"
#include "core/options.h"
#include "core/text.h"
#include "core/uri.h"
#include "engine/file.h"
#include "engine/rate_limiter.h"
#include "fetch/content_disposition.h"
#include "fetch/transfer_errors.h"
#include "http/http_connection.h"
#include "http/mirror_set.h"

namespace tulvo::http {

using fetch::curlErrorCode;
using fetch::curlFailureText;
using fetch::failureAt;
using fetch::statusErrorCode;
using fetch::statusText;

namespace {

constexpr int64_t oneMillisecond = 1'000'000;
// The longest Retry-After honoured, in seconds.
constexpr int64_t longestRetryAfter = 600;

// Curl failures that no retry of the same mirror can mend.
constexpr int fatalCurlCodes[] = {1, 3, 9, 47, 58, 60, 67, 77, 78, 83, 90};
// Statuses after which a redirect target counts as expired.
constexpr int32_t expiredTargetStatuses[] = {401, 403, 404, 410};
// Statuses that say the file is not there (or not for us).
constexpr int32_t notFoundStatuses[] = {403, 404, 410, 451};

// libcurl ends a response with a header line over its limit as out of
// memory, without a text, before any header block is accepted.
bool headerTooLarge(const HttpConnection& w, const Mirror& m, int code)
{
    return code == CURLE_OUT_OF_MEMORY && !w.accepted() && m.parts
           && (m.parts->scheme == "http" || m.parts->scheme == "https");
}

template <typename Table, typename Value>
bool among(const Table& table, Value value)
{
    return std::find(std::begin(table), std::end(table), value) != std::end(table);
}

}  // namespace

FailurePolicy::FailurePolicy(MirrorSet& mirrors, const Options& options, const DownloadPhase& phase, Gid gid)
    : mirrors_(mirrors), options_(options), phase_(phase), gid_(gid)
{
}

void FailurePolicy::reset(size_t slots)
{
    slots_.assign(slots, Slot{});
    unrangedReach_ = 0;
    failuresInRow_ = 0;
}

void FailurePolicy::ensureSlots(size_t slots)
{
    if (slots_.size() < slots)
        slots_.resize(slots);
}

bool FailurePolicy::mayTry(size_t slot, int64_t now) const
{
    if (slot >= slots_.size() || now < slots_[slot].retryAt)
        return false;
    const int64_t maxTries = options_.getInt("max-tries");
    return !(maxTries > 0 && slots_[slot].tries >= maxTries && mirrors_.size() == 1);
}

void FailurePolicy::waitUntil(size_t slot, int64_t then)
{
    if (slot < slots_.size())
        slots_[slot].retryAt = then;
}

void FailurePolicy::launched(size_t slot, int64_t then)
{
    ensureSlots(slot + 1);
    slots_[slot].launchedAt = then;
}

void FailurePolicy::progress(const HttpConnection& w, bool rangesSupported)
{
    // Without byte ranges every try starts again from byte 0: only bytes
    // beyond the best earlier try are progress, or a server that always
    // closes early would be retried for ever.
    if (w.slot < slots_.size() && (rangesSupported || w.bytesTotal() > unrangedReach_)) {
        slots_[w.slot].tries = 0;
        failuresInRow_ = 0;
        for (Slot& s : slots_)
            s.failedInRow = 0;
    }
    if (!rangesSupported)
        unrangedReach_ = std::max(unrangedReach_, w.bytesTotal());
}

int64_t FailurePolicy::backoff(int32_t attempt) const
{
    // Randomised exponential back-off, or exactly retry-wait seconds when set.
    const int64_t retryWait = options_.getInt("retry-wait");
    if (retryWait > 0)
        return retryWait * 1000 * oneMillisecond;
    static std::mt19937 generator{std::random_device{}()};
    const int64_t cap = std::min<int64_t>(int64_t{500} << std::min(attempt, 6), 30'000);
    std::uniform_int_distribution<int64_t> pick(cap / 2, cap);
    return pick(generator) * oneMillisecond;
}

void FailurePolicy::retryLater(size_t slot, ErrorCode code, const std::string& message, int64_t wait)
{
    lastErrorCode_ = code;
    lastErrorMessage_ = message;
    const int64_t now = RateLimiter::steadyNow();
    ensureSlots(slot + 1);
    if (failuresInRow_++ == 0) {
        const int64_t launchedAt = slots_[slot].launchedAt;
        firstTryAt_ = launchedAt > 0 && launchedAt <= now ? launchedAt : now;
    }
    ++slots_[slot].failedInRow;
    lastFailureAt_ = now;
    if (phase_ == DownloadPhase::Probing)
        slot = 0;
    Slot& s = slots_[slot];
    ++s.tries;
    if (mirrors_.size() >= 2)
        wait = 0;  // another mirror can be tried at once
    else if (wait == 0)
        wait = backoff(s.tries);
    s.retryAt = now + wait;
    log::info("{}: connection failed ({}), attempt {}, retry in {} ms", formatGid(gid_), message, s.tries,
              wait / oneMillisecond);
}

std::string FailurePolicy::finalMessage() const
{
    // The tries of a connection, one after another, as max-tries counts
    // them: connections side by side are not tries in turn.
    int32_t tries = 0;
    for (const Slot& s : slots_)
        tries = std::max(tries, s.failedInRow);
    return fetch::afterTries(lastErrorMessage_, tries, static_cast<double>(lastFailureAt_ - firstTryAt_) / 1e9);
}

std::optional<int64_t> FailurePolicy::openRetryWait(std::error_code error, const std::string& file,
                                                    uint64_t downloadsEnded)
{
    if (!isOutOfDescriptors(error))
        return std::nullopt;
    if (++openWaits_ == 1 || downloadsEnded == endedAtOpenFailure_)
        ++openFailures_;
    endedAtOpenFailure_ = downloadsEnded;
    const int64_t maxTries = options_.getInt("max-tries");
    if (maxTries > 0 && openFailures_ >= maxTries)
        return std::nullopt;
    // Short waits: descriptors come free with each download that ends.
    const int64_t wait = backoff(std::min(openWaits_, 3));
    log::info("{}: cannot open {} ({}), attempt {}, retry in {} ms", formatGid(gid_), file, error.message(),
              openWaits_, wait / oneMillisecond);
    return wait;
}

bool FailurePolicy::exhausted(const std::function<int32_t()>& wanted) const
{
    const int64_t maxTries = options_.getInt("max-tries");
    if (maxTries < 1 || mirrors_.empty())
        return false;
    if (mirrors_.size() != 1)
        return !mirrors_.anyUsable();
    auto used = [maxTries](const Slot& s) { return s.tries >= maxTries; };
    if (phase_ == DownloadPhase::Probing)
        return !slots_.empty() && used(slots_[0]);
    // Only the slots scheduling may use count: when fewer connections are
    // wanted than slots exist, the others never get a try and waiting for
    // them would leave the download idle forever. A wanted slot that does
    // not exist yet is still to be tried.
    const auto count = static_cast<size_t>(wanted());
    return slots_.size() >= count
           && std::all_of(slots_.begin(), slots_.begin() + static_cast<std::ptrdiff_t>(count), used);
}

void FailurePolicy::countMirrorFailure(Mirror& m)
{
    ++m.failures;
    if (mirrors_.size() < 2)
        return;
    m.retryAt = RateLimiter::steadyNow() + backoff(m.failures);
    const int64_t maxTries = options_.getInt("max-tries");
    if (maxTries > 0 && m.failures >= maxTries)
        m.disabled = true;
}

int64_t FailurePolicy::overloadWait(size_t slot, const std::string& retryAfter) const
{
    int64_t wait = backoff(std::max(tries(slot), 1));
    if (std::optional<int64_t> after = parseUnsigned(trim(retryAfter)); after && *after >= 0)
        wait = std::max(wait, std::min<int64_t>(*after, longestRetryAfter) * 1000 * oneMillisecond);
    return wait;
}

std::optional<Remedy> FailurePolicy::mendedAtOnce(const HttpConnection& w, int code, const FailureScope& scope)
{
    if (!w.refused() && mirrors_.onFamilyFailure(w, code, options_.getBool("disable-ipv6"), gid_))
        return Remedy{Remedy::Kind::OtherFamily};
    if (code != CURLE_HTTP_RETURNED_ERROR || w.response().status != 416)
        return std::nullopt;
    // The file to continue is no shorter than the resource: the answer
    // from the start decides what to make of it.
    if (phase_ == DownloadPhase::Probing && scope.firstFrom > 0 && w.start == scope.firstFrom)
        return Remedy{Remedy::Kind::FromStart};
    if (scope.rangesSupported && scope.totalLength < 0 && fetch::parseUnsatisfiedRange(w.response().contentRange) == 0)
        return Remedy{Remedy::Kind::WithoutRange};
    return std::nullopt;
}

Remedy FailurePolicy::meaning(const HttpConnection& w, int code, const FailureScope& scope)
{
    Mirror& m = mirrors_[w.mirror()];
    if (code == CURLE_HTTP_RETURNED_ERROR && w.request.usesEffectiveUrl
        && among(expiredTargetStatuses, w.response().status) && !m.effectiveUrl.empty()) {
        log::info("{}: {} expired (HTTP {}); resolving {} again", formatGid(gid_), redactUri(m.effectiveUrl),
                  w.response().status, redactUri(m.uri));
        m.effectiveUrl.clear();
        m.resolving = true;
        return Remedy{Remedy::Kind::ResolveAgain};
    }
    countMirrorFailure(m);
    if (code == CURLE_HTTP_RETURNED_ERROR)
        return statusMeaning(w, scope, RateLimiter::steadyNow());
    return curlMeaning(w, code);
}

Remedy FailurePolicy::statusMeaning(const HttpConnection& w, const FailureScope& scope, int64_t now)
{
    Mirror& m = mirrors_[w.mirror()];
    const int32_t status = w.response().status;
    const std::string text = failureAt(m.uri, statusText(status, w.response().reason));
    if ((status == 403 && scope.flowing) || status == 429 || status == 503) {
        const int64_t wait = overloadWait(w.slot, w.response().retryAfter);
        m.retryAt = now + wait;
        return Remedy{Remedy::Kind::Overloaded, ErrorCode::Overloaded, text, wait, now};
    }
    if (status == 401 || status == 407)
        return Remedy{Remedy::Kind::Fail, ErrorCode::AuthFailed, text + ": authorization failed"};
    if (among(notFoundStatuses, status))
        return notFound(w, text);
    if (status == 416 && scope.totalLength >= 0) {
        // A mirror whose file is shorter than the download's is another
        // file: it goes, and the download goes on from the others.
        const std::optional<int64_t> length = fetch::parseUnsatisfiedRange(w.response().contentRange);
        return Remedy{Remedy::Kind::OtherFile, ErrorCode::BadResponse,
                      length ? fmt::format("{} bytes instead of {}", *length, scope.totalLength)
                             : std::string("range not satisfiable")};
    }
    if (status == 412 && scope.totalLength >= 0)
        return Remedy{Remedy::Kind::Changed, ErrorCode::CannotResume, "precondition failed"};
    return Remedy{Remedy::Kind::Retry, statusErrorCode(status), text};
}

Remedy FailurePolicy::notFound(const HttpConnection& w, const std::string& text)
{
    Mirror& m = mirrors_[w.mirror()];
    ++m.notFound;
    const int64_t limit = std::max<int64_t>(1, options_.getInt("max-file-not-found"));
    if (m.notFound >= limit || mirrors_.size() >= 2)
        m.disabled = true;
    const ErrorCode error = statusErrorCode(w.response().status);
    return Remedy{mirrors_.anyUsable() ? Remedy::Kind::Retry : Remedy::Kind::Fail, error, text};
}

Remedy FailurePolicy::curlMeaning(const HttpConnection& w, int code)
{
    Mirror& m = mirrors_[w.mirror()];
    if (headerTooLarge(w, m, code)) {
        // The same on every try: that mirror is of no use.
        m.disabled = true;
        const std::string text = failureAt(m.uri, "response header too large");
        return Remedy{mirrors_.anyUsable() ? Remedy::Kind::Retry : Remedy::Kind::Fail, ErrorCode::BadResponse, text};
    }
    std::string message;
    if (w.refused()) {
        message = w.errorBuffer();
    } else {
        long osError = 0;
        if (w.handle() == nullptr || curl_easy_getinfo(w.handle(), CURLINFO_OS_ERRNO, &osError) != CURLE_OK)
            osError = 0;
        const std::string_view curlText =
            w.errorBuffer()[0] != '\0' ? w.errorBuffer() : curl_easy_strerror(static_cast<CURLcode>(code));
        message = curlFailureText(code, curlText, static_cast<int>(osError), options_);
    }
    message = failureAt(m.uri, message);
    if (w.refused() || among(fatalCurlCodes, code)) {
        m.disabled = true;
        if (!mirrors_.anyUsable())
            return Remedy{Remedy::Kind::Fail, curlErrorCode(code), message};
    }
    return Remedy{Remedy::Kind::Retry, curlErrorCode(code), message};
}

}  // namespace tulvo::http
