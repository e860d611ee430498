/*
 * Refuses a whole set of option changes when no secret is set and one of the names is in a fixed
 * list.
 */
#include "rpc/option_guard.h"

#include <array>

#include "core/error.h"

namespace tulvo::rpc {

namespace {

// Matched exactly, without leading dashes; an option missing here passes the guard, so add new
// ones and raise the size.
constexpr std::array<std::string_view, 6> programOptions = {
    "on-download-start",    "on-download-pause", "on-download-stop",
    "on-download-complete", "on-download-error", "on-bt-download-complete",
};

}  // namespace

bool namesProgram(std::string_view option)
{
    for (const auto name : programOptions)
        if (name == option)
            return true;
    return false;
}

void refuseProgramOptions(const OptionPairs& changes, bool secretSet)
{
    if (secretSet)
        return;
    for (const auto& [name, value] : changes)
        if (namesProgram(name))
            throwError(ErrorCode::Generic,
                       "--{} names a program to run; set rpc-secret to change it over RPC", name);
}

}  // namespace tulvo::rpc
