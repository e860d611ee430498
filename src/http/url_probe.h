// Asks an HTTP or HTTPS server about a URL without downloading it: one
// request for the first byte, through the engine's HttpClient and with the same
// transfer settings as a download.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace tulvo {
class Options;
}

namespace tulvo::http {

class HttpClient;

struct ProbeResult {
    int status = 0;  // of the final response; an empty resource's 416 is 200
    std::string finalUrl;  // after redirects
    std::string contentType;
    std::string filename;  // from Content-Disposition; empty when none
    int64_t totalLength = -1;  // -1 when the response does not give it
    bool resumable = false;  // the server answers byte-range requests
    std::string error;  // empty on success, else curl's text
};

// Returns at once; done runs later on the engine's loop, exactly once for a
// probe that started. Set-up failures are thrown and done is never called.
void probe(HttpClient& client, const Options& options, const std::string& url, std::function<void(ProbeResult)> done);

}  // namespace tulvo::http
