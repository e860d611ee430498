// The URL probe: a ranged request for byte 0 that ends as soon as a 2xx
// response's headers are complete; redirect and interim responses leave
// nothing of theirs behind.
#include "http/url_probe.h"

#include <curl/curl.h>

#include <memory>
#include <utility>

#include "core/options.h"
#include "core/text.h"
#include "fetch/content_disposition.h"
#include "http/http_client.h"
#include "http/transfer.h"

namespace tulvo::http {

namespace {

// Owns itself through `self` from just before start until onFinished. Its fields describe only the
// latest response, because each status line clears them.
class Probe : public Transfer {
public:
    Probe(HttpClient& client, std::function<void(ProbeResult)> callback)
        : Transfer(client), done(std::move(callback))
    {
    }

    void onHeader(std::string_view line) override
    {
        if (line.starts_with("HTTP/")) {
            const size_t space = line.find(' ');
            // "HTTP/1.1 206 Partial Content" yields "206": the three characters after the first
            // space. A code that does not parse becomes 0, which is never accepted.
            const std::string_view code = space == std::string_view::npos ? line.substr(0, 3) : line.substr(space + 1, 3);
            responseStatus = static_cast<int>(parseUnsigned(trim(code)).value_or(0));
            result = ProbeResult{};
            accepted = false;
            contentLength = -1;
            contentRange.clear();
            acceptsBytes = false;
            return;
        }
        const std::string_view text = trim(line);
        if (text.empty()) {
            // The blank line closes one response's headers. A 302 leaves this false, so onBody
            // consumes its body and curl can go on to the next response.
            accepted = responseStatus >= 200 && responseStatus <= 299;
            return;
        }
        const size_t colon = text.find(':');
        if (colon == std::string_view::npos)
            return;
        const std::string name = toLower(text.substr(0, colon));
        const std::string value(trim(text.substr(colon + 1)));
        if (name == "content-disposition") {
            result.filename = fetch::filenameFromContentDisposition(value);
        } else if (name == "content-length") {
            // A missing or unreadable length stays -1, the result's value for unknown.
            contentLength = parseUnsigned(value).value_or(-1);
        } else if (name == "content-type") {
            result.contentType = value;
        } else if (name == "content-range") {
            contentRange = value;
        } else if (name == "accept-ranges") {
            acceptsBytes = toLower(value) == "bytes";
        }
    }

    // The first body byte of a 2xx response ends the request: the headers
    // are all a probe wants.
    size_t onBody(const char*, size_t size) override { return accepted ? 0 : size; }

    // For an accepted response with a body, `code` is the write error that onBody caused on
    // purpose, so success is judged by `accepted` and not by `code`.
    void onFinished(int code) override
    {
        ProbeResult out = std::move(result);
        out.status = responseCode();
        out.finalUrl = effectiveUrl();
        const std::optional<fetch::ContentRange> range = fetch::parseContentRange(contentRange);
        if (out.status == 206) {
            // "bytes 0-0/5000" gives a total of 5000. Without the header the server still counts
            // as resumable but the total stays unknown; a header that cannot be parsed gives
            // neither.
            if (range) {
                out.totalLength = range->total;
                out.resumable = true;
            } else if (contentRange.empty()) {
                out.resumable = true;
            }
        } else if (out.status == 416) {
            if (fetch::parseUnsatisfiedRange(contentRange) == 0) {
                out.status = 200;
                out.totalLength = 0;
                accepted = true;
            }
        } else if (out.status == 200) {
            // A 200 ignored the range, so its Content-Length covers the whole resource; in a 206
            // it would cover only the one byte sent.
            out.totalLength = contentLength;
            out.resumable = acceptsBytes;
        }
        if (!accepted)
            out.error = errorBuffer()[0] != '\0' ? errorBuffer() : curl_easy_strerror(static_cast<CURLcode>(code));
        // Moved to a local first, so that the call below needs no member once the self reference
        // is gone.
        auto callback = std::move(done);
        self.reset();  // the HttpClient still holds the transfer until this returns
        callback(std::move(out));
    }

    // A deliberate reference cycle that outlasts the local pointer in probe(). It must be broken
    // on every way out: in onFinished, or when start throws.
    std::shared_ptr<Probe> self;
    std::function<void(ProbeResult)> done;
    ProbeResult result;
    int responseStatus = 0;
    int64_t contentLength = -1;
    std::string contentRange;
    bool acceptsBytes = false;
    bool accepted = false;
};

}  // namespace

void probe(HttpClient& client, const Options& options, const std::string& url, std::function<void(ProbeResult)> done)
{
    auto probe = std::make_shared<Probe>(client, std::move(done));
    client.configure(*probe, options, url, url);
    CURL* easy = static_cast<CURL*>(probe->handle());
    // Set after configure, because curl keeps the last value given for an option.
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_RANGE, "0-0");
    curl_easy_setopt(easy, CURLOPT_TIMEOUT, 20L);
    const int64_t connectTimeout = options.getInt("connect-timeout");
    // Values from 1 to 9 are kept and others become 10: 5 stays 5, while 0 and 60 both give 10.
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT, static_cast<long>(connectTimeout > 0 && connectTimeout < 10 ? connectTimeout : 10));
    probe->self = probe;
    try {
        probe->start();
    } catch (...) {
        // onFinished will not run for a request that failed to start, so the cycle would leak the
        // probe.
        probe->self.reset();
        throw;
    }
}

}  // namespace tulvo::http
