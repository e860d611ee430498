// The version text printed for --version.
#pragma once

#include <string>

namespace tulvo {

// Whole, printed by the caller without an added line end.
std::string versionText();

}  // namespace tulvo
