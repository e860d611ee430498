// Reading the input-file format. Bytes in, bytes out: no character set
// conversion, and no line is ever an error (the consumer judges the values).
#include "core/input_file.h"

#include <climits>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>

#include "core/error.h"

namespace tulvo {
namespace {

constexpr std::string_view blanks = " \t\r\n\v\f";

std::string_view trimmed(std::string_view text)
{
    const auto first = text.find_first_not_of(blanks);
    if (first == std::string_view::npos)
        return {};
    const auto last = text.find_last_not_of(blanks);
    return text.substr(first, last - first + 1);
}

// Pieces between separators, each trimmed, empty ones dropped.
std::vector<std::string> splitTrimmed(std::string_view text, char separator)
{
    std::vector<std::string> pieces;
    size_t begin = 0;
    while (begin <= text.size()) {
        auto end = text.find(separator, begin);
        if (end == std::string_view::npos)
            end = text.size();
        const auto piece = trimmed(text.substr(begin, end - begin));
        if (!piece.empty())
            pieces.emplace_back(piece);
        begin = end + 1;
    }
    return pieces;
}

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
    while (begin < text.size()) {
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
            const auto option = trimmed(line);
            const auto equals = option.find('=');
            if (entries.empty() || equals == std::string_view::npos)
                continue;
            entries.back().options.emplace_back(std::string(option.substr(0, equals)),
                                                std::string(option.substr(equals + 1)));
            continue;
        }
        entries.push_back(InputEntry{splitTrimmed(line, '\t'), {}});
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
    return StoppedResult{*code >= 1 && *code <= 32 ? *code : 1, std::move(message)};
}

std::string readInputFile(std::string_view path, std::istream& standardInput)
{
    if (path == "-") {
        std::ostringstream text;
        text << standardInput.rdbuf();
        // An empty stream leaves the failbit set though nothing went wrong.
        if (standardInput.bad())
            throwError(ErrorCode::BadInput, "Cannot read input file {}", path);
        return std::move(text).str();
    }
    std::error_code ec;
    const std::filesystem::path file{std::string(path)};
    if (!std::filesystem::is_regular_file(file, ec))
        throwError(ErrorCode::BadInput, "Cannot read input file {}", path);
    std::ifstream in(file, std::ios::binary);
    if (!in.is_open())
        throwError(ErrorCode::BadInput, "Cannot read input file {}", path);
    std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (in.bad())
        throwError(ErrorCode::BadInput, "Cannot read input file {}", path);
    return text;
}

std::string readInputFile(std::string_view path)
{
    return readInputFile(path, std::cin);
}

}  // namespace tulvo
