// The Error a call throws, as code and text, for tables of refusals.
#pragma once

#include <string>

#include "core/error.h"

namespace tulvo::test {

struct Failure {
    ErrorCode code = ErrorCode::None;  // None: nothing was thrown
    std::string message;
};

template <typename F>
Failure failureOf(F&& f)
{
    try {
        f();
    } catch (const Error& e) {
        return {e.code, e.what()};
    }
    return {};
}

}  // namespace tulvo::test
