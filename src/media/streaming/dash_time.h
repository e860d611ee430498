// The time texts of DASH manifests: ISO 8601 durations (xs:duration) and
// xs:dateTime, as microseconds.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace tulvo::media::streaming {

// "PT1H2M3.5S", "P1DT12H", "P1Y2M" (a year taken as 365 days, a month as 30).
// Nothing for a negative, empty, malformed or overflowing duration.
std::optional<int64_t> parseIsoDuration(std::string_view text);

// "2024-05-01T12:00:00Z", "2024-05-01T12:00:00.25+02:00"; without a zone the
// time is taken as UTC. Microseconds since 1970-01-01T00:00:00Z.
std::optional<int64_t> parseDateTime(std::string_view text);

}  // namespace tulvo::media::streaming
