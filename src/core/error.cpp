/*
 * Turns error codes into names and printable text, turns plain numbers back into codes, and raises
 * errors as exceptions. One table supplies the names; the stream operator looks a code up there
 * and falls back to its bare number when there is no row.
 */
#include "core/error.h"

#include <array>
#include <ostream>
#include <utility>

namespace tulvo {

namespace {

struct CodeName {
    ErrorCode code;
    std::string_view name;
};

// Searched from the front by code, so the order of rows does not matter. A code without a row
// still works but prints as a number.
constexpr std::array kCodeNames{
    CodeName{ErrorCode::Generic, "Generic"},
    CodeName{ErrorCode::Timeout, "Timeout"},
    CodeName{ErrorCode::NotFound, "NotFound"},
    CodeName{ErrorCode::Network, "Network"},
    CodeName{ErrorCode::Unfinished, "Unfinished"},
    CodeName{ErrorCode::CannotResume, "CannotResume"},
    CodeName{ErrorCode::DiskFull, "DiskFull"},
    CodeName{ErrorCode::DuplicateDownload, "DuplicateDownload"},
    CodeName{ErrorCode::DuplicateInfoHash, "DuplicateInfoHash"},
    CodeName{ErrorCode::FileExists, "FileExists"},
    CodeName{ErrorCode::RenameFailed, "RenameFailed"},
    CodeName{ErrorCode::CannotRead, "CannotRead"},
    CodeName{ErrorCode::CannotOpen, "CannotOpen"},
    CodeName{ErrorCode::WriteFailed, "WriteFailed"},
    CodeName{ErrorCode::NameResolution, "NameResolution"},
    CodeName{ErrorCode::BadMetalink, "BadMetalink"},
    CodeName{ErrorCode::BadResponse, "BadResponse"},
    CodeName{ErrorCode::TooManyRedirects, "TooManyRedirects"},
    CodeName{ErrorCode::AuthFailed, "AuthFailed"},
    CodeName{ErrorCode::BadTorrent, "BadTorrent"},
    CodeName{ErrorCode::BadMagnet, "BadMagnet"},
    CodeName{ErrorCode::BadInput, "BadInput"},
    CodeName{ErrorCode::Overloaded, "Overloaded"},
    CodeName{ErrorCode::Removed, "Removed"},
    CodeName{ErrorCode::ChecksumMismatch, "ChecksumMismatch"},
};

}  // namespace

ErrorCode errorCodeFromNumber(int64_t number)
{
    // The upper bound relies on ChecksumMismatch having the highest number; a code added above it
    // would come back as Generic until this line changes.
    if (number < 0 || number > errorNumber(ErrorCode::ChecksumMismatch))
        return ErrorCode::Generic;
    return static_cast<ErrorCode>(number);
}

std::string_view errorCodeName(ErrorCode code)
{
    for (const auto& row : kCodeNames)
        if (row.code == code)
            return row.name;
    return {};
}

std::ostream& operator<<(std::ostream& out, ErrorCode code)
{
    const std::string_view name = errorCodeName(code);
    if (name.empty())
        return out << errorNumber(code);
    // BadInput, for example, prints as "BadInput (28)".
    return out << name << " (" << errorNumber(code) << ')';
}

// Takes a finished message: braces in it are not filled in here.
void throwErrorText(ErrorCode code, std::string message)
{
    throw Error(code, std::move(message));
}

}  // namespace tulvo
