// The SHA-256 of a text as 64 lower-case hexadecimal digits: track
// identities, the presentation identity and derived cache names.
#pragma once

#include <string>
#include <string_view>

namespace tulvo::media {

// Throws std::runtime_error "Cannot hash media resource identity".
std::string sha256Text(std::string_view text);

}  // namespace tulvo::media
