// The ProtocolError text a call throws, for tables of refusals.
#pragma once

#include <functional>
#include <string>

#include "ed2k/wire.h"

namespace tulvo::ed2k {

// "" when the call did not throw.
inline std::string errorOf(const std::function<void()>& call)
{
    try {
        call();
    } catch (const ProtocolError& error) {
        return error.what();
    }
    return "";
}

}  // namespace tulvo::ed2k
