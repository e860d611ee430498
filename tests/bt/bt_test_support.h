// Small helpers shared by the BitTorrent unit tests.
#pragma once

#include <string>

#include "core/error.h"
#include "core/options.h"

namespace tulvo::bt::test {

inline Options optionsOf(const OptionPairs& pairs)
{
    Options options;
    options.apply(pairs);
    return options;
}

struct Outcome {
    int code = 0;
    std::string message;
};

// The code and text of the Error the call throws; empty when it throws none.
template <typename F>
Outcome outcomeOf(F&& f)
{
    try {
        f();
    } catch (const Error& e) {
        return {e.code, e.what()};
    }
    return {};
}

}  // namespace tulvo::bt::test
