// AES-128 decryption of HLS segments (whole-segment CBC with PKCS#7
// padding). OpenSSL stays in the .cpp.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace tulvo::media {

struct Control;

// Decrypts `path` into `path` + ".clear" (through ".clear.partial") in 64 KiB
// pieces and returns the ".clear" path. A stop request ends it at the next
// piece. A wrong key or IV, or a truncated input, throws "Invalid HLS
// AES-128 padding"; the input is never changed. `digest`, when given,
// receives the SHA-256 of the clear bytes, hashed as they were written.
std::string decryptFile(const std::string& path, const std::array<uint8_t, 16>& key,
                        const std::array<uint8_t, 16>& iv, const Control& control, std::string* digest = nullptr);

}  // namespace tulvo::media
