// MD4 (RFC 1320), the digest of eD2k part and file hashes. Written here:
// OpenSSL 3 keeps MD4 in its legacy provider, which we do not load.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace tulvo::ed2k {

// The digest of bytes given in pieces, so that a part is hashed without
// holding it whole.
class Md4 {
public:
    void update(std::string_view data);
    // The 16-byte digest of everything given; the object is spent.
    std::string digest();

private:
    std::array<uint32_t, 4> state_ = {0x67452301u, 0xEFCDAB89u, 0x98BADCFEu, 0x10325476u};
    unsigned char buffer_[64] = {};
    uint64_t length_ = 0;
};

// The 16-byte digest of the bytes.
std::string md4(std::string_view data);

}  // namespace tulvo::ed2k
