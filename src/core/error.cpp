#include "core/error.h"

#include <array>
#include <utility>

namespace tulvo {

namespace {

struct CodeName {
    ErrorCode code;
    std::string_view name;
};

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

std::string_view errorCodeName(int32_t code)
{
    for (const auto& row : kCodeNames)
        if (static_cast<int32_t>(row.code) == code)
            return row.name;
    return {};
}

void throwErrorText(int32_t code, std::string message)
{
    throw Error(code, std::move(message));
}

}  // namespace tulvo
