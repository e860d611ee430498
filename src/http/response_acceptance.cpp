/*
 * Turns the headers of a response into a verdict and remembers what accepted responses told.
 * Judging works out the length, compares it with the stated one, looks for an encoded body and
 * then compares validators; the first objection ends it. Taking and learning store an accepted
 * verdict's validators, which later responses are compared with, so they belong after judging.
 * Judging can itself change state: finding that entity tags are unstable clears the stored ones.
 */
#include "http/response_acceptance.h"

#include <algorithm>
#include <iterator>

#include <curl/curl.h>

#include "core/log.h"
#include "core/options.h"
#include "core/path.h"
#include "core/recent.h"
#include "core/text.h"
#include "core/uri.h"
#include "fetch/content_disposition.h"
#include "http/http_connection.h"
#include "http/mirror_set.h"
#include "http/range_scheduler.h"

namespace tulvo::http {

namespace {

// Extensions of files that are encoded on purpose: their bytes are the file.
constexpr std::string_view packedExtensions[] = {".tgz", ".gz", ".br", ".zst", ".z"};

Verdict verdictOf(Verdict::Meaning meaning, std::string reason = {})
{
    Verdict verdict;
    verdict.meaning = meaning;
    verdict.reason = std::move(reason);
    return verdict;
}

}  // namespace

ResponseAcceptance::ResponseAcceptance(MirrorSet& mirrors, const RangeScheduler& ranges, const Options& options,
                                       Gid gid)
    : mirrors_(mirrors), ranges_(ranges), options_(options), gid_(gid)
{
}

// With one mirror the download's tag passes through strongEtag, which leaves a quoted tag as it is
// and adds quotes to a bare one. With several mirrors each is held to its own validators, since
// servers may tag the same file differently.
std::pair<std::string, std::string> ResponseAcceptance::validatorsFor(size_t mirror) const
{
    if (mirrors_.size() < 2)
        return {strongEtag(etag_), lastModified_};
    return {mirrors_[mirror].etag, mirrors_[mirror].lastModified};
}

// Returns true when the tag differs although the modification date and the length both match what
// is known. An unknown date or length proves nothing, so the change then counts as real. On
// success it also clears the stored tags, so callers must copy any validator they still need
// before calling.
bool ResponseAcceptance::detectUnstableEtag(HttpConnection& w, int64_t length)
{
    const auto [etag, lastModified] = validatorsFor(w.mirror());
    const std::string e = strongEtag(w.response().etag);
    if (etag.empty() || e.empty() || etag == e)
        return false;
    if (lastModified.empty() || lastModified != w.response().lastModified)
        return false;
    if (length < 0 || length != ranges_.totalLength)
        return false;
    log::notice("{}: the server sends a new entity tag with every response; validating ranges by modification date",
                formatGid(gid_));
    etagUnstable_ = true;
    etag_.clear();
    mirrors_[w.mirror()].etag.clear();
    return true;
}

bool ResponseAcceptance::isDecodedBody(HttpConnection& w) const
{
    const ResponseHeaders& h = w.response();
    if (h.contentEncoding.empty() || iequals(h.contentEncoding, "identity"))
        return false;
    // Once a total length is known, byte positions are counted in the file's own bytes, so a
    // decoded body no longer fits.
    if (!options_.getBool("http-accept-gzip") || ranges_.totalLength != -1)
        return false;
    std::string name = sanitizeFileName(fetch::filenameFromContentDisposition(h.contentDisposition));
    if (name.empty())
        name = fileNameFromUri(w.effectiveUrl());
    // The last extension decides, in lower case: "data.TAR.GZ" gives ".gz", whose encoded bytes
    // are the file itself, while "page.html" counts as decoded.
    const size_t dot = name.rfind('.');
    const std::string ext = dot == std::string::npos ? std::string() : toLower(name.substr(dot));
    return std::find(std::begin(packedExtensions), std::end(packedExtensions), ext) == std::end(packedExtensions);
}

Verdict ResponseAcceptance::judge(HttpConnection& w)
{
    // A response whose length cannot be told for sure is a failed try: taking
    // either reading could report a wrong file as complete.
    if (w.response().badLength)
        return verdictOf(Verdict::Meaning::Refuse, "Conflicting or invalid Content-Length");
    Verdict verdict = responseLength(w);
    if (verdict.meaning != Verdict::Meaning::Accept)
        return verdict;
    if (statedLength_ >= 0 && verdict.length >= 0 && verdict.length != statedLength_) {
        verdict.meaning = Verdict::Meaning::OtherStatedLength;
        verdict.reason = fmt::format("{} bytes instead of {}", verdict.length, statedLength_);
        return verdict;
    }
    if (isDecodedBody(w)) {
        // An encoded answer is only taken from a request that decodes it:
        // a second probe sent before the first answer showed the encoding
        // would otherwise save the raw stream.
        if (rangesSupported_ || !w.request.decodes) {
            verdict.meaning = Verdict::Meaning::AskWhole;
            return verdict;
        }
        // Content-Length counts the encoded bytes, not those that come out of decoding, so the
        // length is unknown from here on.
        verdict.length = -1;
    }
    return compareValidators(w, std::move(verdict));
}

Verdict ResponseAcceptance::responseLength(HttpConnection& w)
{
    const ResponseHeaders& h = w.response();
    Verdict verdict;
    if (h.status == 0) {
        // SFTP: curl reports the size of the requested range, cut at the
        // file's end. Only an open range, or a bounded one cut short, tells
        // the file's length; a full bounded range says only "at least".
        curl_off_t size = -1;
        // For start 1000 and end 5000, a size of 4000 fills the range and leaves the length
        // unknown, while 2500 was cut short by the file's end and gives 3500.
        if (curl_easy_getinfo(static_cast<CURL*>(w.handle()), CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &size) == CURLE_OK
            && size >= 0 && (w.end == HttpConnection::openEnd || size < w.end - w.start))
            verdict.length = size + w.start;
        return verdict;
    }
    if (h.status != 206) {
        // An answer that is not partial begins at byte 0, so it fits a request from byte 0 but not
        // one from further on.
        if (w.start > 0)
            return verdictOf(Verdict::Meaning::RangesIgnored);
        verdict.length = h.contentLength;
        return verdict;
    }
    std::optional<fetch::ContentRange> range = h.contentRange.empty()
        ? fetch::impliedContentRange(w.start, w.end, h.contentLength)
        : fetch::parseContentRange(h.contentRange);
    if (!range && !h.contentRange.empty())
        return verdictOf(Verdict::Meaning::Refuse, fmt::format("Invalid Content-Range \"{}\"", h.contentRange));
    // Bytes from another start would land at the wrong position in the file, so the answer is not
    // used as the range asked for.
    if (!range || range->start != w.start) {
        log::warn("{}: HTTP 206 for byte {} with Content-Range \"{}\"", formatGid(gid_), w.start, h.contentRange);
        return verdictOf(Verdict::Meaning::RangesIgnored);
    }
    verdict.length = range->total;
    return verdict;
}

Verdict ResponseAcceptance::compareValidators(HttpConnection& w, Verdict verdict)
{
    const ResponseHeaders& h = w.response();
    verdict.etag = strongEtag(h.etag);
    const std::string& e = verdict.etag;
    const int64_t length = verdict.length;
    const int64_t known = ranges_.totalLength;
    const bool lengthChanged = length >= 0 && known >= 0 && length != known;
    bool validatorChanged = false;
    if (mirrors_.size() == 1 && !singleConnection_) {
        // The length is tested first so that detectUnstableEtag, which changes state, is not run
        // for a file of another length. When it returns true it has emptied etag_, and the next
        // branch then compares dates it has already found equal.
        if (!etag_.empty() && !e.empty() && etag_ != e && (lengthChanged || !detectUnstableEtag(w, length)))
            validatorChanged = true;
        else if (etag_.empty() && !lastModified_.empty() && !h.lastModified.empty() && lastModified_ != h.lastModified)
            validatorChanged = true;
    }
    if (lengthChanged) {
        verdict.meaning = Verdict::Meaning::OtherLength;
        verdict.reason = fmt::format("{} bytes instead of {}", length, known);
        return verdict;
    }
    if (validatorChanged) {
        verdict.meaning = Verdict::Meaning::OtherValidator;
        return verdict;
    }
    verdict.lastModified = strongLastModified(h.lastModified, h.date);
    return verdict;
}

void ResponseAcceptance::take(HttpConnection& w, const Verdict& verdict)
{
    Mirror& mirror = mirrors_[w.mirror()];
    // The first validators stored for a mirror stay; later responses fill them in only while both
    // are empty.
    if (mirror.etag.empty() && mirror.lastModified.empty()) {
        mirror.etag = etagUnstable_ ? std::string() : verdict.etag;
        mirror.lastModified = verdict.lastModified;
    }
    const int family = w.ipFamily();
    if (family == 4)
        mirror.ipv4.worked = true;
    else if (family == 6)
        mirror.ipv6.worked = true;
    // A request sent to the already resolved URL says nothing new about where the mirror's own URI
    // leads.
    if (!w.request.usesEffectiveUrl) {
        mirror.resolving = false;
        const std::string effective = w.effectiveUrl();
        if (!effective.empty() && effective != mirror.uri)
            mirror.effectiveUrl = effective;
    }
}

void ResponseAcceptance::learn(HttpConnection& w, const Verdict& verdict)
{
    const ResponseHeaders& h = w.response();
    etag_ = etagUnstable_ ? std::string() : verdict.etag;
    lastModified_ = verdict.lastModified;
    contentType_ = h.contentType;
    // Dates before 1970 and ones that do not parse both end up as -1. Without the header the
    // earlier time is kept.
    if (!h.lastModified.empty())
        remoteTime_ = std::max<int64_t>(-1, httpDate(h.lastModified));
}

void ResponseAcceptance::learnServing(const HttpConnection& w)
{
    const ResponseHeaders& h = w.response();
    if (h.status == 200 && (h.contentLength == -1 || !iequals(h.acceptRanges, "bytes")))
        rangesSupported_ = false;
}

// A known entity tag decides alone; the date counts only without one, and with neither the file is
// assumed to be the same. The validators are copies, so the date is still at hand after
// detectUnstableEtag has cleared the tags.
IgnoredRange ResponseAcceptance::rangesIgnored(HttpConnection& w)
{
    const ResponseHeaders& h = w.response();
    const auto [etag, lastModified] = validatorsFor(w.mirror());
    IgnoredRange answer;
    if (!etag.empty())
        answer.same = strongEtag(h.etag) == etag;
    else
        answer.same = lastModified.empty() || h.lastModified == lastModified;
    if (!answer.same && detectUnstableEtag(w, h.contentLength))
        answer.cancelOnly = true;
    else if (etagUnstable_ && !w.request.ifRange.empty() && w.request.ifRange != lastModified)
        answer.cancelOnly = true;  // the request carried an outdated If-Range
    return answer;
}

void ResponseAcceptance::changed(int32_t count)
{
    // Groups as (singleConnection_ || count >= 2) ? true : overrun_, so once set it stays set. A
    // first change without an overrun leaves it false.
    singleConnection_ = singleConnection_ || count >= 2 ? true : overrun_;
}

// Ranges are tried again even if they were dropped before, unless the server overran. The findings
// on unstable tags and the single connection survive.
void ResponseAcceptance::restart()
{
    etag_.clear();
    lastModified_.clear();
    rangesSupported_ = !overrun_;
}

void ResponseAcceptance::restore(std::string etag, std::string lastModified)
{
    etag_ = std::move(etag);
    lastModified_ = std::move(lastModified);
}

// Weak tags give an empty string, as they do not promise identical bytes. A bare abc becomes
// "abc", so that both spellings compare equal.
std::string ResponseAcceptance::strongEtag(std::string_view value)
{
    if (value.empty() || value.starts_with("W/"))
        return {};
    if (value.starts_with('"'))
        return std::string(value);
    return "\"" + std::string(value) + "\"";
}

int64_t ResponseAcceptance::httpDate(std::string_view text)
{
    // Responses repeat their dates (the server's clock moves once a second,
    // files keep their modification times).
    thread_local Recent<int64_t, 8> recent;
    return recent.get(text, [](const std::string& fresh) {
        return static_cast<int64_t>(curl_getdate(fresh.c_str(), nullptr));
    });
}

std::string ResponseAcceptance::strongLastModified(std::string_view lastModified, std::string_view date)
{
    if (lastModified.empty() || date.empty())
        return {};
    const int64_t modified = httpDate(lastModified);
    const int64_t served = httpDate(date);
    // Last-Modified counts whole seconds, so a file changed again within the same second keeps its
    // date. A date 59 seconds before the response is therefore dropped, and one 60 seconds before
    // it is kept.
    if (modified < 0 || served < 0 || served - modified < 60)
        return {};
    return std::string(lastModified);
}

}  // namespace tulvo::http
