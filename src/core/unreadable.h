// Why a local file named by the user cannot be read, for the message that
// refuses it: the user can act on "no such file or directory" or "it is a
// directory", not on a bare "Cannot read".
#pragma once

#include <string>

namespace tulvo {

// The reason, lower-case, as it reads after "Cannot read PATH: ". Looks at
// the path now, so call it right after the read failed.
std::string unreadableReason(const std::string& path);

}  // namespace tulvo
