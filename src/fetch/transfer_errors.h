// How a failed transfer reads to scripts and to the user, the same for every
// download over libcurl (files and media presentations alike): the error
// code of a final HTTP status or of a curl result, and the message that
// names the URL.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.h"

namespace tulvo {
class Options;
}

namespace tulvo::fetch {

// The code of a final HTTP error status: 404, 410 and 451 not found, 401
// and 407 authorization, 429 and 503 overloaded, 403 and any other 4xx a
// bad response, any other 5xx a network failure.
ErrorCode statusErrorCode(int32_t status);
// The code of a transfer that failed without an HTTP error status, by
// curl's result: name resolution, time-out, authorization, redirects, a
// missing remote file; a network failure for the rest.
ErrorCode curlErrorCode(int curlCode);

// "HTTP 404 Not Found", or "HTTP 404" where the server gave no phrase.
std::string statusText(int32_t status, std::string_view reason);
// Our words for a transfer that failed with curl's code, for the failures
// users meet most: what went wrong and, where there is one, the option that
// mends it. curlText: curl's own text for the failure; osError: the system's
// error number of a failed connect, 0 when none. Any other failure keeps
// curl's text, its control bytes escaped.
std::string curlFailureText(int curlCode, std::string_view curlText, int osError, const Options& options);

// "http://host/file: what", the URL without its login and query, so that the
// message alone says which request failed.
std::string failureAt(std::string_view url, std::string_view what);

// A failure's message after several tries: the last try's own figures
// (curl's "after 0 ms") would hide that the download kept trying, so it
// says how many tries it made and over how long, from the first try's start.
std::string afterTries(std::string_view message, int64_t tries, double seconds);

}  // namespace tulvo::fetch
