// The input-file format, shared by the input file read at start-up and the
// session file the engine writes: one download per entry, its URIs on one
// TAB-separated line, its option lines indented below it. A session file the
// program writes reads back as an input file that restores the same downloads.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/options.h"

namespace tulvo {

struct InputEntry {
    std::vector<std::string> uris;  // line order
    OptionPairs options;  // file order, duplicates kept
    size_t line = 0;  // of the URI line, from 1: where a refusal points the user
};

// The failure a session file recorded for a download.
struct StoppedResult {
    ErrorCode code = ErrorCode::Generic;  // never None
    std::string message;
};

// Never fails: lines it cannot use are skipped.
std::vector<InputEntry> parseInputFile(std::string_view text);

// Removes "error-code" and "error-message" from the entry's options; a result
// only when a usable error code was among them.
std::optional<StoppedResult> takeStoppedResult(InputEntry& entry);

// The whole text of the input file at path; "-" reads the stream (standard
// input) to its end. Throws Error 28 "Cannot read input file {}".
std::string readInputFile(std::string_view path);
std::string readInputFile(std::string_view path, std::istream& standardInput);

}  // namespace tulvo
