/*
 * Converts duration and date-time text to microseconds, the latter counted from 1970-01-01 UTC.
 * Durations are read as number and designator pairs matched against an ordered unit table, with
 * checked arithmetic for the sum. Date-times are read from fixed columns, followed by an optional
 * fraction and zone, and turned into a day count. Malformed text gives nullopt in both.
 */
#include "media/client/dash_time.h"

#include "media/client/numbers.h"

namespace tulvo::media::client {

namespace {

struct DurationUnit {
    char designator;
    bool inTime;  // after the "T"
    int64_t micros;
};

// In the order the designators must appear.
constexpr DurationUnit kDurationUnits[] = {
    {'Y', false, 365 * 86400 * kSecondUs}, {'M', false, 30 * 86400 * kSecondUs}, {'W', false, 7 * 86400 * kSecondUs},
    {'D', false, 86400 * kSecondUs},       {'H', true, 3600 * kSecondUs},        {'M', true, 60 * kSecondUs},
    {'S', true, kSecondUs},
};

// Reads exactly `count` digits, with no sign or space allowed; nullopt when the text is too short.
std::optional<int> digits(std::string_view text, size_t position, size_t count)
{
    if (position + count > text.size())
        return std::nullopt;
    int value = 0;
    for (size_t i = position; i < position + count; ++i) {
        if (text[i] < '0' || text[i] > '9')
            return std::nullopt;
        value = value * 10 + (text[i] - '0');
    }
    return value;
}

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t daysFromCivil(int64_t year, int64_t month, int64_t day)
{
    // Years start in March here, which puts the leap day at the very end; January and February
    // belong to the year before.
    year -= month <= 2 ? 1 : 0;
    // Division truncates toward zero, so negative years are shifted by 399 to round down: -1 falls
    // in era -1, not 0.
    const int64_t era = (year >= 0 ? year : year - 399) / 400;
    const int64_t yearOfEra = year - era * 400;
    // March is month 0, and the 153/5 slope gives the days before each month: April 31, May 61.
    const int64_t dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    // An era of 400 years has 146097 days. For 1970-01-01 the year is 1969, era 4, day of era
    // 135080, and 584388 + 135080 - 719468 is 0.
    return era * 146097 + dayOfEra - 719468;
}

}  // namespace

// "PT1H30M" gives 3,600,000,000 + 1,800,000,000 = 5,400,000,000. Years count as 365 days and
// months as 30.
std::optional<int64_t> parseIsoDuration(std::string_view text)
{
    if (text.size() < 2 || text[0] != 'P')
        return std::nullopt;
    size_t position = 1;
    size_t unit = 0;
    bool inTime = false;
    bool any = false;
    int64_t total = 0;
    while (position < text.size()) {
        if (text[position] == 'T') {
            if (inTime)
                return std::nullopt;
            // From here "M" means minutes instead of months, and the date designators no longer
            // match.
            inTime = true;
            ++position;
            if (position == text.size())
                return std::nullopt;  // "PT" names no time
            continue;
        }
        size_t end = position;
        while (end < text.size() && ((text[end] >= '0' && text[end] <= '9') || text[end] == '.'))
            ++end;
        if (end == position || end == text.size())
            return std::nullopt;
        const char designator = text[end];
        // The search only moves forward, so a repeated or misplaced designator runs off the table:
        // "PT5S1M" fails at its "M".
        while (unit < std::size(kDurationUnits) &&
               (kDurationUnits[unit].designator != designator || kDurationUnits[unit].inTime != inTime))
            ++unit;
        if (unit == std::size(kDurationUnits))
            return std::nullopt;
        const auto value = parseDecimalMicros(text.substr(position, end - position));
        if (!value || (designator != 'S' && *value % kSecondUs != 0))
            return std::nullopt;  // only seconds may have a fraction
        // The value is already in millionths, hence the division: 30 minutes is 30,000,000 *
        // 60,000,000 / 1,000,000.
        const auto scaled = scaleChecked(*value, kDurationUnits[unit].micros, kSecondUs);
        const auto sum = scaled ? addChecked(total, *scaled) : std::nullopt;
        if (!sum)
            return std::nullopt;
        total = *sum;
        any = true;
        ++unit;
        position = end + 1;
    }
    if (!any)
        return std::nullopt;
    return total;
}

std::optional<int64_t> parseDateTime(std::string_view text)
{
    // YYYY-MM-DDThh:mm:ss
    const auto year = digits(text, 0, 4);
    const auto month = digits(text, 5, 2);
    const auto day = digits(text, 8, 2);
    const auto hour = digits(text, 11, 2);
    const auto minute = digits(text, 14, 2);
    const auto second = digits(text, 17, 2);
    // The separators are read only after all six numbers were found, which proves that the text
    // has at least 19 characters.
    if (!year || !month || !day || !hour || !minute || !second || text[4] != '-' || text[7] != '-' ||
        text[10] != 'T' || text[13] != ':' || text[16] != ':')
        return std::nullopt;
    // Hour 24 and second 60 pass and carry over in the sum below, so 24:00:00 is the next day's
    // midnight.
    if (*month < 1 || *month > 12 || *day < 1 || *day > 31 || *hour > 24 || *minute > 59 || *second > 60)
        return std::nullopt;
    size_t position = 19;
    int64_t fraction = 0;
    if (position < text.size() && text[position] == '.') {
        size_t end = position + 1;
        while (end < text.size() && text[end] >= '0' && text[end] <= '9')
            ++end;
        // The point is part of the substring: ".25" gives 250,000.
        const auto micros = parseDecimalMicros(text.substr(position, end - position));
        if (!micros || end == position + 1)
            return std::nullopt;
        fraction = *micros;
        position = end;
    }
    int64_t offsetSeconds = 0;
    const std::string_view zone = text.substr(position);
    if (zone == "Z" || zone.empty()) {
        // UTC
    } else if (zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && zone[3] == ':') {
        const auto zoneHour = digits(zone, 1, 2);
        const auto zoneMinute = digits(zone, 4, 2);
        if (!zoneHour || !zoneMinute || *zoneHour > 14 || *zoneMinute > 59)
            return std::nullopt;
        // Positive east of UTC and subtracted below: 12:00 at "+02:00" is 7200 seconds ahead, so
        // 10:00 UTC.
        offsetSeconds = (*zoneHour * 3600 + *zoneMinute * 60) * (zone[0] == '+' ? 1 : -1);
    } else {
        return std::nullopt;
    }
    const int64_t seconds = daysFromCivil(*year, *month, *day) * 86400 + *hour * 3600 + *minute * 60 + *second -
                            offsetSeconds;
    return seconds * kSecondUs + fraction;
}

}  // namespace tulvo::media::client
