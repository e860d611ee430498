// Readers that turn outside text into option pairs: the program's arguments
// and the configuration file. Names and values are checked later, when the
// pairs are applied to an option set.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/options.h"

namespace tulvo {

struct ParsedArgs {
    OptionPairs options;  // keyed by long name, in command-line order
    std::vector<std::string> uris;
};

// Throws Error 28 for a malformed command line (unknown letter, missing value).
ParsedArgs parseCommandLine(const std::vector<std::string>& args);

// The value of the last pair with exactly this name.
std::optional<std::string> lastOptionValue(const ParsedArgs& args, std::string_view name);

// "name=value" lines, bare boolean names and "#" comments; the path only
// names the file in error messages. Throws Error 28.
OptionPairs parseConfig(std::string_view text, std::string_view path);

// The global option set of a run: the configuration file (unless no-conf),
// then the command line over it, and an empty dir replaced by the current
// directory. Throws Error 28 for bad options or an unreadable conf-path.
std::shared_ptr<Options> buildGlobalOptions(const ParsedArgs& args);

}  // namespace tulvo
