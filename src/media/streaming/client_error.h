// Result codes of the media client layer, their texts, the status and typed
// results its calls answer with, and the exception its parsers throw. The
// I/O table speaks the same codes (end of stream, "not ready", a URL that
// failed), so they keep their numbers.
#pragma once

#include <cassert>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

namespace tulvo::media::streaming {

enum class ClientCode : int32_t {
    Ok = 0,
    EndOfStream = 1,
    BadParam = -1,
    OutOfMemory = -2,
    IoError = -3,
    NotSupported = -4,
    BufferTooSmall = -9,
    UrlError = -12,
    ServiceError = -13,
    NetworkEmpty = -44,
    NotReady = -51,
};

// The code an I/O table's answer stands for; a number outside the table is
// an I/O call that failed in its own way, IoError.
ClientCode clientCodeFromIo(int32_t number);

// The text of a code; codes outside the table give "Unknown Error".
std::string_view errorToString(int32_t code);
inline std::string_view errorToString(ClientCode code) { return errorToString(static_cast<int32_t>(code)); }

// Untrusted manifests, playlists and media boxes are bounded before any work
// is done on them.
constexpr size_t kMaxManifestBytes = 16 * 1024 * 1024;
// The most segments one playlist or representation may list: a listing is
// refused past it, before anything is built for its segments, so that a
// recording of any listing stays within a few hundred megabytes. Half a
// million is eleven days of two-second segments.
constexpr int64_t kMaxSegments = 500'000;
constexpr std::string_view kMaxSegmentsText = "500,000";

constexpr int kMaxXmlDepth = 32;

// A manifest, playlist or box that cannot be used: the text says why, the
// code is what the client hands back to its caller.
class FormatError : public std::runtime_error {
public:
    explicit FormatError(const std::string& message, ClientCode code = ClientCode::BadParam)
        : std::runtime_error(message), code(code)
    {
    }

    ClientCode code;
};

[[noreturn]] inline void fail(const std::string& message)
{
    throw FormatError(message);
}

// What a client call came to: a code and, when the client itself refused
// what it read (a malformed or oversized manifest, a URL it does not fetch),
// the reason, which says more than the code's text.
class Status {
public:
    Status() = default;
    Status(ClientCode code, std::string reason = {}) : code_(code), reason_(std::move(reason)) {}
    // A code the owner's I/O table answered.
    static Status fromIo(int32_t code) { return Status(clientCodeFromIo(code)); }

    ClientCode code() const { return code_; }
    bool ok() const { return code_ == ClientCode::Ok; }
    bool failed() const { return static_cast<int32_t>(code_) < 0; }
    // Empty when the code says all there is.
    const std::string& reason() const { return reason_; }

private:
    ClientCode code_ = ClientCode::Ok;
    std::string reason_;
};

// A value, or the status that says why there is none.
template <typename T>
class Result {
public:
    Result(T value) : value_(std::move(value)) {}
    Result(Status status) : status_(std::move(status)) { assert(!status_.ok()); }
    Result(ClientCode code) : Result(Status(code)) {}

    explicit operator bool() const { return value_.has_value(); }
    T& operator*() { return *value_; }
    const T& operator*() const { return *value_; }
    T* operator->() { return &*value_; }
    const T* operator->() const { return &*value_; }
    const Status& status() const { return status_; }
    ClientCode code() const { return status_.code(); }

private:
    std::optional<T> value_;
    Status status_;
};

}  // namespace tulvo::media::streaming
