// Download identifiers: nonzero 64-bit numbers, printed as 16 hex digits.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tulvo {

using Gid = uint64_t;

Gid newGid();
std::string formatGid(Gid gid);
std::optional<Gid> parseGid(std::string_view text);

}  // namespace tulvo
