#include "fetch/transfer_errors.h"

#include <fmt/format.h>

#include "core/uri.h"

namespace tulvo::fetch {

namespace {

template <typename Key>
struct CodeRow {
    Key key;
    ErrorCode code;
};

constexpr CodeRow<int32_t> statusTable[] = {
    {401, ErrorCode::AuthFailed}, {403, ErrorCode::BadResponse}, {404, ErrorCode::NotFound},
    {407, ErrorCode::AuthFailed}, {410, ErrorCode::NotFound},    {429, ErrorCode::Overloaded},
    {451, ErrorCode::NotFound},   {503, ErrorCode::Overloaded},
};

constexpr CodeRow<int> curlTable[] = {
    {5, ErrorCode::NameResolution}, {6, ErrorCode::NameResolution}, {9, ErrorCode::AuthFailed},
    {67, ErrorCode::AuthFailed},    {28, ErrorCode::Timeout},       {47, ErrorCode::TooManyRedirects},
    {78, ErrorCode::NotFound},
};

}  // namespace

ErrorCode statusErrorCode(int32_t status)
{
    for (const auto& row : statusTable)
        if (row.key == status)
            return row.code;
    return status >= 500 ? ErrorCode::Network : ErrorCode::BadResponse;
}

ErrorCode curlErrorCode(int curlCode)
{
    for (const auto& row : curlTable)
        if (row.key == curlCode)
            return row.code;
    return ErrorCode::Network;
}

std::string statusText(int32_t status, std::string_view reason)
{
    return reason.empty() ? fmt::format("HTTP {}", status) : fmt::format("HTTP {} {}", status, reason);
}

std::string failureAt(std::string_view url, std::string_view what)
{
    return fmt::format("{}: {}", redactUri(url), what);
}

}  // namespace tulvo::fetch
