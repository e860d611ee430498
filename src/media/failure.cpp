/*
 * Turns what went wrong in media work into a kind, a task error code and a text. An HttpError
 * settles all of these from the HTTP status and curl result when it is built; the free functions
 * later read them from a caught exception by testing its dynamic type, a Failure's own values
 * coming before anything derived from a system error.
 */
#include "media/failure.h"

#include <filesystem>
#include <system_error>

#include <curl/curl.h>
#include <fmt/format.h>

#include "core/options.h"
#include "core/path.h"
#include "core/uri.h"
#include "engine/file.h"
#include "fetch/transfer_errors.h"

namespace tulvo::media {

namespace {

// Name resolution, connection, partial file, time-out and receive errors:
// what a later attempt may not meet again.
constexpr int kRetryableCurlCodes[] = {6, 7, 18, 28, 56};

// As an HTTP download says it: "http://host/show.m3u8: HTTP 404 Not Found",
// or our words for a request that got no error status.
std::string httpFailureText(int32_t status, int curlCode, std::string_view url, std::string_view reason,
                            const CurlDetail& detail)
{
    std::string what;
    // An error status outranks a curl code. With neither, as when a 200 brought an unusable
    // answer, the text still comes from the status.
    if (status >= 400 || curlCode == 0) {
        what = fetch::statusText(status, reason);
    } else {
        static const Options defaults;
        const std::string_view text =
            detail.text.empty() ? std::string_view(curl_easy_strerror(static_cast<CURLcode>(curlCode))) : detail.text;
        what = fetch::curlFailureText(curlCode, text, detail.osError, detail.options ? *detail.options : defaults);
    }
    return url.empty() ? what : fetch::failureAt(url, what);
}

// What an HTTP download of the same URL ends with.
ErrorCode httpFailureCode(int32_t status, int curlCode)
{
    if (status >= 400)
        return fetch::statusErrorCode(status);
    return curlCode != 0 ? fetch::curlErrorCode(curlCode) : ErrorCode::BadResponse;
}

bool retryableAnswer(int32_t status, int curlCode)
{
    // A listed curl code makes the failure retryable whatever the status; otherwise the status
    // decides, so 503 and 429 are retried and 404 is not.
    for (int code : kRetryableCurlCodes) {
        if (code == curlCode)
            return true;
    }
    return status >= 500 || status == 429;
}

}  // namespace

HttpError::HttpError(int32_t status, int curlCode, int64_t retryAfter, std::string_view url, std::string_view reason,
                     const CurlDetail& detail)
    : Failure(status == 401 || status == 403 ? FailureKind::AuthenticationRequired : FailureKind::Other,
              httpFailureText(status, curlCode, url, reason, detail), httpFailureCode(status, curlCode)),
      status(status),
      retryable(retryableAnswer(status, curlCode)),
      retryAfter(retryAfter),
      curlCode(curlCode)
{
}

// Everything but the text is carried over, so callers that look at the status, the retry flag or
// the delay decide as they would on the first failure.
HttpError::HttpError(const HttpError& failure, const std::string& message)
    : Failure(failure.kind, message, failure.code),
      status(failure.status),
      retryable(failure.retryable),
      retryAfter(failure.retryAfter),
      curlCode(failure.curlCode)
{
}

ErrorCode failureCode(const std::exception& error)
{
    // A Failure built without a code falls through to the tests below and is in the end judged by
    // its kind.
    if (const auto* failure = dynamic_cast<const Failure*>(&error); failure && failure->code != ErrorCode::None)
        return failure->code;
    // A state directory that cannot be written ends the recording as it ends any download.
    if (const auto* own = dynamic_cast<const Error*>(&error);
        own && own->code == ErrorCode::WriteFailed)
        return ErrorCode::WriteFailed;
    switch (failureKind(error)) {
    case FailureKind::AuthenticationRequired:
        return ErrorCode::AuthFailed;
    case FailureKind::DiskFull:
        return ErrorCode::DiskFull;
    default:
        return ErrorCode::Network;
    }
}

FailureKind failureKind(const std::exception& error)
{
    if (const auto* failure = dynamic_cast<const Failure*>(&error))
        return failure->kind;
    // std::filesystem::filesystem_error derives from std::system_error, so this one test covers
    // file operations as well.
    if (const auto* systemError = dynamic_cast<const std::system_error*>(&error); systemError
        && isDiskFull(systemError->code()))
        return FailureKind::DiskFull;
    return FailureKind::Other;
}

std::string describeError(const std::exception& error)
{
    // This test must precede the one for std::system_error, its base class, which would also match
    // and lose both paths.
    if (const auto* fileError = dynamic_cast<const std::filesystem::filesystem_error*>(&error)) {
        return fmt::format("Media file operation failed: code={} path={} target={}", fileError->code().value(),
                           pathToUtf8(fileError->path1()), pathToUtf8(fileError->path2()));
    }
    if (const auto* systemError = dynamic_cast<const std::system_error*>(&error))
        return fmt::format("Media system operation failed: code={}", systemError->code().value());
    return error.what();
}

}  // namespace tulvo::media
