// One connection's side of a response: curl's callbacks on the HttpConnection, which
// hand the header block and the end of the request to the download and the
// body bytes to its byte sink, and reading one response header block from
// curl's raw header lines.
#include <utility>

#include "core/text.h"
#include "engine/rate_limiter.h"
#include "fetch/content_disposition.h"
#include "http/byte_sink.h"
#include "http/http_connection.h"

namespace tulvo::http {

// startTime is declared before the private fields, so it already holds its value when lastData_ is
// set from it. A connection that has had no data yet is thus silent since its creation, until
// seenConnected moves the clock.
HttpConnection::HttpConnection(HttpClient& client, Owner& owner, ByteSink& sink, uint32_t id, size_t slot,
                               size_t mirror, int64_t start, int64_t end, Request request)
    : Transfer(client), id(id), slot(slot), start(start), end(end), request(std::move(request)),
      startTime(RateLimiter::steadyNow()), owner_(owner), sink_(sink), mirror_(mirror), lastData_(startTime)
{
}

void HttpConnection::onHeader(std::string_view line)
{
    // The owner may drop this connection while it judges the response; keep holds it until the
    // callback returns.
    auto keep = shared_from_this();
    const bool wasInHeaders = response_.inHeaders;
    const bool ended = response_.take(line);
    // A redirect's block, say a 302, ends here without reaching the owner, and the next status
    // line clears its values.
    if (ended && wasInHeaders && response_.status >= 200 && response_.status <= 299)
        owner_.acceptResponse(*this);
}

// Gives back how many bytes the sink took, or 0 when the owner did not accept the response. Both
// the connection and its download are held, since either may be let go by the calls made here.
size_t HttpConnection::onBody(const char* data, size_t size)
{
    auto keep = shared_from_this();
    auto keepDownload = owner_.hold();
    // Without status lines onHeader has no block to offer, so the first body bytes ask the owner
    // instead. It answers through markAccepted, which is why the flag is read again after the
    // call.
    if (!accepted_) {
        owner_.acceptResponse(*this);
        if (!accepted_)
            return 0;
    }
    return sink_.receive(*this, data, size);
}

void HttpConnection::onFinished(int code)
{
    auto keep = shared_from_this();
    auto keepDownload = owner_.hold();
    owner_.onDone(*this, code);
}

bool ResponseHeaders::take(std::string_view line)
{
    if (line.starts_with("HTTP/")) {
        // "HTTP/1.1 206 Partial Content" has its first space at 8, so the code is the three
        // characters from 9, "206". A code that does not parse leaves status at 0.
        const size_t space = line.find(' ');
        std::string_view code = space == std::string_view::npos ? std::string_view() : line.substr(space + 1, 3);
        status = static_cast<int32_t>(parseUnsigned(trim(code)).value_or(0));
        reason = fetch::statusReason(line);
        // One transfer can bring several blocks, for redirects or a 100 Continue; a value left
        // from an earlier one would be read as belonging to the last.
        etag.clear(), lastModified.clear(), date.clear(), contentRange.clear(), contentDisposition.clear();
        contentType.clear(), contentEncoding.clear(), acceptRanges.clear(), retryAfter.clear();
        contentLength = -1;
        badLength = false;
        inHeaders = true;
        return false;
    }
    line = trim(line);
    if (line.empty()) {
        // Only the first blank line after a status line ends a block; another one finds inHeaders
        // false and reports nothing.
        const bool ended = inHeaders;
        inHeaders = false;
        return ended;
    }
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos)
        return false;
    const std::string name = toLower(line.substr(0, colon));
    // The split is at the first colon only, so the time in a Last-Modified value keeps its own
    // colons.
    const std::string value(trim(line.substr(colon + 1)));
    struct Field {
        std::string_view name;
        std::string ResponseHeaders::*member;
    };
    static constexpr Field fields[] = {
        {"etag", &ResponseHeaders::etag},
        {"last-modified", &ResponseHeaders::lastModified},
        {"date", &ResponseHeaders::date},
        {"content-range", &ResponseHeaders::contentRange},
        {"content-disposition", &ResponseHeaders::contentDisposition},
        {"content-type", &ResponseHeaders::contentType},
        {"content-encoding", &ResponseHeaders::contentEncoding},
        {"accept-ranges", &ResponseHeaders::acceptRanges},
        {"retry-after", &ResponseHeaders::retryAfter},
    };
    for (const Field& field : fields) {
        if (name == field.name) {
            // When a field is repeated, the last value wins; only Content-Length is checked for
            // agreement.
            this->*field.member = value;
            return false;
        }
    }
    if (name == "content-length") {
        // Repeated values (in one field or several) must agree: which one
        // the body follows would otherwise be the server's secret.
        for (std::string_view item : split(value, ',')) {
            const std::optional<int64_t> n = parseUnsigned(trim(item));
            // "5, 5" gives 5; "5, 6" keeps the 5 and sets badLength, which stays set until the
            // next status line.
            if (!n || (contentLength >= 0 && *n != contentLength))
                badLength = true;
            else
                contentLength = *n;
        }
    }
    return false;
}

}  // namespace tulvo::http
