#include "http/connection_schedule.h"

#include <algorithm>

#include <curl/curl.h>

#include "core/log.h"
#include "core/options.h"
#include "core/text.h"
#include "core/uri.h"
#include "engine/engine.h"
#include "engine/output.h"
#include "fetch/transfer_errors.h"
#include "http/byte_sink.h"
#include "http/failure_policy.h"
#include "http/http_client.h"
#include "http/mirror_set.h"
#include "http/response_acceptance.h"
#include "http/slow_connections.h"

namespace tulvo::http {

namespace {

constexpr int64_t oneSecond = 1'000'000'000;
// A probe unanswered this long gets a second one beside it.
constexpr int64_t staleProbe = 2 * oneSecond;
constexpr int64_t stallAfter = 8 * oneSecond;
// A replacement is judged once its connection was observed this long.
constexpr double trialSeconds = 5;
// Seconds of work a connection on the slower family must have left to move.
constexpr double movingWork = 10;
// The first request of a download that may split, and the smallest piece
// later requests ask for.
constexpr int64_t probeRequest = 1024 * 1024;
constexpr int64_t minRequest = 256 * 1024;
constexpr int64_t mostConnections = 256;

}  // namespace

ConnectionSchedule::ConnectionSchedule(Engine& engine, Gid gid, const void* registryKey, const Options& options,
                                       const DownloadPhase& phase, Parts parts, Listener& listener)
    : engine_(engine), gid_(gid), registryKey_(registryKey), options_(options), phase_(phase), mirrors_(parts.mirrors),
      ranges_(parts.ranges), policy_(parts.policy),
      resource_(parts.resource), sink_(parts.sink), listener_(listener)
{
    const int64_t minSplit = options_.getInt("min-split-size");
    if (minSplit > 0)
        ranges_.minSplitSize = minSplit;
}

void ConnectionSchedule::reset()
{
    cancelTransfers();
    ranges_.reset();
    firstFrom_ = 0;
    firstTo_ = RangeScheduler::openEnd;
    avgSpeed_ = 0;
    replaceAt_ = 0;
    replaceBackoff_ = 0;
    replacing_ = false;
    const auto slots = static_cast<size_t>(std::max<int64_t>(1, maxConnections()));
    slots_.assign(slots, nullptr);
    policy_.reset(slots);
}

void ConnectionSchedule::startOver(const IntervalSet& written)
{
    cancelAll();
    const int64_t total = ranges_.totalLength;
    ranges_.reset();
    if (total >= 0)
        ranges_.setTotal(total);
    ranges_.markReceived(std::vector<IntervalSet::Range>(written.begin(), written.end()));
}

void ConnectionSchedule::cancelTransfers()
{
    for (auto& [id, connection] : connections_)
        connection->cancel();
    connections_.clear();
    for (std::shared_ptr<HttpConnection>& slot : slots_)
        slot.reset();
}

// --- how many connections

int64_t ConnectionSchedule::maxConnections() const
{
    return std::min(options_.getInt("split"), options_.getInt("max-connection-per-server"));
}

int32_t ConnectionSchedule::connectionAllowance() const
{
    if (mirrors_.size() == 1)
        return client(engine_).hostRegistry().allowance(registryKey_);
    // max-connection-per-server limits each mirror (chooseMirror), not the
    // download: three mirrors at one connection each run three.
    return static_cast<int32_t>(std::clamp<int64_t>(options_.getInt("split"), 0, 1 << 16));
}

int64_t ConnectionSchedule::connectionCeiling() const
{
    const auto usable = static_cast<int64_t>(mirrors_.usableCount());
    return std::min(options_.getInt("max-connection-per-server") * usable, options_.getInt("split"));
}

int32_t ConnectionSchedule::wantedConnections() const
{
    if (!resource_.rangesSupported() || resource_.singleConnection() || ranges_.totalLength <= 0)
        return 1;
    const int64_t n = std::min<int64_t>(connectionCeiling(), connectionAllowance());
    if (n < 2)
        return 1;
    return static_cast<int32_t>(std::min<int64_t>(n, mostConnections));
}

bool ConnectionSchedule::boundedRequests(size_t mirror) const
{
    // SFTP reads the file in requests of its own and stops when the range
    // shrinks; only HTTP answers a range by pushing all of it.
    const std::string_view url = mirrors_[mirror].url();
    return istartsWith(url, "http://") || istartsWith(url, "https://");
}

int64_t ConnectionSchedule::requestLimit(size_t mirror) const
{
    const int32_t wanted = wantedConnections();
    if (wanted < 2 || !boundedRequests(mirror))
        return 0;
    // Pieces shrink with what is left, so the connections end close
    // together; the floor keeps the request round trips a small share.
    const int64_t left = ranges_.totalLength - ranges_.received.total();
    const int64_t limit = std::max<int64_t>(minRequest, left / (2 * static_cast<int64_t>(wanted)));
    // Until the other mirrors are compared, every connection goes to those
    // already trusted: short pieces bring them back soon to be shared out,
    // where long ones would keep most of them on one mirror, perhaps the
    // slowest, for most of the download.
    return mirrors_.comparisonsPending(comparisonScope()) ? std::min(limit, probeRequest) : limit;
}

void ConnectionSchedule::aimFirstRequest(int64_t from, int64_t to)
{
    firstFrom_ = from;
    firstTo_ = to;
}

// --- the server's share

bool ConnectionSchedule::speedBoundByUs() const
{
    if (sink_.limited())
        return true;
    if (mirrors_.size() != 1 || !registered_)
        return false;
    int32_t own = 0;
    for (const auto& [id, connection] : connections_)
        own += connection->accepted() && !connection->cancelled() ? 1 : 0;
    return client(engine_).hostRegistry().activeOnHost(registryKey_) > own;
}

const std::string& ConnectionSchedule::hostKey()
{
    const Mirror& first = mirrors_.front();
    const std::string& url = first.url();
    // Parsing on every scheduling pass would cost more than the pass itself.
    if (url != hostKeyUrl_ || hostKey_.empty()) {
        hostKeyUrl_ = url;
        std::optional<UriParts> parsed;
        const UriParts* parts = first.partsOf(url, parsed);
        hostKey_ = parts ? fmt::format("{}://{}:{}", parts->scheme, parts->host, parts->port) : url;
    }
    return hostKey_;
}

void ConnectionSchedule::updateHostRegistration()
{
    if (!running(phase_))
        return;
    if (mirrors_.size() != 1) {
        // Mirrors added or removed while running: a download of several
        // mirrors must not hold a share of any one server.
        leaveHostRegistry();
        return;
    }
    const bool one = phase_ == DownloadPhase::Probing || !resource_.rangesSupported() || resource_.singleConnection()
                     || ranges_.totalLength <= 0;
    const int32_t wanted = one ? 1 : static_cast<int32_t>(std::clamp<int64_t>(maxConnections(), 1, 1 << 16));
    const int64_t remaining = ranges_.totalLength >= 0 ? ranges_.totalLength - ranges_.received.total() : -1;
    int32_t active = 0;
    for (const auto& [id, connection] : connections_)
        active += connection->accepted() && !connection->cancelled() ? 1 : 0;
    client(engine_).hostRegistry().add(registryKey_, hostKey(), wanted, remaining, active);
    registered_ = true;
}

void ConnectionSchedule::leaveHostRegistry()
{
    // Only a download that registered touches the client, so one that never
    // ran does not make it.
    if (!registered_)
        return;
    registered_ = false;
    client(engine_).hostRegistry().remove(registryKey_);
}

bool ConnectionSchedule::serverRefused(const HttpConnection& w, int64_t now, int64_t wait)
{
    HostRegistry& registry = client(engine_).hostRegistry();
    const Mirror& m = mirrors_[w.mirror()];
    // A refusal of the expired target says nothing about the host the
    // download is still looking up again.
    if (!(m.resolving && !w.request.usesEffectiveUrl)) {
        updateHostRegistration();
        registry.onRefused(registryKey_, w.startTime, now, now + wait);
    }
    // Other downloads' connections to the server count as flowing.
    return registry.activeOnHost(registryKey_) > 0;
}

void ConnectionSchedule::yieldConnections()
{
    if (mirrors_.size() != 1 || phase_ != DownloadPhase::Downloading)
        return;
    const size_t allowed = static_cast<size_t>(std::max(1, connectionAllowance()));
    while (connections_.size() > allowed) {
        // The connection with the most work left gives its range back.
        uint32_t chosen = connections_.begin()->first;
        int64_t most = -1;
        for (const auto& [id, connection] : connections_) {
            const RangeSlot* rs = ranges_.find(id);
            const int64_t left = rs ? std::max<int64_t>(0, rs->end - rs->pos) : 0;
            if (left > most) {
                most = left;
                chosen = id;
            }
        }
        log::debug("{}: connection {} yields to other downloads from the server", formatGid(gid_), chosen);
        cancel(chosen);
    }
}

// --- launching

bool ConnectionSchedule::wantsMore() const
{
    if (phase_ != DownloadPhase::Probing && phase_ != DownloadPhase::Downloading)
        return false;
    return !(ranges_.totalLength >= 0 && ranges_.isComplete());
}

ComparisonScope ConnectionSchedule::comparisonScope() const
{
    ComparisonScope scope;
    scope.probing = phase_ == DownloadPhase::Probing;
    scope.rangesSupported = resource_.rangesSupported();
    scope.totalLength = ranges_.totalLength;
    scope.received = &ranges_.received;
    scope.written = &sink_.written();
    return scope;
}

std::optional<size_t> ConnectionSchedule::chooseMirror(int64_t now) const
{
    const int64_t perServer = options_.getInt("max-connection-per-server");
    const ComparisonScope scope = comparisonScope();
    std::optional<size_t> best;
    for (size_t i = 0; i < mirrors_.size(); ++i) {
        const Mirror& m = mirrors_[i];
        if (m.disabled || m.active >= perServer || now < m.retryAt || !mirrors_.eligible(m, scope))
            continue;
        if (m.resolving) {
            // No second request to the URI while one still looks it up.
            const bool pending = std::any_of(connections_.begin(), connections_.end(), [&](const auto& entry) {
                const HttpConnection& w = *entry.second;
                return w.mirror() == i && !w.request.usesEffectiveUrl && !w.accepted();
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

void ConnectionSchedule::fill()
{
    updateHostRegistration();
    if (mirrors_.empty())
        return;
    const int64_t now = RateLimiter::steadyNow();
    if (mirrors_.size() == 1
        && (now < client(engine_).hostRegistry().retryAt(registryKey_) || connectionAllowance() == 0))
        return;
    if (phase_ == DownloadPhase::Probing)
        launchProbe(now);
    else
        launchSplits(now);
}

void ConnectionSchedule::launchProbe(int64_t now)
{
    // One connection asks first; a second goes beside it when the first
    // stays unanswered.
    if (!connections_.empty()) {
        const HttpConnection& first = *connections_.begin()->second;
        const bool stale = connections_.size() == 1 && now - first.startTime >= staleProbe;
        if (!stale)
            return;
    }
    if (!policy_.mayTry(0, now))
        return;
    if (slots_.size() < 2) {
        slots_.resize(2);
        policy_.ensureSlots(2);
    }
    const size_t slot = slots_[0] ? 1 : 0;
    if (slots_[slot])
        return;
    const std::optional<size_t> mirror = chooseMirror(now);
    if (!mirror)
        return;
    const int avoid = slot == 1 && !connections_.empty() ? connections_.begin()->second->ipFamily() : 0;
    const uint32_t id = nextConnectionId_++;
    // Over HTTP a continued download asks for what its file lacks, and
    // one that may split for a first piece only: an open request would
    // be cut once others share the work, and the server would go on
    // filling the sockets with bytes nobody takes. SFTP tells the length
    // only of a read to the end: it starts at 0 and is cut once the path
    // is decided.
    const bool bounded = resource_.rangesSupported() && boundedRequests(*mirror);
    const int64_t start = bounded ? firstFrom_ : 0;
    int64_t end = bounded ? firstTo_ : RangeScheduler::openEnd;
    if (bounded && !resource_.singleConnection() && connectionCeiling() >= 2)
        end = std::min(end, start + probeRequest);
    ranges_.assign(id, start, end);
    launch(id, slot, *mirror, start, end, avoid);
}

void ConnectionSchedule::launchSplits(int64_t now)
{
    const auto wanted = static_cast<size_t>(wantedConnections());
    if (slots_.size() < wanted) {
        slots_.resize(wanted);
        policy_.ensureSlots(wanted);
    }
    for (size_t i = 0; i < wanted && phase_ == DownloadPhase::Downloading; ++i) {
        // Connections may still run in slots beyond a smaller wanted count
        // (a server that refused some, a mirror dropped); new ones would only
        // be refused or yielded again.
        if (connections_.size() >= wanted)
            return;
        if (slots_[i] || !policy_.mayTry(i, now))
            continue;
        const std::optional<size_t> mirror = chooseMirror(now);
        if (!mirror)
            return;
        if (mirrors_[*mirror].trust != MirrorTrust::Trusted) {
            // Its bytes are compared with the file's before it serves any.
            if (!mirrors_.servesUncompared(comparisonScope())) {
                launchCheck(i, *mirror);
                continue;
            }
            mirrors_.noteTrusted(mirrors_[*mirror]);
        }
        if (!resource_.rangesSupported()) {
            if (!connections_.empty())
                return;
            const uint32_t id = nextConnectionId_++;
            const int64_t end = ranges_.totalLength > 0 ? ranges_.totalLength : RangeScheduler::openEnd;
            ranges_.assign(id, 0, end);
            launch(id, i, *mirror, 0, RangeScheduler::openEnd, 0);
            return;
        }
        if (!launchRange(i, *mirror))
            return;
    }
}

bool ConnectionSchedule::launchRange(size_t slot, size_t mirror)
{
    const uint32_t id = nextConnectionId_;
    ranges_.requestLimit = requestLimit(mirror);
    ranges_.mayDuplicate = !speedBoundByUs();
    const std::optional<IntervalSet::Range> range = ranges_.next(id);
    if (!range)
        return false;
    // A connection that duplicates another's tail goes over the other family.
    int avoid = 0;
    for (auto it = connections_.rbegin(); it != connections_.rend(); ++it) {
        const HttpConnection& w = *it->second;
        const RangeSlot* rs = ranges_.find(w.id);
        if (w.mirror() == mirror && rs && rs->end == range->second) {
            avoid = w.ipFamily();
            break;
        }
    }
    ++nextConnectionId_;
    launch(id, slot, mirror, range->first, range->second, avoid);
    return true;
}

void ConnectionSchedule::launchCheck(size_t slot, size_t index)
{
    const std::optional<IntervalSet::Range> region = mirrors_.comparedRegion(comparisonScope());
    if (!region)
        return;
    mirrors_.startCheck(index);
    log::debug("{}: comparing {} bytes at {} of {} with the file", formatGid(gid_), region->second - region->first,
               region->first, redactUri(mirrors_[index].uri));
    launch(nextConnectionId_++, slot, index, region->first, region->second, 0, true);
}

void ConnectionSchedule::launch(uint32_t id, size_t slot, size_t index, int64_t start, int64_t end, int avoid,
                                bool check)
{
    Mirror& mirror = mirrors_[index];
    auto connection = std::make_shared<HttpConnection>(client(engine_), listener_, sink_, id, slot, index, start,
                                                       end, shapeRequest(index, avoid, check));
    const std::string url = connection->request.usesEffectiveUrl ? mirror.effectiveUrl : mirror.uri;
    try {
        client(engine_).configure(*connection, options_, url, mirror.uri, mirror.partsOf(url));
    } catch (const Error& error) {
        ranges_.drop(id);
        listener_.abort(error.code, error.what());
        return;
    }
    const std::string range = end == RangeScheduler::openEnd ? fmt::format("{}-", start)
                                                             : fmt::format("{}-{}", start, end - 1);
    buildRequest(*connection, index, range);

    slots_[slot] = connection;
    policy_.launched(slot, connection->startTime);
    ++mirror.active;
    mirror.used = true;
    connections_[id] = connection;
    sink_.attach(id);
    if (log::enabled(log::Level::Debug))
        log::debug("{}: connection {} requests {} from {}{}", formatGid(gid_), id,
                   resource_.rangesSupported() ? range : std::string("everything"), redactUri(url),
                   connection->request.family != 0 ? fmt::format(" over IPv{}", connection->request.family)
                                                   : std::string());
    try {
        connection->Transfer::start();
    } catch (const Error& error) {
        close(*connection);
        listener_.abort(error.code, error.what());
    }
}

HttpConnection::Request ConnectionSchedule::shapeRequest(size_t index, int avoid, bool check) const
{
    const Mirror& mirror = mirrors_[index];
    HttpConnection::Request request;
    request.checkSerial = check ? mirror.checkSerial : 0;
    request.usesEffectiveUrl = !mirror.effectiveUrl.empty();
    request.family = mirrors_.familyFor(index, avoid, options_.getBool("disable-ipv6"));
    // Ranges are asked for the bytes as stored; without them the body may
    // come encoded when the user accepts that.
    const bool ranged = resource_.rangesSupported();
    request.decodes = !ranged && options_.getBool("http-accept-gzip");
    if (ranged) {
        const auto [etag, lastModified] = resource_.validatorsFor(index);
        request.ifRange = etag.empty() ? lastModified : etag;
    }
    return request;
}

void ConnectionSchedule::buildRequest(HttpConnection& connection, size_t index, const std::string& range)
{
    const HttpConnection::Request& request = connection.request;
    CURL* easy = static_cast<CURL*>(connection.handle());
    if (request.family != 0) {
        Mirror& mirror = mirrors_[index];
        (request.family == 4 ? mirror.ipv4 : mirror.ipv6).tried = true;
        curl_easy_setopt(easy, CURLOPT_IPRESOLVE, request.family == 4 ? CURL_IPRESOLVE_V4 : CURL_IPRESOLVE_V6);
    }
    const bool ranged = resource_.rangesSupported();
    const bool shared = ranged && !resource_.singleConnection() && ranges_.totalLength >= 1 && maxConnections() >= 2;
    curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, shared ? CURL_HTTP_VERSION_1_1 : CURL_HTTP_VERSION_2TLS);
    if (ranged)
        curl_easy_setopt(easy, CURLOPT_RANGE, range.c_str());
    curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, request.decodes ? "" : "identity");
    curl_easy_setopt(easy, CURLOPT_HTTP_CONTENT_DECODING, request.decodes ? 1L : 0L);
    if (!request.ifRange.empty())
        connection.addHeader("If-Range: " + request.ifRange);
    if (options_.getBool("dry-run"))
        curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
}

// --- the connections

bool ConnectionSchedule::flowing() const
{
    return std::any_of(connections_.begin(), connections_.end(),
                       [](const auto& entry) { return entry.second->gotData(); });
}

int32_t ConnectionSchedule::receiving() const
{
    return static_cast<int32_t>(
        std::count_if(connections_.begin(), connections_.end(),
                      [](const auto& entry) { return entry.second->gotData(); }));
}

bool ConnectionSchedule::awaitingOpenResponse() const
{
    return std::any_of(connections_.begin(), connections_.end(), [](const auto& entry) {
        const HttpConnection& w = *entry.second;
        return w.accepted() && w.response().status == 206 && w.response().contentLength < 0 && !w.rangeDone();
    });
}

void ConnectionSchedule::cancel(uint32_t id)
{
    auto it = connections_.find(id);
    if (it == connections_.end()) {
        ranges_.drop(id);
        return;
    }
    std::shared_ptr<HttpConnection> connection = it->second;
    connection->cancel();
    sink_.flush(id);
    close(*connection);
}

void ConnectionSchedule::cancelAll(std::optional<uint32_t> except)
{
    auto copy = connections_;
    for (auto& [id, connection] : copy)
        if (!except || id != *except)
            cancel(id);
}

void ConnectionSchedule::close(HttpConnection& w)
{
    auto keep = w.shared_from_this();
    const int family = w.ipFamily();
    if (w.bytesTotal() > 0) {
        log::debug("{}: connection {} received {} bytes over IPv{}", formatGid(gid_), w.id, w.bytesTotal(), family);
        const double seconds = static_cast<double>(RateLimiter::steadyNow() - w.startTime) / 1e9;
        const double speed = seconds > 0 ? static_cast<double>(w.bytesTotal()) / seconds : 0;
        if (speed > 0) {
            ranges_.maxSpeed = std::max(ranges_.maxSpeed, speed);
            mirrors_.noteSpeed(w.mirror(), family, speed);
        }
    }
    ranges_.drop(w.id);
    if (w.mirror() < mirrors_.size())
        mirrors_[w.mirror()].active = std::max(0, mirrors_[w.mirror()].active - 1);
    // A comparison that ends without its bytes is to be made again.
    if (w.request.checkSerial != 0 && !w.sampleHandedOn())
        mirrors_.checkAbandoned(w.mirror(), w.request.checkSerial);
    if (w.slot < slots_.size() && slots_[w.slot].get() == &w)
        slots_[w.slot].reset();
    connections_.erase(w.id);
    sink_.detach(w.id);
    updateHostRegistration();
}

bool ConnectionSchedule::endedShort(HttpConnection& w, bool clean)
{
    RangeSlot* slot = ranges_.find(w.id);
    if (!slot)
        return false;
    if (ranges_.totalLength < 0)
        ranges_.setTotal(slot->pos);
    slot = ranges_.find(w.id);
    return clean && !w.rangeDone() && slot && slot->pos < slot->end;
}

bool ConnectionSchedule::takeFirstResponse(HttpConnection& w, int64_t length)
{
    if (w.end != HttpConnection::openEnd && w.response().status != 206) {
        // A first piece answered with the whole body: the request was not
        // cut, so the connection takes all of it.
        ranges_.assign(w.id, 0, length >= 0 ? length : RangeScheduler::openEnd);
    } else if (w.end != HttpConnection::openEnd && length < 0) {
        // A piece of a resource of unknown length cannot tell where it
        // ends; it is asked for once more, whole and without ranges.
        return false;
    }
    if (length >= 0)
        ranges_.setTotal(length);
    return true;
}

void ConnectionSchedule::mirrorRemoved(size_t at)
{
    for (auto& [id, connection] : connections_)
        connection->mirrorRemoved(at);
}

void ConnectionSchedule::mirrorInserted(size_t at)
{
    for (auto& [id, connection] : connections_)
        connection->mirrorInserted(at);
}

// --- the tick

void ConnectionSchedule::tick(int64_t now)
{
    updateFamilySpeeds();
    rebalanceFamilies();
    int64_t bytes = 0;
    auto copy = connections_;
    for (auto& [id, connection] : copy) {
        if (connections_.find(id) == connections_.end())
            continue;  // ended by an earlier connection's turn
        bytes += connection->bytesSinceTick();
        tickConnection(*connection, now);
        if (!running(phase_))
            return;
    }
    replaceSlowConnection(now, bytes);
    if (!running(phase_))
        return;
    updateHostRegistration();
    client(engine_).hostRegistry().relax(now);
    yieldConnections();
}

void ConnectionSchedule::tickConnection(HttpConnection& w, int64_t now)
{
    // A connection is observed for as long as it has been open: one
    // launched just before this tick would otherwise count as waiting a
    // whole tick, and the end game would race its range at once.
    const double observed = std::clamp(static_cast<double>(now - w.startTime) / 1e9, 0.0, 0.5);
    ranges_.recordSpeed(w.id, static_cast<double>(w.endTick()) * 2, observed);
    sink_.flushIfOlder(w.id, now - oneSecond);
    if (w.paused()) {
        if (sink_.windowOpen() && sink_.paceAllows(now))
            w.resume(now);
        return;
    }
    if (w.ipFamily() == 0)
        return;  // still resolving or connecting: the connect time-out applies
    w.seenConnected(now);
    if (w.silentFor(now) > stallAfter) {
        log::info("{}: connection {} stalled", formatGid(gid_), w.id);
        const size_t slot = w.slot;
        // Named by its URL: with several mirrors the message alone says which one stalls.
        const std::string message = fetch::failureAt(
            mirrors_[w.mirror()].uri, fmt::format("Connection stalled: no data for {} s", stallAfter / oneSecond));
        cancel(w.id);
        listener_.retryLater(slot, ErrorCode::Timeout, message, oneSecond);
    }
}

void ConnectionSchedule::resumePaused(int64_t now)
{
    if (!sink_.paceAllows(now))
        return;
    auto copy = connections_;
    for (auto& [id, connection] : copy) {
        if (connection->paused() && !connection->cancelled())
            connection->resume(now);
    }
}

bool ConnectionSchedule::judgeReplacement(int64_t now)
{
    if (!replacing_)
        return false;
    // The replacement's first 5 s decide whether replacing paid off; when
    // it did not, the next judgement waits longer.
    const HttpConnection* successor = replacedSlot_ < slots_.size() ? slots_[replacedSlot_].get() : nullptr;
    if (successor) {
        const RangeSlot* rs = ranges_.find(successor->id);
        if (rs && rs->started && rs->observed >= trialSeconds) {
            replaceBackoff_ = rs->speed >= 2 * replacedSpeed_ ? 0 : std::min(replaceBackoff_, 4) + 1;
            replaceAt_ = now + ((5 * oneSecond) << replaceBackoff_);
            replacing_ = false;
        }
    } else if (now >= replaceAt_ + 20 * oneSecond) {
        replacing_ = false;
    }
    return true;
}

void ConnectionSchedule::replaceSlowConnection(int64_t now, int64_t bytes)
{
    const double rate = static_cast<double>(bytes) * 2;
    avgSpeed_ = avgSpeed_ <= 0 ? rate : avgSpeed_ + (rate - avgSpeed_) * 0.5 / 30;
    if (phase_ != DownloadPhase::Downloading || !resource_.rangesSupported() || speedBoundByUs()
        // Replacing connections while the writer lags would only add to the backlog.
        || sink_.unwritten() > Output::window / 2)
        return;
    if (judgeReplacement(now) || now < replaceAt_)
        return;

    std::vector<ConnectionPace> paces;
    std::vector<HttpConnection*> judged;
    paces.reserve(connections_.size());
    judged.reserve(connections_.size());
    for (auto& [id, connection] : connections_) {
        const RangeSlot* rs = ranges_.find(id);
        ConnectionPace pace;
        pace.counts = rs && rs->started && rs->observed >= trialSeconds;
        pace.paused = connection->paused();
        pace.speed = rs ? rs->speed : 0;
        pace.left = rs ? rs->end - rs->pos : 0;
        pace.strikes = connection->slowStrikes();
        paces.push_back(pace);
        judged.push_back(connection.get());
    }
    const std::optional<size_t> chosen = judgeSlowConnections(paces, avgSpeed_);
    for (size_t i = 0; i < judged.size(); ++i)
        judged[i]->judgedSlow(paces[i].strikes);
    if (!chosen)
        return;

    HttpConnection& slow = *judged[*chosen];
    const double speed = paces[*chosen].speed;
    log::info("{}: connection {} slowed to {} B/s; replacing it", formatGid(gid_), slow.id,
              static_cast<int64_t>(speed));
    const size_t slot = slow.slot;
    cancel(slow.id);
    policy_.waitUntil(slot, 0);
    replacedSlot_ = slot;
    replacedSpeed_ = speed;
    replacing_ = true;
    replaceAt_ = now;
}

void ConnectionSchedule::updateFamilySpeeds()
{
    for (size_t index = 0; index < mirrors_.size(); ++index) {
        double sum[2] = {0, 0};
        int count[2] = {0, 0};
        for (const auto& [id, connection] : connections_) {
            if (connection->mirror() != index || !connection->gotData())
                continue;
            const int family = connection->ipFamily();
            const RangeSlot* rs = ranges_.find(id);
            if ((family != 4 && family != 6) || !rs || rs->observed < 2)
                continue;
            sum[family == 6] += rs->speed;
            ++count[family == 6];
        }
        if (count[0] > 0)
            mirrors_[index].ipv4.speed = sum[0] / count[0];
        if (count[1] > 0)
            mirrors_[index].ipv6.speed = sum[1] / count[1];
    }
}

void ConnectionSchedule::rebalanceFamilies()
{
    if (phase_ != DownloadPhase::Downloading || !resource_.rangesSupported() || options_.getBool("disable-ipv6"))
        return;
    for (size_t index = 0; index < mirrors_.size(); ++index)
        if (const int slower = mirrors_.slowerFamily(index); slower != 0)
            moveFamily(index, slower);
}

void ConnectionSchedule::moveFamily(size_t index, int slower)
{
    // Connections with much work left move; the next ones go over the
    // faster family, which familyFor now prefers.
    std::vector<uint32_t> moving;
    for (const auto& [id, connection] : connections_) {
        const RangeSlot* rs = ranges_.find(id);
        if (connection->mirror() != index || connection->ipFamily() != slower || !rs
            || rs->end == RangeScheduler::openEnd)
            continue;
        if (static_cast<double>(rs->end - rs->pos) > movingWork * std::max(1.0, rs->speed))
            moving.push_back(id);
    }
    if (moving.empty())
        return;
    Mirror& m = mirrors_[index];
    m.rebalanced = true;
    const double fast = slower == 4 ? m.ipv6.speed : m.ipv4.speed;
    const double slow = slower == 4 ? m.ipv4.speed : m.ipv6.speed;
    log::info("{}: IPv{} is {}x slower per connection; moving {} connections to IPv{}", formatGid(gid_), slower,
              static_cast<int64_t>(fast / slow), moving.size(), slower == 4 ? 6 : 4);
    for (uint32_t id : moving) {
        auto it = connections_.find(id);
        if (it == connections_.end())
            continue;
        const size_t slot = it->second->slot;
        cancel(id);
        policy_.waitUntil(slot, 0);
    }
}

}  // namespace tulvo::http
