// One connection's side of a response: curl's callbacks on the Worker, which
// hand the header block, body bytes and the end of the request to the
// download, reading one response header block from curl's raw header lines,
// and the validators taken from it.
#include <curl/curl.h>

#include "core/recent.h"
#include "core/text.h"
#include "fetch/content_disposition.h"
#include "http/client.h"
#include "http/http_task.h"
#include "http/http_worker.h"

namespace tulvo::http {

// Members are initialised in their order of declaration, not in the order listed here: lastData
// copies startTime, so startTime has to stay declared before it in the class.
Worker::Worker(HttpTask& owner, uint32_t id, size_t slot, size_t mirror, int64_t start, int64_t end)
    : Transfer(http::client(owner.engine())), id(id), slot(slot), mirror(mirror), start(start), end(end),
      bufferStart(start), startTime(RateLimiter::steadyNow()), lastData(startTime), owner(owner)
{
}

void Worker::onHeader(std::string_view line)
{
    // Holds a reference for the length of the call, so the Worker stays alive even if the download
    // lets go of it inside acceptResponse.
    auto keep = shared_from_this();
    const bool wasInHeaders = inHeaders;
    const bool ended = take(line);
    // Only a 2xx block is passed on. An interim response or a redirect also ends with a blank
    // line, but its values just wait to be cleared by the next status line.
    if (ended && wasInHeaders && status >= 200 && status <= 299)
        owner.acceptResponse(*this);
}

size_t Worker::onBody(const char* data, size_t size)
{
    auto keep = shared_from_this();
    auto keepTask = owner.self();
    // Reached when no header block led to acceptance, as with SFTP, which has no status line, or
    // with a status outside 2xx. The download decides on the first body bytes; if it still does
    // not accept, returning 0 says that none of them were taken.
    if (!accepted) {
        owner.acceptResponse(*this);
        if (!accepted)
            return 0;
    }
    return owner.onData(*this, data, size);
}

void Worker::onFinished(int code)
{
    auto keep = shared_from_this();
    auto keepTask = owner.self();
    owner.onDone(*this, code);
}


// Works line by line with inHeaders as its state: a status line opens a block, fields fill it, and
// a blank line closes it. The values stay readable after the close, until the next status line.
bool ResponseHeaders::take(std::string_view line)
{
    if (line.starts_with("HTTP/")) {
        const size_t space = line.find(' ');
        // For "HTTP/1.1 206 Partial Content" the first space is at index 8 and the three
        // characters after it give 206. A line without a space, or with a code that does not
        // parse, gives status 0.
        std::string_view code = space == std::string_view::npos ? std::string_view() : line.substr(space + 1, 3);
        status = static_cast<int32_t>(parseUnsigned(trim(code)).value_or(0));
        reason = fetch::statusReason(line);
        // One transfer can bring several header blocks. Without this reset an ETag or length from
        // a redirect would be taken for one of the final response.
        etag.clear(), lastModified.clear(), date.clear(), contentRange.clear(), contentDisposition.clear();
        contentType.clear(), contentEncoding.clear(), acceptRanges.clear(), retryAfter.clear();
        contentLength = -1;
        badLength = false;
        inHeaders = true;
        return false;
    }
    line = trim(line);
    if (line.empty()) {
        // Only a blank line that closes an open block counts as an end; a further one finds
        // inHeaders false and returns false.
        const bool ended = inHeaders;
        inHeaders = false;
        return ended;
    }
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos)
        return false;
    const std::string name = toLower(line.substr(0, colon));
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
            // A field that is repeated within a block keeps its last value, unlike Content-Length
            // below.
            this->*field.member = value;
            return false;
        }
    }
    if (name == "content-length") {
        // Repeated values (in one field or several) must agree: which one
        // the body follows would otherwise be the server's secret.
        for (std::string_view item : split(value, ',')) {
            const std::optional<int64_t> n = parseUnsigned(trim(item));
            // "5, 5" leaves contentLength at 5. "5, 6" keeps the 5 and sets badLength, which then
            // stays set until the next status line, whatever follows.
            if (!n || (contentLength >= 0 && *n != contentLength))
                badLength = true;
            else
                contentLength = *n;
        }
    }
    return false;
}

// Returns the tag in quoted form, so a bare abc becomes "abc" with its quotes. A weak tag yields
// an empty string, because it does not promise identical bytes, which joining ranges depends on.
std::string HttpTask::strongEtag(std::string_view value)
{
    if (value.empty() || value.starts_with("W/"))
        return {};
    if (value.starts_with('"'))
        return std::string(value);
    return "\"" + std::string(value) + "\"";
}

int64_t HttpTask::httpDate(std::string_view text)
{
    // Responses repeat their dates (the server's clock moves once a second,
    // files keep their modification times).
    thread_local Recent<int64_t, 8> recent;
    // curl_getdate returns -1 for a date it cannot read, and that result comes back through here;
    // callers test for a negative value.
    return recent.get(text, [](const std::string& fresh) {
        return static_cast<int64_t>(curl_getdate(fresh.c_str(), nullptr));
    });
}

std::string HttpTask::strongLastModified(std::string_view lastModified, std::string_view date)
{
    if (lastModified.empty() || date.empty())
        return {};
    const int64_t modified = httpDate(lastModified);
    const int64_t served = httpDate(date);
    // A file changed shortly before it was served could change again under the same date. With a
    // gap of 59 seconds the date is refused, with 60 it is used; a modification time later than
    // the serving time gives a negative gap and is refused too.
    if (modified < 0 || served < 0 || served - modified < 60)
        return {};
    return std::string(lastModified);
}

}  // namespace tulvo::http
