// Small helpers shared by the BitTorrent unit tests.
#pragma once

#include <string>

#include "core/options.h"

namespace tulvo::bt::test {

inline Options optionsOf(const OptionPairs& pairs)
{
    Options options;
    options.apply(pairs);
    return options;
}

}  // namespace tulvo::bt::test
