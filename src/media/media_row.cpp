/*
 * Formats a microsecond timestamp as UTC text without its fraction of a second; a time that cannot
 * be converted gives empty text.
 */
#include "media/media_row.h"

#include <ctime>

namespace tulvo::media {

std::string utcTimeText(int64_t microseconds)
{
    const auto seconds = static_cast<std::time_t>(microseconds / 1'000'000);
    std::tm tm{};
    char text[32] = "";
    if (gmtime_r(&seconds, &tm) == nullptr || std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm) == 0)
        return {};
    return text;
}

}  // namespace tulvo::media
