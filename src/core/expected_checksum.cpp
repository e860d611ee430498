/*
 * Splits a "name=digest" text into an algorithm name and lower-case hex, then judges whether the
 * two fit. One table supplies the names, kinds and byte sizes to both lookups and to the refusal
 * text. Parsing itself reports nothing: a digest that does not decode becomes empty, and
 * expectedChecksumProblem refuses it by its length.
 */
#include "core/expected_checksum.h"

#include <array>

#include "core/text.h"

namespace tulvo {

namespace {

struct DigestRow {
    std::string_view name;
    DigestKind kind;
    size_t size;
};

// Names stay in lower case because digestKindByName lowers its input before comparing.
constexpr std::array kDigestRows{
    DigestRow{"md5", DigestKind::Md5, 16},         DigestRow{"sha-1", DigestKind::Sha1, 20},
    DigestRow{"sha-224", DigestKind::Sha224, 28},  DigestRow{"sha-256", DigestKind::Sha256, 32},
    DigestRow{"sha-384", DigestKind::Sha384, 48},  DigestRow{"sha-512", DigestKind::Sha512, 64},
};

bool isHexText(std::string_view text)
{
    if (text.size() % 2 != 0)
        return false;
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F')))
            return false;
    return true;
}

}  // namespace

std::optional<DigestKind> digestKindByName(std::string_view name)
{
    const std::string lower = toLower(name);
    for (const auto& row : kDigestRows)
        if (row.name == lower)
            return row.kind;
    return std::nullopt;
}

size_t digestSize(DigestKind kind)
{
    for (const auto& row : kDigestRows)
        if (row.kind == kind)
            return row.size;
    return 0;
}

ExpectedChecksum parseExpectedChecksum(std::string_view text)
{
    // Later "=" signs stay in the digest, which keeps base64 padding whole. Without any "=", the
    // whole text is the algorithm and the digest is empty.
    const auto equals = text.find('=');
    ExpectedChecksum checksum;
    checksum.algorithm = std::string(text.substr(0, equals));
    std::string expected = equals == std::string_view::npos ? std::string() : std::string(text.substr(equals + 1));
    if (!isHexText(expected)) {
        auto bytes = base64Decode(expected);
        expected = bytes ? toHex(*bytes) : std::string();
    }
    checksum.expected = toLower(expected);
    return checksum;
}

std::string expectedChecksumProblem(std::string_view text)
{
    const ExpectedChecksum checksum = parseExpectedChecksum(text);
    const auto kind = digestKindByName(checksum.algorithm);
    if (!kind) {
        std::string names;
        for (const auto& row : kDigestRows)
            names += (names.empty() ? "" : ", ") + std::string(row.name);
        return "expected TYPE=DIGEST with TYPE one of " + names;
    }
    const size_t size = digestSize(*kind);
    // Each byte takes two hex digits, so a 20-byte sha-1 needs 40.
    if (checksum.expected.size() != 2 * size)
        return "expected " + std::to_string(2 * size) + " hexadecimal digits for " + toLower(checksum.algorithm);
    return {};
}

}  // namespace tulvo
