// The "name=digest" text of a checksum (the checksum option, a hash an input
// document gives) and the digest algorithms it may name, with their sizes.
// The hashing itself, with OpenSSL, is the engine's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tulvo {

enum class DigestKind : uint8_t { Md5, Sha1, Sha224, Sha256, Sha384, Sha512 };

// "md5", "sha-1", "sha-224", "sha-256", "sha-384", "sha-512", any letter case.
std::optional<DigestKind> digestKindByName(std::string_view name);
size_t digestSize(DigestKind kind);  // bytes

struct ExpectedChecksum {
    std::string algorithm;  // as written
    std::string expected;  // lower-case hex; empty when it does not decode
};

// Splits at the first "="; the digest is hex in either case, or base64.
ExpectedChecksum parseExpectedChecksum(std::string_view text);

// Why the text is no checksum a download can be checked against: an unknown
// algorithm, or a digest that is not that algorithm's size; empty when it is.
std::string expectedChecksumProblem(std::string_view text);

}  // namespace tulvo
