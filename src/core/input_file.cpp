// Reading the input-file format. Bytes in, entries out: no character set
// conversion, and no line is ever an error (the consumer judges the values).
#include "core/input_file.h"

#include <climits>
#include <iostream>
#include <sstream>

#include "core/error.h"
#include "core/path.h"
#include "core/text.h"
#include "core/unreadable.h"

namespace tulvo {
namespace {

// A whole decimal 32-bit value: optional "-", then digits; 0 on overflow,
// 0 for the empty text, nothing for any other character.
std::optional<int32_t> readErrorCode(std::string_view text)
{
    if (text.empty())
        return 0;
    bool negative = false;
    if (text.front() == '-') {
        negative = true;
        text.remove_prefix(1);
        if (text.empty())
            return std::nullopt;
    }
    int64_t value = 0;
    bool overflow = false;
    for (const char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        if (!overflow) {
            value = value * 10 + (c - '0');
            if (value > int64_t{INT32_MAX} + 1)
                overflow = true;
        }
    }
    if (overflow)
        return 0;
    if (negative)
        value = -value;
    if (value > INT32_MAX || value < INT32_MIN)
        return 0;
    return static_cast<int32_t>(value);
}

}  // namespace

std::vector<InputEntry> parseInputFile(std::string_view text)
{
    std::vector<InputEntry> entries;
    if (text.starts_with("\xEF\xBB\xBF"))
        text.remove_prefix(3);

    size_t begin = 0;
    size_t number = 0;
    while (begin < text.size()) {
        ++number;
        auto end = text.find('\n', begin);
        if (end == std::string_view::npos)
            end = text.size();
        auto line = text.substr(begin, end - begin);
        begin = end + 1;
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        if (line.empty() || line.front() == '#')
            continue;

        if (line.front() == ' ' || line.front() == '\t') {
            const auto option = trim(line);
            const auto equals = option.find('=');
            if (entries.empty() || equals == std::string_view::npos)
                continue;
            entries.back().options.emplace_back(std::string(option.substr(0, equals)),
                                                std::string(option.substr(equals + 1)));
            continue;
        }
        entries.push_back(InputEntry{split(line, '\t'), {}, number});
    }
    return entries;
}

std::optional<StoppedResult> takeStoppedResult(InputEntry& entry)
{
    std::optional<int32_t> code;
    std::string message;
    OptionPairs kept;
    kept.reserve(entry.options.size());
    for (auto& pair : entry.options) {
        if (pair.first == "error-message") {
            message = std::move(pair.second);
        } else if (pair.first == "error-code") {
            if (const auto value = readErrorCode(pair.second))
                code = value;
        } else {
            kept.push_back(std::move(pair));
        }
    }
    entry.options = std::move(kept);
    if (!code)
        return std::nullopt;
    // A stored 0 or a number outside the table's span still marks a failure.
    const ErrorCode stored = errorCodeFromNumber(*code);
    return StoppedResult{stored == ErrorCode::None ? ErrorCode::Generic : stored, std::move(message)};
}

std::string readInputFile(std::string_view path, std::istream& standardInput)
{
    if (path == "-") {
        std::ostringstream text;
        text << standardInput.rdbuf();
        // Only a failing stream is an error; an empty one is an empty list.
        if (standardInput.bad())
            throwError(ErrorCode::BadInput, "Cannot read input file {}", path);
        return std::move(text).str();
    }
    auto text = readFile(path);
    if (!text)
        throwError(ErrorCode::BadInput, "Cannot read input file {}: {}", path, unreadableReason(std::string(path)));
    return std::move(*text);
}

std::string readInputFile(std::string_view path)
{
    return readInputFile(path, std::cin);
}

}  // namespace tulvo
