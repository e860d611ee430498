// MD4 over 64-byte blocks with the standard padding: 0x80, zeros, and the
// 64-bit little-endian bit length.
#include "ed2k/md4.h"

#include <algorithm>
#include <cstring>

namespace tulvo::ed2k {

namespace {

using State = std::array<uint32_t, 4>;

constexpr uint32_t rotl(uint32_t x, int s) { return (x << s) | (x >> (32 - s)); }
constexpr uint32_t f(uint32_t x, uint32_t y, uint32_t z) { return (x & y) | (~x & z); }
constexpr uint32_t g(uint32_t x, uint32_t y, uint32_t z) { return (x & y) | (x & z) | (y & z); }
constexpr uint32_t h(uint32_t x, uint32_t y, uint32_t z) { return x ^ y ^ z; }

void compress(State& state, const unsigned char* block)
{
    uint32_t x[16];
    for (int i = 0; i < 16; ++i)
        x[i] = uint32_t{block[4 * i]} | uint32_t{block[4 * i + 1]} << 8 | uint32_t{block[4 * i + 2]} << 16 |
               uint32_t{block[4 * i + 3]} << 24;
    uint32_t a = state[0], b = state[1], c = state[2], d = state[3];

    // Round 1: words in order, shifts 3 7 11 19.
    static constexpr int s1[4] = {3, 7, 11, 19};
    for (int i = 0; i < 16; ++i) {
        const uint32_t t = rotl(a + f(b, c, d) + x[i], s1[i % 4]);
        a = d, d = c, c = b, b = t;
    }
    // Round 2: words by column, shifts 3 5 9 13.
    static constexpr int s2[4] = {3, 5, 9, 13};
    for (int i = 0; i < 16; ++i) {
        const int k = (i % 4) * 4 + i / 4;
        const uint32_t t = rotl(a + g(b, c, d) + x[k] + 0x5A827999u, s2[i % 4]);
        a = d, d = c, c = b, b = t;
    }
    // Round 3: words in bit-reversed order, shifts 3 9 11 15.
    static constexpr int order3[16] = {0, 8, 4, 12, 2, 10, 6, 14, 1, 9, 5, 13, 3, 11, 7, 15};
    static constexpr int s3[4] = {3, 9, 11, 15};
    for (int i = 0; i < 16; ++i) {
        const uint32_t t = rotl(a + h(b, c, d) + x[order3[i]] + 0x6ED9EBA1u, s3[i % 4]);
        a = d, d = c, c = b, b = t;
    }
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
}

}  // namespace

void Md4::update(std::string_view data)
{
    const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
    size_t size = data.size();
    size_t held = length_ % 64;
    length_ += size;
    if (held > 0) {
        const size_t take = std::min(size, 64 - held);
        std::memcpy(buffer_ + held, bytes, take);
        bytes += take;
        size -= take;
        if (held + take < 64)
            return;
        compress(state_, buffer_);
    }
    for (; size >= 64; bytes += 64, size -= 64)
        compress(state_, bytes);
    std::memcpy(buffer_, bytes, size);
}

std::string Md4::digest()
{
    // The tail, 0x80, zeros up to 56 mod 64, then the length in bits.
    unsigned char tail[128] = {};
    const size_t rest = length_ % 64;
    std::memcpy(tail, buffer_, rest);
    tail[rest] = 0x80;
    const size_t tailSize = rest < 56 ? 64 : 128;
    const uint64_t bits = length_ * 8;
    for (int i = 0; i < 8; ++i)
        tail[tailSize - 8 + i] = static_cast<unsigned char>(bits >> (8 * i));
    compress(state_, tail);
    if (tailSize == 128)
        compress(state_, tail + 64);

    std::string digest(16, '\0');
    for (int i = 0; i < 16; ++i)
        digest[i] = static_cast<char>(state_[i / 4] >> (8 * (i % 4)));
    return digest;
}

std::string md4(std::string_view data)
{
    Md4 hash;
    hash.update(data);
    return hash.digest();
}

}  // namespace tulvo::ed2k
