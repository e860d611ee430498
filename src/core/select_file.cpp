// Reading of the select-file option's numbers and ranges.
#include "core/select_file.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>

#include "core/error.h"
#include "core/text.h"

namespace tulvo {

namespace {

// Decimal digits only: no sign, no blanks (so "1 - 3" is refused).
std::optional<int64_t> fileNumber(std::string_view text)
{
    // The digit check comes first because parseUnsigned alone would still take "-0". Digits too
    // many for int64 also come back empty, and the caller refuses them.
    if (text.empty() || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    return parseUnsigned(text);
}

}  // namespace

std::vector<int> parseSelectFile(std::string_view text, int fileCount)
{
    std::vector<int> selected;
    for (const std::string& piece : split(text, ',')) {
        if (piece.empty())
            continue;
        std::optional<int64_t> first;
        std::optional<int64_t> last;
        // Only the first dash cuts the piece, so "1-2-3" leaves "2-3" as the end of the range and
        // "-3" leaves an empty start; fileNumber refuses both.
        const size_t dash = piece.find('-');
        if (dash == std::string::npos) {
            first = last = fileNumber(piece);
        } else {
            first = fileNumber(std::string_view(piece).substr(0, dash));
            last = fileNumber(std::string_view(piece).substr(dash + 1));
        }
        // The range is checked before it is expanded, so one piece adds at most fileCount numbers
        // and each fits an int. With a fileCount of 0 every number is refused.
        if (!first || !last || *first < 1 || *last < *first || *last > fileCount)
            throwError(ErrorCode::BadInput, "Invalid select-file entry {} for {} file(s)", piece, fileCount);
        for (int64_t n = *first; n <= *last; ++n)
            selected.push_back(static_cast<int>(n));
    }
    std::sort(selected.begin(), selected.end());
    // std::unique drops only neighbouring repeats, so the sort has to come first.
    selected.erase(std::unique(selected.begin(), selected.end()), selected.end());
    return selected;
}

}  // namespace tulvo
