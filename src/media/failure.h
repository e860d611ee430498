// The exception type of the media code and the one text every media failure
// is recorded with. A failure's kind is what front ends act on: a source
// that cannot work, a login to give, protected media, a selection to change.
#pragma once

#include <cstdint>
#include <exception>
#include <stdexcept>
#include <string>
#include <string_view>

#include "core/error.h"

namespace tulvo {
class Options;
}

namespace tulvo::media {

enum class FailureKind : int32_t {
    None = 0,
    UnsupportedSource = 1,
    AuthenticationRequired = 2,
    ProtectedMedia = 3,
    UnsupportedSelection = 4,
    Other = 5,
    // The output's device or the user's quota is full; its status text is
    // that of any other failure, its task's error code 9.
    DiskFull = 6,
};

class Failure : public std::runtime_error {
public:
    // code: the task's error code for it (failureCode), None to go by the kind.
    Failure(FailureKind kind, const std::string& message, ErrorCode code = ErrorCode::None)
        : std::runtime_error(message), kind(kind), code(code)
    {
    }
    ~Failure() override = default;

    FailureKind kind;
    ErrorCode code;
};

// What libcurl told of a failed transfer beyond its code: its error text,
// the system's error number of a failed connect (0: none) and the options
// the transfer ran with (none: the defaults), which a message may name.
struct CurlDetail {
    std::string_view text;
    int osError = 0;
    const Options* options = nullptr;
};

// A transfer that ended without a usable answer. `status` is 0 when no
// response arrived; `curlCode` is libcurl's result (0 when the transfer
// itself went well but its answer did not). The message reads as an HTTP
// download's: the URL (through redactUri) and the status with the server's
// reason phrase, "http://host/seg.ts: HTTP 404 Not Found", or our words for
// curl's failure where no error status came ("http://host/seg.ts: cannot
// connect (connection refused)").
class HttpError : public Failure {
public:
    HttpError(int32_t status, int curlCode, int64_t retryAfter, std::string_view url = {},
              std::string_view reason = {}, const CurlDetail& detail = {});
    // The same failure told in other words (the tries that led to it).
    HttpError(const HttpError& failure, const std::string& message);
    ~HttpError() override = default;

    int32_t status;
    bool retryable;
    int64_t retryAfter;  // seconds from Retry-After; 0 when absent
    int curlCode;
};

// The task's error code for a failure: an HTTP status or curl result gives
// the code an HTTP download of the same URL would end with (404: 3), a
// login to give 24, a full disk 9, anything else 6.
ErrorCode failureCode(const std::exception& error);

// The kind recorded for an exception: a Failure's own, DiskFull for a file
// or system error of a full disk, Other for anything else.
FailureKind failureKind(const std::exception& error);

// The text recorded for a caught exception. File-system and system errors
// become their code and paths (their own what() differs between library
// versions); anything else keeps its message. Media code never puts a URL in
// an exception text except through redactUri.
std::string describeError(const std::exception& error);

}  // namespace tulvo::media
