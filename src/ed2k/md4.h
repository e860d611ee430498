// MD4 (RFC 1320), the digest of eD2k part and file hashes. Written here:
// OpenSSL 3 keeps MD4 in its legacy provider, which we do not load.
#pragma once

#include <string>
#include <string_view>

namespace tulvo::ed2k {

// The 16-byte digest of the bytes.
std::string md4(std::string_view data);

}  // namespace tulvo::ed2k
