// The program's one general exception: a text for people and a code for
// programs. The code of an Error that reaches main becomes the exit code.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace tulvo {

enum class ErrorCode : int32_t {
    None = 0,
    Generic = 1,
    Timeout = 2,
    NotFound = 3,
    Network = 6,
    // The run was interrupted while downloads were unfinished and none failed.
    Unfinished = 7,
    CannotResume = 8,
    DiskFull = 9,
    DuplicateDownload = 11,
    DuplicateInfoHash = 12,
    FileExists = 13,
    RenameFailed = 14,
    CannotRead = 15,
    CannotOpen = 16,
    WriteFailed = 17,
    NameResolution = 19,
    BadMetalink = 20,
    BadResponse = 22,
    TooManyRedirects = 23,
    AuthFailed = 24,
    BadTorrent = 26,
    BadMagnet = 27,
    BadInput = 28,
    Overloaded = 29,
    Removed = 31,
    ChecksumMismatch = 32,
};

class Error : public std::runtime_error {
public:
    Error(int32_t code, const std::string& message) : std::runtime_error(message), code(code) {}
    Error(ErrorCode code, const std::string& message) : Error(static_cast<int32_t>(code), message) {}
    ~Error() override = default;

    int32_t code;
};

// The name of a code ("BadInput"), or the empty text for a value outside the table.
std::string_view errorCodeName(int32_t code);

[[noreturn]] void throwErrorText(int32_t code, std::string message);

// Formats "{}" arguments into the message and throws Error with the code.
template <typename... Args>
[[noreturn]] void throwError(ErrorCode code, fmt::format_string<Args...> format, Args&&... args)
{
    fmt::memory_buffer buffer;  // 500 characters inline, grows beyond
    fmt::format_to(std::back_inserter(buffer), format, std::forward<Args>(args)...);
    throwErrorText(static_cast<int32_t>(code), fmt::to_string(buffer));
}

}  // namespace tulvo
