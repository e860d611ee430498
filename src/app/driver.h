// The start-up driver: turns the command line into a running engine and the
// outcome into the process exit code.
#pragma once

#include <string>
#include <vector>

namespace tulvo {

// Arguments without the program path, UTF-8 with forward slashes.
int run(const std::vector<std::string>& args);

}  // namespace tulvo
