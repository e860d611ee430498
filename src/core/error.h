// The program's one general exception: a text for people and a code for
// programs. The code of an Error that reaches main becomes the exit code.
#pragma once

#include <cstdint>
#include <iosfwd>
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

// The one way a number from outside (a stored entry, a count another
// library hands over) becomes a code: 0 is None, a number in the span the
// table covers (1 to 32) is kept as it is, since stored results keep codes
// this build never raises; anything else is Generic.
ErrorCode errorCodeFromNumber(int64_t number);

// The number a code is written out as: exit status, "errorCode",
// "error-code", hooks.
constexpr int32_t errorNumber(ErrorCode code) { return static_cast<int32_t>(code); }

class Error : public std::runtime_error {
public:
    Error(ErrorCode code, const std::string& message) : std::runtime_error(message), code(code) {}
    ~Error() override = default;

    ErrorCode code;
};

// The name of a code ("BadInput"), or the empty text for a value outside the table.
std::string_view errorCodeName(ErrorCode code);

// "BadInput (28)", or the number alone outside the table: how test
// frameworks and streams show a code.
std::ostream& operator<<(std::ostream& out, ErrorCode code);

[[noreturn]] void throwErrorText(ErrorCode code, std::string message);

// Formats "{}" arguments into the message and throws Error with the code.
template <typename... Args>
[[noreturn]] void throwError(ErrorCode code, fmt::format_string<Args...> format, Args&&... args)
{
    fmt::memory_buffer buffer;  // 500 characters inline, grows beyond
    fmt::format_to(std::back_inserter(buffer), format, std::forward<Args>(args)...);
    throwErrorText(code, fmt::to_string(buffer));
}

}  // namespace tulvo
