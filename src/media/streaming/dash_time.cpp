/*
 * Turns durations and date-times into microsecond counts, giving nothing for text that does not
 * fit. A duration is read left to right against a table of units, each number scaled and added to
 * a running total. A date-time is read at fixed positions first; a fraction and a zone then take
 * up the rest, and the fields become a day count and seconds. The field check has to come first,
 * because it proves the text long enough for the steps after it.
 */
#include "media/streaming/dash_time.h"

#include <array>

#include "media/streaming/numbers.h"

namespace tulvo::media::streaming {

namespace {

// "M" stands in the table twice, as month and as minute, so a unit is found by its designator
// together with inTime.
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

std::optional<int> digits(std::string_view text, size_t position, size_t count)
{
    // Too short a text ends here, so the loop below needs no bound check of its own; signs and
    // spaces fail its digit test.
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
    // Years are counted from March, so a leap day falls at the end of its year: January 1970
    // becomes month 10 of 1969.
    year -= month <= 2 ? 1 : 0;
    // Division truncates towards zero, so a negative year is moved down first: -1 gives era -1,
    // not 0.
    const int64_t era = (year >= 0 ? year : year - 399) / 400;
    const int64_t yearOfEra = year - era * 400;
    // Days before the month, counted from March: April (1) gives 155 / 5 = 31, May (2) gives 308 /
    // 5 = 61.
    const int64_t dayOfYear = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
    const int64_t dayOfEra = yearOfEra * 365 + yearOfEra / 4 - yearOfEra / 100 + dayOfYear;
    // 400 years have 146097 days. For 1970-01-01 this is 4 * 146097 + 135080 - 719468 = 0.
    return era * 146097 + dayOfEra - 719468;
}

// YYYY-MM-DDThh:mm:ss: where each field stands and the values it takes (the
// end of a day as 24:00:00, a leap second as :60).
struct DateField {
    size_t position;
    size_t width;
    int minimum;
    int maximum;
};

constexpr DateField kDateFields[] = {
    {0, 4, 0, 9999}, {5, 2, 1, 12}, {8, 2, 1, 31}, {11, 2, 0, 24}, {14, 2, 0, 59}, {17, 2, 0, 60},
};

struct DateSeparator {
    size_t position;
    char character;
};

constexpr DateSeparator kDateSeparators[] = {{4, '-'}, {7, '-'}, {10, 'T'}, {13, ':'}, {16, ':'}};
// The last field starts at 17 and is 2 wide, so a fraction or zone starts at 19.
constexpr size_t kDateLength = 19;

using DateFields = std::array<int, std::size(kDateFields)>;

std::optional<DateFields> dateFields(std::string_view text)
{
    DateFields values{};
    for (size_t i = 0; i < std::size(kDateFields); ++i) {
        const DateField& field = kDateFields[i];
        const auto value = digits(text, field.position, field.width);
        if (!value || *value < field.minimum || *value > field.maximum)
            return std::nullopt;
        values[i] = *value;
    }
    // Indexing is within bounds here: the seconds field was read, so the text has at least 19
    // characters.
    for (const DateSeparator& separator : kDateSeparators)
        if (text[separator.position] != separator.character)
            return std::nullopt;
    return values;
}

// The fraction of a second at position ("." and digits) in microseconds, 0
// when there is none; position moves past it.
std::optional<int64_t> secondFraction(std::string_view text, size_t& position)
{
    if (position >= text.size() || text[position] != '.')
        return 0;
    size_t end = position + 1;
    while (end < text.size() && text[end] >= '0' && text[end] <= '9')
        ++end;
    if (end == position + 1)
        return std::nullopt;
    const auto micros = parseDecimalMicros(text.substr(position, end - position));
    position = end;
    return micros;
}

// Seconds east of UTC of "Z", "+hh:mm" or "-hh:mm"; no zone is UTC.
std::optional<int64_t> zoneOffset(std::string_view zone)
{
    if (zone == "Z" || zone.empty())
        return 0;
    if (zone.size() != 6 || (zone[0] != '+' && zone[0] != '-') || zone[3] != ':')
        return std::nullopt;
    const auto hour = digits(zone, 1, 2);
    const auto minute = digits(zone, 4, 2);
    if (!hour || !minute || *hour > 14 || *minute > 59)
        return std::nullopt;
    // "-05:30" gives -(18000 + 1800) = -19800.
    return (*hour * 3600 + *minute * 60) * (zone[0] == '+' ? 1 : -1);
}

}  // namespace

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
        // The search goes on from the last unit used and never back, so a repeated or misplaced
        // designator such as "1M1Y" runs off the table and is refused.
        while (unit < std::size(kDurationUnits) &&
               (kDurationUnits[unit].designator != designator || kDurationUnits[unit].inTime != inTime))
            ++unit;
        if (unit == std::size(kDurationUnits))
            return std::nullopt;
        const auto value = parseDecimalMicros(text.substr(position, end - position));
        if (!value || (designator != 'S' && *value % kSecondUs != 0))
            return std::nullopt;  // only seconds may have a fraction
        // The value is already in millionths, hence the division: "2H" is 2000000 * 3600000000 /
        // 1000000 = 7200000000.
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
    const auto fields = dateFields(text);
    if (!fields)
        return std::nullopt;
    size_t position = kDateLength;
    const auto fraction = secondFraction(text, position);
    // What the fraction leaves must be a zone as a whole, so trailing text is refused.
    const auto offset = fraction ? zoneOffset(text.substr(position)) : std::nullopt;
    if (!offset)
        return std::nullopt;
    const auto [year, month, day, hour, minute, second] = *fields;
    // Local time minus its offset is UTC: 02:00 at "+02:00" gives 0 hours. Hour 24 and second 60
    // simply carry into the next day or minute.
    const int64_t seconds = daysFromCivil(year, month, day) * 86400 + hour * 3600 + minute * 60 + second - *offset;
    return seconds * kSecondUs + *fraction;
}

}  // namespace tulvo::media::streaming
