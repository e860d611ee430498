/*
 * Both lookups scan one table, so a code missing from it becomes IoError when it comes in as a
 * number and "Unknown Error" when its text is asked for.
 */
#include "media/streaming/client_error.h"

namespace tulvo::media::streaming {

namespace {

struct CodeText {
    ClientCode code;
    std::string_view text;
};

// An enumerator added to ClientCode needs a row here too, or clientCodeFromIo turns its number
// into IoError.
constexpr CodeText kCodeTexts[] = {
    {ClientCode::Ok, "No Error"},
    {ClientCode::EndOfStream, "End Of Stream / File"},
    {ClientCode::BadParam, "Bad Parameter"},
    {ClientCode::OutOfMemory, "Out Of Memory"},
    {ClientCode::IoError, "I/O Error"},
    {ClientCode::NotSupported, "Feature Not Supported"},
    {ClientCode::BufferTooSmall, "Bad Buffer size (too small)"},
    {ClientCode::UrlError, "Requested URL is not valid or cannot be found"},
    {ClientCode::ServiceError, "Internal Service Error"},
    {ClientCode::NetworkEmpty, "Network Empty"},
    {ClientCode::NotReady, "Not ready, retry later"},
};

}  // namespace

ClientCode clientCodeFromIo(int32_t number)
{
    for (const auto& entry : kCodeTexts)
        if (static_cast<int32_t>(entry.code) == number)
            return entry.code;
    // Positive numbers outside the table land here as well, so Status::fromIo(7) counts as failed.
    return ClientCode::IoError;
}

std::string_view errorToString(int32_t code)
{
    for (const auto& entry : kCodeTexts)
        if (static_cast<int32_t>(entry.code) == code)
            return entry.text;
    return "Unknown Error";
}

}  // namespace tulvo::media::streaming
