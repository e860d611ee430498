// Connection scheduling: how many connections a download runs, which mirror
// and byte range each takes, over which address family, and how one request
// is built.
#include <algorithm>

#include <curl/curl.h>

#include "core/log.h"
#include "core/options.h"
#include "core/text.h"
#include "core/uri.h"
#include "engine/engine.h"
#include "http/client.h"
#include "http/http_task.h"
#include "http/http_worker.h"

namespace tulvo::http {

namespace {

// Decides which connections run and builds their requests. schedule() is one pass, repeated after
// events that free a slot or change the mirrors: while probing it keeps one request going, or two
// when the first is slow; while downloading it fills free slots up to wantedConnections(). Each
// slot gets a mirror from chooseMirror and a range from ranges_, and launch turns the two into a
// running transfer, entered in slots_, workers_ and the mirror's counters. A mirror that is not
// trusted yet may first get a comparison request instead of a range. With a single mirror, the
// host registry shares the server's connections among downloads, so the registration must be
// current before its allowance is read.
bool isAddressLiteral(const Mirror& mirror, const std::string& url)
{
    // Must live as long as parts, which may point into it.
    std::optional<UriParts> parsed;
    const UriParts* parts = mirror.partsOf(url, parsed);
    if (!parts)
        return false;
    const std::string& host = parts->host;
    if (host.size() >= 2 && host.front() == '[')
        return true;
    return !host.empty() && std::all_of(host.begin(), host.end(), [](char c) { return (c >= '0' && c <= '9') || c == '.'; });
}

}  // namespace

int64_t HttpTask::maxConnections() const
{
    return std::min(options()->getInt("split"), options()->getInt("max-connection-per-server"));
}

// With one mirror the answer is this download's share of the server. It can be 0, in which case
// schedule() launches nothing.
int32_t HttpTask::connectionAllowance() const
{
    if (mirrors_.size() == 1)
        return client(engine()).hostRegistry().allowance(this);
    // max-connection-per-server limits each mirror (chooseMirror), not the
    // download: three mirrors at one connection each run three.
    return static_cast<int32_t>(std::clamp<int64_t>(options()->getInt("split"), 0, 1 << 16));
}

// For example, three mirrors with one disabled, 2 connections per server and a split of 5 give
// min(2 * 2, 5) = 4.
int64_t HttpTask::connectionCeiling() const
{
    int64_t usable = 0;
    for (const Mirror& mirror : mirrors_)
        usable += mirror.disabled ? 0 : 1;
    return std::min(options()->getInt("max-connection-per-server") * usable, options()->getInt("split"));
}

int32_t HttpTask::wantedConnections() const
{
    // An unknown length (below 0) or an empty file cannot be divided, and without ranges a second
    // connection would fetch the same bytes again.
    if (!rangesSupported_ || singleConnection_ || ranges_.totalLength <= 0)
        return 1;
    const int64_t n = std::min<int64_t>(connectionCeiling(), connectionAllowance());
    if (n < 2)
        return 1;
    return static_cast<int32_t>(std::min<int64_t>(n, 256));
}

bool HttpTask::boundedRequests(size_t mirror) const
{
    // SFTP reads the file in requests of its own and stops when the range
    // shrinks; only HTTP answers a range by pushing all of it.
    const Mirror& m = mirrors_[mirror];
    // The address really asked decides, since a redirect may have led away from the mirror's own
    // URI.
    const std::string_view url = m.effectiveUrl.empty() ? m.uri : m.effectiveUrl;
    return istartsWith(url, "http://") || istartsWith(url, "https://");
}

int64_t HttpTask::requestLimit(size_t mirror) const
{
    const int32_t wanted = wantedConnections();
    if (wanted < 2 || !boundedRequests(mirror))
        return 0;
    // Pieces shrink with what is left, so the connections end close
    // together; the floor keeps the request round trips a small share.
    const int64_t left = ranges_.totalLength - ranges_.received.total();
    // With 800 MiB left and 4 connections wanted this is 800 / (2 * 4) = 100 MiB, unless
    // minRequest is larger.
    return std::max<int64_t>(minRequest, left / (2 * static_cast<int64_t>(wanted)));
}

// True when a rate limit of ours, or other downloads from the same server, hold the speed down.
// schedule() then forbids duplicated ranges, because a second request for the same bytes would
// only take from the same share.
bool HttpTask::speedBoundByUs() const
{
    if (limiter_.rate >= 1 || client(engine()).overallLimit().rate >= 1)
        return true;
    if (mirrors_.size() != 1 || !registered_)
        return false;
    int32_t own = 0;
    for (const auto& [id, worker] : workers_)
        own += worker->accepted && !worker->cancelled() ? 1 : 0;
    // If the host has 5 active connections and 3 are ours, others compete for it. Both sides count
    // accepted connections that are not cancelled, as updateHostRegistration reports them.
    return client(engine()).hostRegistry().activeOnHost(this) > own;
}

// Needs at least one mirror. The key is scheme, host and port, so downloads from one server share
// an entry; a URL that cannot be parsed serves as its own key.
const std::string& HttpTask::hostKey()
{
    const Mirror& first = mirrors_.front();
    const std::string& url = first.effectiveUrl.empty() ? first.uri : first.effectiveUrl;
    // Parsing on every scheduling pass would cost more than the pass itself.
    if (url != hostKeyUrl_ || hostKey_.empty()) {
        hostKeyUrl_ = url;
        std::optional<UriParts> parsed;
        const UriParts* parts = first.partsOf(url, parsed);
        hostKey_ = parts ? fmt::format("{}://{}:{}", parts->scheme, parts->host, parts->port) : url;
    }
    return hostKey_;
}

void HttpTask::updateHostRegistration()
{
    if (phase_ != Phase::Probing && phase_ != Phase::Opening && phase_ != Phase::Downloading)
        return;
    if (mirrors_.size() != 1) {
        // Mirrors added or removed while running: a download of several
        // mirrors must not hold a share of any one server.
        leaveHostRegistry();
        return;
    }
    // Until the first response has settled length and ranges, no more than one connection is
    // claimed, so other downloads keep their share.
    const bool one = phase_ == Phase::Probing || !rangesSupported_ || singleConnection_ || ranges_.totalLength <= 0;
    const int32_t wanted = one ? 1 : static_cast<int32_t>(std::clamp<int64_t>(maxConnections(), 1, 1 << 16));
    // -1 tells the registry that the remaining length is unknown.
    const int64_t remaining = ranges_.totalLength >= 0 ? ranges_.totalLength - ranges_.received.total() : -1;
    int32_t active = 0;
    for (const auto& [id, worker] : workers_)
        active += worker->accepted && !worker->cancelled() ? 1 : 0;
    client(engine()).hostRegistry().add(this, hostKey(), wanted, remaining, active);
    registered_ = true;
}

void HttpTask::yieldConnections()
{
    if (mirrors_.size() != 1 || phase_ != Phase::Downloading)
        return;
    // At least one connection is kept, even when the allowance is 0.
    const size_t allowed = static_cast<size_t>(std::max(1, connectionAllowance()));
    // The loop ends only because cancelConnection takes the entry out of workers_.
    while (workers_.size() > allowed) {
        // The connection with the most work left gives its range back.
        uint32_t chosen = workers_.begin()->first;
        // Starts below 0 so that a connection without a range, which counts as 0 bytes left, can
        // still be chosen.
        int64_t most = -1;
        for (const auto& [id, worker] : workers_) {
            const RangeSlot* rs = ranges_.find(id);
            const int64_t left = rs ? std::max<int64_t>(0, rs->end - rs->pos) : 0;
            if (left > most) {
                most = left;
                chosen = id;
            }
        }
        log::debug("{}: connection {} yields to other downloads from the server", formatGid(gid()), chosen);
        cancelConnection(chosen);
    }
}

// Picks the mirror with the fewest failures, then the fewest active connections, then the first in
// the list: one with no failures and 3 connections wins over one with a failure and none. Empty
// means that no mirror may take a request now.
std::optional<size_t> HttpTask::chooseMirror() const
{
    const int64_t now = RateLimiter::steadyNow();
    const int64_t perServer = options()->getInt("max-connection-per-server");
    std::optional<size_t> best;
    for (size_t i = 0; i < mirrors_.size(); ++i) {
        const Mirror& m = mirrors_[i];
        if (m.disabled || m.active >= perServer || now < m.retryAt || !mirrorEligible(m))
            continue;
        // While the mirror's final address is being found, one request to its own URI is enough;
        // further ones wait until that is accepted. Requests that already use the effective URL do
        // not hold others back.
        if (m.resolving) {
            const bool pending = std::any_of(workers_.begin(), workers_.end(), [&](const auto& entry) {
                const Worker& w = *entry.second;
                return w.mirror == i && !w.usesEffectiveUrl && !w.accepted;
            });
            if (pending)
                continue;
        }
        if (!best || m.failures < mirrors_[*best].failures
            || (m.failures == mirrors_[*best].failures && m.active < mirrors_[*best].active))
            best = i;
    }
    return best;
}

// Returns 4 or 6 to force that family, or 0 to leave the choice to libcurl.
int HttpTask::familyFor(size_t index, int avoid) const
{
    const Mirror& m = mirrors_[index];
    const std::string& url = m.effectiveUrl.empty() ? m.uri : m.effectiveUrl;
    if (options()->getBool("disable-ipv6") || isAddressLiteral(m, url))
        return 0;
    if (m.ipv4.failed != m.ipv6.failed)
        return m.ipv4.failed ? 6 : 4;
    // Both are marked failed, so there is no ground left for forcing either.
    if (m.ipv4.failed && m.ipv6.failed)
        return 0;
    // A companion to a running request goes over the other family, but only if that one is known
    // to work for this mirror.
    if (avoid == 4 || avoid == 6) {
        const FamilyStatus& other = avoid == 4 ? m.ipv6 : m.ipv4;
        return other.worked ? (avoid == 4 ? 6 : 4) : 0;
    }
    if (!m.ipv4.worked && !m.ipv6.worked)
        return 0;
    if (m.ipv4.worked && m.ipv6.worked) {
        if (m.ipv4.speed > 0 && m.ipv6.speed > 0) {
            // Only a clear lead decides: at 50 against 10, 50 > 4 * 10 forces IPv4, while 30
            // against 10 leaves the choice open.
            if (m.ipv4.speed > 4 * m.ipv6.speed)
                return 4;
            if (m.ipv6.speed > 4 * m.ipv4.speed)
                return 6;
        }
        return 0;
    }
    // With one family proven, the other is tried once, so that speeds can be compared; launch sets
    // tried, and after that the proven one is used.
    if (m.ipv4.worked)
        return m.ipv6.tried ? 4 : 6;
    return m.ipv4.tried ? 6 : 4;
}

// True means that a retry over the other family is worthwhile; false leaves the failure to the
// ordinary retry rules.
bool HttpTask::onFamilyFailure(Worker& w, size_t index, int code)
{
    Mirror& m = mirrors_[index];
    // These are libcurl result codes. A failure outside this list, or a status outside the four
    // below, is not laid on the address family.
    static constexpr int blaming[] = {6, 7, 28, 35, 55, 56};
    bool blames = std::find(std::begin(blaming), std::end(blaming), code) != std::end(blaming);
    const bool isStatus = code == 22 && (w.status == 401 || w.status == 403 || w.status == 404 || w.status == 421);
    blames = blames || isStatus;
    // The family the connection really used comes first; the one launch asked for stands in when
    // none is known. If both are 0, nothing can be blamed.
    int family = w.ipFamily();
    if (family == 0)
        family = w.family;
    const std::string& url = m.effectiveUrl.empty() ? m.uri : m.effectiveUrl;
    if (family == 0 || !blames || options()->getBool("disable-ipv6") || isAddressLiteral(m, url))
        return false;
    FamilyStatus& used = family == 4 ? m.ipv4 : m.ipv6;
    FamilyStatus& other = family == 4 ? m.ipv6 : m.ipv4;
    // The other family failed before, so switching cannot help. Marking both makes familyFor
    // return 0 from now on.
    if (other.failed) {
        used.failed = true;
        return false;
    }
    // A family that has worked is not blamed for a later failure, and an HTTP status counts
    // against it only if the other family has worked.
    if (used.worked || (isStatus && !other.worked))
        return false;
    // Several connections may fail the same way: the first marks the family and logs, the rest
    // just get true.
    if (!used.failed) {
        used.failed = true;
        const std::string effective = w.effectiveUrl();
        if (!effective.empty() && effective != m.uri)
            m.effectiveUrl = effective;
        const std::string reason = w.status < 400 ? std::string(curl_easy_strerror(static_cast<CURLcode>(code)))
                                                  : fmt::format("HTTP {}", w.status);
        log::info("{}: {} over IPv{} failed ({}); using IPv{}", formatGid(gid()), redactUri(effective), family,
                  reason, family == 4 ? 6 : 4);
    }
    return true;
}

// May be called after any event: it returns early when there is nothing to do. It may launch
// several connections or abort the download, so callers must not rely on the phase being unchanged
// afterwards.
void HttpTask::schedule()
{
    if (phase_ != Phase::Probing && phase_ != Phase::Downloading)
        return;
    if (ranges_.totalLength >= 0 && ranges_.isComplete())
        return;
    // Whatever left the download without a connection (a failure, a
    // cancelled range, a mirror dropped), it ends here once no try is left:
    // otherwise nothing would ever launch again and the download would wait
    // for ever.
    if (workers_.empty() && triesExhausted()) {
        abort(static_cast<ErrorCode>(lastErrorCode_), lastErrorMessage_);
        return;
    }
    updateHostRegistration();
    if (mirrors_.empty())
        return;
    const int64_t now = RateLimiter::steadyNow();
    // With several mirrors there is no registry entry to ask; each mirror's own retryAt is checked
    // in chooseMirror instead.
    if (mirrors_.size() == 1
        && (now < client(engine()).hostRegistry().retryAt(this) || connectionAllowance() == 0))
        return;
    const int64_t maxTries = options()->getInt("max-tries");

    if (phase_ == Phase::Probing) {
        if (!workers_.empty()) {
            const Worker& first = *workers_.begin()->second;
            // A single probe without an accepted answer after 2 seconds gets a second one beside
            // it. Two running probes are never joined by a third.
            const bool stale = workers_.size() == 1 && now - first.startTime >= 2'000'000'000;
            if (!stale)
                return;
        }
        // Slot 0's wait holds back both probes, also the one that would use slot 1.
        if (now < slots_[0].retryAt)
            return;
        // A limit of 0 means no limit. With several mirrors the slot's tries do not stop it, since
        // another mirror may still answer.
        if (maxTries > 0 && slots_[0].tries >= maxTries && mirrors_.size() == 1)
            return;
        if (slots_.size() < 2)
            slots_.resize(2);
        const size_t slot = slots_[0].worker ? 1 : 0;
        if (slots_[slot].worker)
            return;
        const std::optional<size_t> mirror = chooseMirror();
        if (!mirror)
            return;
        // The second probe avoids the first one's address family, in case that family is what
        // makes it slow.
        const int avoid = slot == 1 && !workers_.empty() ? workers_.begin()->second->ipFamily() : 0;
        const uint32_t id = nextWorkerId_++;
        // Over HTTP a continued download asks for what its file lacks, and
        // one that may split for a first piece only: an open request would
        // be cut once others share the work, and the server would go on
        // filling the sockets with bytes nobody takes. SFTP tells the length
        // only of a read to the end: it starts at 0 and is cut once the path
        // is decided.
        const bool bounded = rangesSupported_ && boundedRequests(*mirror);
        const int64_t start = bounded ? firstFrom_ : 0;
        int64_t end = bounded ? firstTo_ : RangeScheduler::openEnd;
        if (bounded && !singleConnection_ && connectionCeiling() >= 2)
            end = std::min(end, start + probeRequest);
        // Assigned before launch, which drops the range again if the request cannot be configured.
        ranges_.assign(id, start, end);
        launch(id, slot, *mirror, start, end, avoid);
        return;
    }

    // A mirror dropped for another reason may have been the last one that
    // could tell two disagreeing mirrors apart.
    if (!judgeMirrorBytes(false))
        return;
    const size_t wanted = static_cast<size_t>(wantedConnections());
    // Slots are only added, never cut here, because running workers keep their slot index.
    if (slots_.size() < wanted)
        slots_.resize(wanted);
    // The phase is checked again each round, since a failing launch aborts the download.
    for (size_t i = 0; i < wanted && phase_ == Phase::Downloading; ++i) {
        // Connections may still run in slots beyond a smaller wanted count
        // (a server that refused some, a mirror dropped); new ones would only
        // be refused or yielded again.
        if (workers_.size() >= wanted)
            return;
        if (slots_[i].worker || now < slots_[i].retryAt)
            continue;
        if (maxTries > 0 && slots_[i].tries >= maxTries && mirrors_.size() == 1)
            continue;
        const std::optional<size_t> mirror = chooseMirror();
        if (!mirror)
            return;
        if (mirrors_[*mirror].trust != MirrorTrust::Trusted) {
            // Its bytes are compared with the file's before it serves any.
            if (!servesUncompared()) {
                // launchCheck marks the mirror as being compared, so the next round cannot choose
                // it again.
                launchCheck(i, *mirror);
                continue;
            }
            noteTrusted(mirrors_[*mirror]);
        }
        if (rangesSupported_) {
            // The id is used up only once a range is found. next() files the range under it, so
            // launch must get the same id.
            const uint32_t id = nextWorkerId_;
            // Both settings depend on the chosen mirror or the current load and must be set before
            // next(), which hands out the range.
            ranges_.requestLimit = requestLimit(*mirror);
            ranges_.mayDuplicate = !speedBoundByUs();
            const std::optional<IntervalSet::Range> range = ranges_.next(id);
            if (!range)
                return;
            int avoid = 0;
            // Goes from the newest worker back. One on the same mirror whose range ends where the
            // new one does is after the same last bytes, so the new request goes over the other
            // family if it can.
            for (auto it = workers_.rbegin(); it != workers_.rend(); ++it) {
                const Worker& w = *it->second;
                const RangeSlot* rs = ranges_.find(w.id);
                if (w.mirror == *mirror && rs && rs->end == range->second) {
                    avoid = w.ipFamily();
                    break;
                }
            }
            ++nextWorkerId_;
            launch(id, i, *mirror, range->first, range->second, avoid);
        } else {
            // Without ranges each request brings the file from its first byte, so only one may
            // run.
            if (!workers_.empty())
                return;
            const uint32_t id = nextWorkerId_++;
            // The bookkeeping gets the known length, while the request itself stays open-ended.
            const int64_t end = ranges_.totalLength > 0 ? ranges_.totalLength : RangeScheduler::openEnd;
            ranges_.assign(id, 0, end);
            launch(id, i, *mirror, 0, RangeScheduler::openEnd, 0);
            return;
        }
    }
}

// Expects the range to be entered in ranges_ already, except for a comparison, which has none.
// Failure aborts the download here, so callers get no result to test.
void HttpTask::launch(uint32_t id, size_t slot, size_t index, int64_t start, int64_t end, int avoid, bool check)
{
    Mirror& mirror = mirrors_[index];
    auto worker = std::make_shared<Worker>(*this, id, slot, index, start, end);
    // Serial 0 marks an ordinary request; onDone tells comparisons apart by it.
    worker->checkSerial = check ? mirror.checkSerial : 0;
    worker->usesEffectiveUrl = !mirror.effectiveUrl.empty();
    const std::string url = worker->usesEffectiveUrl ? mirror.effectiveUrl : mirror.uri;
    try {
        client(engine()).configure(*worker, *options(), url, mirror.uri, mirror.partsOf(url));
    } catch (const Error& error) {
        // The worker is in no table yet, so only its range has to be taken back. After the
        // registration below, closeConnection must undo it instead.
        ranges_.drop(id);
        abort(static_cast<ErrorCode>(error.code), error.what());
        return;
    }
    CURL* easy = static_cast<CURL*>(worker->handle());

    const int family = familyFor(index, avoid);
    // Kept for onFamilyFailure, for a transfer that fails before it has a connection to tell the
    // family from.
    worker->family = family;
    if (family != 0) {
        (family == 4 ? mirror.ipv4 : mirror.ipv6).tried = true;
        curl_easy_setopt(easy, CURLOPT_IPRESOLVE, family == 4 ? CURL_IPRESOLVE_V4 : CURL_IPRESOLVE_V6);
    }
    // HTTP/2 could carry parallel requests as streams of one connection. HTTP/1.1 gives each its
    // own, which is what splitting is for.
    const bool shared = rangesSupported_ && !singleConnection_ && ranges_.totalLength >= 1 && maxConnections() >= 2;
    curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, shared ? CURL_HTTP_VERSION_1_1 : CURL_HTTP_VERSION_2TLS);

