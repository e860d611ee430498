// Option changes that arrive over RPC and would let the caller choose a
// program for the engine to run. A browser page or any local user can reach
// the RPC port, so these are taken only from a caller that proved it holds
// rpc-secret.
#pragma once

#include <string_view>

#include "core/options.h"

namespace tulvo::rpc {

// The options that name a program run on download events.
bool namesProgram(std::string_view option);

// Throws Error 1 naming the first such option when the secret is empty;
// callers check before applying anything, so a refused change applies nothing.
void refuseProgramOptions(const OptionPairs& changes, bool secretSet);

}  // namespace tulvo::rpc
