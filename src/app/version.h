// The version text printed for --version.
#pragma once

#include <string>

namespace tulvo {

class ProtocolList;

// Whole, printed by the caller without an added line end. The features are
// those of the registered protocols.
std::string versionText(const ProtocolList& protocols);

}  // namespace tulvo
