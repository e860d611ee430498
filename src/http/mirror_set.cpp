/*
 * Keeps the mirrors of one download and decides which may serve bytes and over which IP family. A
 * mirror moves from Unchecked through Checking to Trusted or Suspect: startCheck hands out a
 * serial, checking finds the mirror again by it, compared records the outcome, and judgeBytes
 * disables mirrors or reports that the download cannot go on. Apart from that, each mirror
 * remembers how IPv4 and IPv6 fared, which familyFor turns into a choice for the next request.
 * Mirrors are addressed by index, and remove and insert shift the indices behind them.
 */
#include "http/mirror_set.h"

#include <algorithm>
#include <iterator>

#include <curl/curl.h>

#include "core/log.h"
#include "core/path.h"
#include "http/http_connection.h"

namespace tulvo::http {

namespace {

// A family this many times faster per connection takes over the other's work.
constexpr double familyFactor = 4;

// curl codes and statuses after which the address family is to blame.
constexpr int familyBlamingCodes[] = {6, 7, 28, 35, 55, 56};
constexpr int familyBlamingStatuses[] = {401, 403, 404, 421};

// An address in the URL fixes the family, so there is no other to switch to. A bracket marks IPv6,
// and a host of only digits and dots is taken as IPv4.
bool isAddressLiteral(const Mirror& mirror, const std::string& url)
{
    std::optional<UriParts> parsed;
    const UriParts* parts = mirror.partsOf(url, parsed);
    if (!parts)
        return false;
    const std::string& host = parts->host;
    if (host.size() >= 2 && host.front() == '[')
        return true;
    return !host.empty() && std::all_of(host.begin(), host.end(), [](char c) { return (c >= '0' && c <= '9') || c == '.'; });
}

template <typename Table>
bool listed(const Table& table, int value)
{
    return std::find(std::begin(table), std::end(table), value) != std::end(table);
}

}  // namespace

// The two later values are read from the uri member, because text has already been moved from.
Mirror::Mirror(std::string text) : uri(std::move(text)), parts(parseUri(uri)), uriName(fileNameFromUri(uri)) {}

MirrorSet::MirrorSet(std::vector<std::string> uris)
{
    for (std::string& uri : uris)
        list_.emplace_back(std::move(uri));
}

// Clears what belongs to one run. The disabled flag and the family results are left alone, so a
// mirror that was dropped stays dropped and a failed family is not tried afresh.
void MirrorSet::resetRun()
{
    for (Mirror& mirror : list_) {
        mirror.active = 0;
        mirror.failures = 0;
        mirror.retryAt = 0;
        mirror.etag.clear();
        mirror.lastModified.clear();
        mirror.trust = MirrorTrust::Unchecked;
        mirror.differsAt = -1;
    }
    firstTrusted_.clear();
}

bool MirrorSet::anyUsable() const
{
    return std::any_of(list_.begin(), list_.end(), [](const Mirror& m) { return !m.disabled; });
}

size_t MirrorSet::usableCount() const
{
    return static_cast<size_t>(std::count_if(list_.begin(), list_.end(), [](const Mirror& m) { return !m.disabled; }));
}

// Refuses to disable the last usable mirror: it then returns false, changes nothing and leaves the
// caller to deal with the reason as a failure.
bool MirrorSet::reject(size_t index, const std::string& reason, Gid gid)
{
    bool otherUsable = false;
    for (size_t i = 0; i < list_.size(); ++i)
        otherUsable = otherUsable || (i != index && !list_[i].disabled);
    if (!otherUsable)
        return false;
    // Its other connections under way end the same way: one warning says it.
    if (!list_[index].disabled)
        log::warn("{}: not using {}: {}", formatGid(gid), redactUri(list_[index].uri), reason);
    list_[index].disabled = true;
    return true;
}

// A mirror with active connections is not removed, because they refer to it by index. The returned
// index lets the caller correct the higher ones it holds.
std::optional<size_t> MirrorSet::remove(const std::string& uri)
{
    auto it = std::find_if(list_.begin(), list_.end(), [&uri](const Mirror& m) { return m.uri == uri; });
    if (it == list_.end() || it->active > 0)
        return std::nullopt;
    const auto index = static_cast<size_t>(it - list_.begin());
    list_.erase(it);
    return index;
}

void MirrorSet::insert(size_t at, std::string uri)
{
    list_.insert(list_.begin() + static_cast<std::ptrdiff_t>(at), Mirror(std::move(uri)));
}

// Returns 4 or 6, or 0 to leave the family open. Failures are weighed first, then the family to
// avoid, then what has worked, and speeds only when both have.
int MirrorSet::familyFor(size_t index, int avoid, bool disableIpv6) const
{
    const Mirror& m = list_[index];
    if (disableIpv6 || isAddressLiteral(m, m.url()))
        return 0;
    // Exactly one family has failed, so the other is used even if it has not been tried yet.
    if (m.ipv4.failed != m.ipv6.failed)
        return m.ipv4.failed ? 6 : 4;
    if (m.ipv4.failed && m.ipv6.failed)
        return 0;
    // The other family is chosen only if it is known to work; otherwise the choice is left open
    // instead of forcing an untried one.
    if (avoid == 4 || avoid == 6) {
        const FamilyStatus& other = avoid == 4 ? m.ipv6 : m.ipv4;
        return other.worked ? (avoid == 4 ? 6 : 4) : 0;
    }
    if (!m.ipv4.worked && !m.ipv6.worked)
        return 0;
    if (m.ipv4.worked && m.ipv6.worked) {
        if (m.ipv4.speed > 0 && m.ipv6.speed > 0) {
            // Speeds of 900 and 200 give IPv4, as 900 exceeds 4 * 200; with 700 and 200 neither is
            // preferred.
            if (m.ipv4.speed > familyFactor * m.ipv6.speed)
                return 4;
            if (m.ipv6.speed > familyFactor * m.ipv4.speed)
                return 6;
        }
        return 0;
    }
    // While the other family is untried, it is the one returned, so that both get measured; after
    // that the working one is kept.
    if (m.ipv4.worked)
        return m.ipv6.tried ? 4 : 6;
    return m.ipv4.tried ? 6 : 4;
}

// Returns true when the failure is put down to the IP family and the request should go over the
// other one; false leaves it as an ordinary failure of the mirror.
bool MirrorSet::onFamilyFailure(const HttpConnection& w, int code, bool disableIpv6, Gid gid)
{
    Mirror& m = list_[w.mirror()];
    const bool isStatus = code == CURLE_HTTP_RETURNED_ERROR && listed(familyBlamingStatuses, w.response().status);
    const bool blames = listed(familyBlamingCodes, code) || isStatus;
    const int connected = w.ipFamily();
    // A request that never connected has no family of its own to report, so the one it was asked
    // to use is blamed. If that was open too, nothing can be blamed.
    const int family = connected != 0 ? connected : w.request.family;
    if (family == 0 || !blames || disableIpv6 || isAddressLiteral(m, m.url()))
        return false;
    FamilyStatus& used = family == 4 ? m.ipv4 : m.ipv6;
    FamilyStatus& other = family == 4 ? m.ipv6 : m.ipv4;
    // With the other family already failed there is nowhere to switch. Marking both makes
    // familyFor return 0 from then on.
    if (other.failed) {
        used.failed = true;
        return false;
    }
    // A family that has worked before is not blamed for a later error. An HTTP status such as 403
    // is blamed on it only if the other family has worked, since otherwise the server may simply
    // refuse everyone.
    if (used.worked || (isStatus && !other.worked))
        return false;
    // Several connections may fail over the same family; each gets true, but only the first
    // records the URL and logs.
    if (!used.failed) {
        used.failed = true;
        const std::string effective = w.effectiveUrl();
        if (!effective.empty() && effective != m.uri)
            m.effectiveUrl = effective;
        const int32_t status = w.response().status;
        const std::string reason = status < 400 ? std::string(curl_easy_strerror(static_cast<CURLcode>(code)))
                                                : fmt::format("HTTP {}", status);
        log::info("{}: {} over IPv{} failed ({}); using IPv{}", formatGid(gid), redactUri(effective), family, reason,
                  family == 4 ? 6 : 4);
    }
    return true;
}

// Names the family whose work should move to the other, or 0 if both are within the factor, either
// is unmeasured or failed, or the mirror was rebalanced already.
int MirrorSet::slowerFamily(size_t index) const
{
    const Mirror& m = list_[index];
    if (m.rebalanced || !m.ipv4.worked || !m.ipv6.worked || m.ipv4.failed || m.ipv6.failed || m.ipv4.speed <= 0
        || m.ipv6.speed <= 0)
        return 0;
    if (m.ipv4.speed > familyFactor * m.ipv6.speed)
        return 6;
    if (m.ipv6.speed > familyFactor * m.ipv4.speed)
        return 4;
    return 0;
}

void MirrorSet::noteSpeed(size_t index, int family, double speed)
{
    if ((family != 4 && family != 6) || index >= list_.size())
        return;
    FamilyStatus& status = family == 4 ? list_[index].ipv4 : list_[index].ipv6;
    // A speed of 0 means not measured yet, so the first value is taken as it is. Later ones are
    // averaged in, which favours recent values: 100, 200, 50 gives 100, then 150, then 100.
    status.speed = status.speed == 0 ? speed : (status.speed + speed) / 2;
}

void MirrorSet::noteTrusted(Mirror& mirror)
{
    mirror.trust = MirrorTrust::Trusted;
    // Remembered as a URI, not an index, so it stays right when mirrors are inserted or removed.
    if (firstTrusted_.empty())
        firstTrusted_ = mirror.uri;
}

bool MirrorSet::servesUncompared(const ComparisonScope& scope) const
{
    // Probes find out what the file is; without byte ranges every try
    // writes the file whole from its first byte; piece hashes find a
    // mirror's wrong bytes themselves, and know which mirror is right.
    if (list_.size() < 2 || scope.probing || !scope.rangesSupported || byPieces_)
        return true;
    const bool trustedUsable = std::any_of(list_.begin(), list_.end(), [](const Mirror& m) {
        return m.trust == MirrorTrust::Trusted && !m.disabled;
    });
    // The first mirror of a run that continues stored bytes is their
    // source; so is a mirror when those before it went without leaving a byte.
    return !trustedUsable && (firstTrusted_.empty() || scope.received == nullptr || scope.received->total() == 0);
}

// Counts unchecked mirrors as well as those being compared, but none at all while mirrors may
// serve without a comparison.
bool MirrorSet::comparisonsPending(const ComparisonScope& scope) const
{
    if (servesUncompared(scope))
        return false;
    return std::any_of(list_.begin(), list_.end(), [](const Mirror& m) {
        return !m.disabled && (m.trust == MirrorTrust::Unchecked || m.trust == MirrorTrust::Checking);
    });
}

// The length follows from the number of all mirrors in the list, disabled ones included.
std::optional<IntervalSet::Range> MirrorSet::comparedRegion(const ComparisonScope& scope) const
{
    if (scope.written == nullptr)
        return std::nullopt;
    return checkRegion(*scope.written, checkLength(scope.totalLength, list_.size()));
}

bool MirrorSet::eligible(const Mirror& mirror, const ComparisonScope& scope) const
{
    switch (mirror.trust) {
    case MirrorTrust::Trusted:
        return true;
    case MirrorTrust::Unchecked:
        // An unchecked mirror is of use if it may serve straight away or if there are written
        // bytes to compare it with; before anything is written it has to wait.
        return servesUncompared(scope) || comparedRegion(scope).has_value();
    default:
        return false;  // being compared, or waiting for a judgement
    }
}

uint64_t MirrorSet::startCheck(size_t index)
{
    Mirror& mirror = list_[index];
    mirror.trust = MirrorTrust::Checking;
    // Every check gets a new serial, so an answer to an earlier check of the same mirror no longer
    // matches.
    mirror.checkSerial = ++checkSerials_;
    return mirror.checkSerial;
}

// Looks up by serial because the index may have shifted while the comparison ran. Null means the
// check is out of date, for example after resetRun. The pointer must not be kept across an insert
// or remove.
Mirror* MirrorSet::checking(uint64_t serial)
{
    auto found = std::find_if(list_.begin(), list_.end(), [serial](const Mirror& m) {
        return m.checkSerial == serial && m.trust == MirrorTrust::Checking;
    });
    return found == list_.end() ? nullptr : &*found;
}

void MirrorSet::checkAbandoned(size_t index, uint64_t serial)
{
    // Goes back to Unchecked, so the mirror can be compared again. The serial is tested because
    // the index may by now belong to another mirror or lie past the end.
    if (index < list_.size() && list_[index].checkSerial == serial && list_[index].trust == MirrorTrust::Checking)
        list_[index].trust = MirrorTrust::Unchecked;
}

void MirrorSet::compared(Mirror& mirror, std::optional<int64_t> differsAt, Gid gid)
{
    if (!differsAt) {
        log::info("{}: {} serves the same bytes as {}", formatGid(gid), redactUri(mirror.uri), redactUri(firstTrusted_));
        noteTrusted(mirror);
        return;
    }
    // A difference does not disable the mirror yet, as the first one may be the wrong one;
    // judgeBytes settles that.
    mirror.trust = MirrorTrust::Suspect;
    mirror.differsAt = *differsAt;
}

// Returns the message to stop the download with, or nothing if it can go on. With one trusted and
// one suspect mirror it stops; while a third is still to be compared it waits, and if that one
// turns out trusted the suspect is disabled.
std::optional<std::string> MirrorSet::judgeBytes(bool final, Gid gid)
{
    if (list_.size() < 2)
        return std::nullopt;
    std::vector<MirrorStanding> standings;
    standings.reserve(list_.size());
    for (const Mirror& m : list_)
        standings.push_back({m.trust, !m.disabled});
    const Judgement judgement = judgeMirrors(standings, final);
    for (size_t index : judgement.dropped) {
        Mirror& m = list_[index];
        log::warn("{}: not using {}: its bytes at {} differ from those of {}", formatGid(gid), redactUri(m.uri),
                  m.differsAt, redactUri(firstTrusted_));
        m.disabled = true;
    }
    if (!judgement.undecided)
        return std::nullopt;
    const Mirror& m = list_[*judgement.undecided];
    return fmt::format("{} and {} serve different bytes at {}: they are not mirrors of one file",
                       redactUri(firstTrusted_), redactUri(m.uri), m.differsAt);
}

}  // namespace tulvo::http