    // end is exclusive but a range header names the last byte: 0 to 1000 becomes 0-999.
    const std::string range = end == RangeScheduler::openEnd ? fmt::format("{}-", start)
                                                             : fmt::format("{}-{}", start, end - 1);
    if (rangesSupported_) {
        curl_easy_setopt(easy, CURLOPT_RANGE, range.c_str());
        // Offsets count bytes of the file itself, so the body must arrive neither compressed nor
        // decoded on the way.
        curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "identity");
        curl_easy_setopt(easy, CURLOPT_HTTP_CONTENT_DECODING, 0L);
        const auto [etag, lastModified] = validatorsFor(index);
        // The ETag is preferred to the date. If-Range makes a server whose file changed send it
        // whole instead of a part that does not fit the bytes already stored.
        const std::string& validator = etag.empty() ? lastModified : etag;
        if (!validator.empty()) {
            worker->addHeader("If-Range: " + validator);
            worker->ifRange = validator;
        }
    } else if (options()->getBool("http-accept-gzip")) {
        curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "");
        curl_easy_setopt(easy, CURLOPT_HTTP_CONTENT_DECODING, 1L);
        // Only a body read whole from its start may be decoded, and the worker is marked because
        // its transferred size then differs from the file's.
        worker->decodes = true;
    } else {
        curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "identity");
        curl_easy_setopt(easy, CURLOPT_HTTP_CONTENT_DECODING, 0L);
    }
    if (options()->getBool("dry-run"))
        curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);

    // Registered before the start, so that a transfer failing at once is found in the tables and
    // closeConnection can clear its entries.
    slots_[slot].worker = worker;
    // chooseMirror holds this count against max-connection-per-server.
    ++mirror.active;
    mirror.used = true;
    workers_[id] = worker;
    if (log::enabled(log::Level::Debug))
        log::debug("{}: connection {} requests {} from {}{}", formatGid(gid()), id,
                   rangesSupported_ ? range : std::string("everything"), redactUri(url),
                   family != 0 ? fmt::format(" over IPv{}", family) : std::string());
    try {
        worker->Transfer::start();
    } catch (const Error& error) {
        closeConnection(*worker);
        abort(static_cast<ErrorCode>(error.code), error.what());
    }
}

}  // namespace tulvo::http
