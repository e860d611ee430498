#include "core/driver.h"

#include "core/error.h"

namespace tulvo {

int run(const std::vector<std::string>& args)
{
    // The option parser and the engine are wired in step by step; until then
    // every argument is refused the way the parser will refuse it.
    for (const auto& arg : args) {
        if (arg.starts_with("--"))
            throwError(ErrorCode::BadInput, "Unknown option --{}", arg.substr(2));
        throwError(ErrorCode::BadInput, "Unsupported URI: {}", arg);
    }
    return 1;
}

}  // namespace tulvo
