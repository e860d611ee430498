// MD4 over 64-byte blocks with the standard padding: 0x80, zeros, and the
// 64-bit little-endian bit length.
#include "ed2k/md4.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace tulvo::ed2k {

namespace {

using State = std::array<uint32_t, 4>;

constexpr uint32_t rotl(uint32_t x, int s) { return (x << s) | (x >> (32 - s)); }
constexpr uint32_t f(uint32_t x, uint32_t y, uint32_t z) { return z ^ (x & (y ^ z)); }
constexpr uint32_t h(uint32_t x, uint32_t y, uint32_t z) { return x ^ (y ^ z); }

using Mix = uint32_t (*)(uint32_t, uint32_t, uint32_t);

// Each step waits on the register the step before wrote (a mix's x): the
// mixes join it as late as they can, and a step adds its word and constant
// aside, so the chain from step to step is as short as it can be.
//
// Four steps of a round, each register in turn, with the round's four
// shifts as constants: the 48 steps are straight code, not a loop over
// tables of shifts and word orders with rotations by a variable.
template <Mix mix, int s0, int s1, int s2, int s3>
inline void quad(State& r, uint32_t k, uint32_t w0, uint32_t w1, uint32_t w2, uint32_t w3)
{
    auto& [a, b, c, d] = r;
    a = rotl(mix(b, c, d) + (a + w0 + k), s0);
    d = rotl(mix(a, b, c) + (d + w1 + k), s1);
    c = rotl(mix(d, a, b) + (c + w2 + k), s2);
    b = rotl(mix(c, d, a) + (b + w3 + k), s3);
}

// Round 2's majority of x, y and z is (y & z) plus (x & (y ^ z)), which never
// share a bit: the first joins the sum before x is known, so a step waits on
// x for an and, an add and a rotation, one operation less than the mix.
inline uint32_t majorityStep(uint32_t a, uint32_t x, uint32_t y, uint32_t z, uint32_t w, int s)
{
    uint32_t early = a + w + 0x5A827999u + (y & z);
    // Kept whole: folded into one sum, x's term would be added first.
    asm("" : "+r"(early));
    return rotl(early + (x & (y ^ z)), s);
}

inline void majorityQuad(State& r, uint32_t w0, uint32_t w1, uint32_t w2, uint32_t w3)
{
    auto& [a, b, c, d] = r;
    a = majorityStep(a, b, c, d, w0, 3);
    d = majorityStep(d, a, b, c, w1, 5);
    c = majorityStep(c, d, a, b, w2, 9);
    b = majorityStep(b, c, d, a, w3, 13);
}

void loadWords(uint32_t (&x)[16], const unsigned char* block)
{
    if constexpr (std::endian::native == std::endian::little) {
        std::memcpy(x, block, 64);
        return;
    }
    for (int i = 0; i < 16; ++i)
        x[i] = uint32_t{block[4 * i]} | uint32_t{block[4 * i + 1]} << 8 | uint32_t{block[4 * i + 2]} << 16 |
               uint32_t{block[4 * i + 3]} << 24;
}

void compress(State& state, const unsigned char* block)
{
    uint32_t x[16];
    loadWords(x, block);
    State r = state;
    // Round 1: words in order.
    quad<f, 3, 7, 11, 19>(r, 0, x[0], x[1], x[2], x[3]);
    quad<f, 3, 7, 11, 19>(r, 0, x[4], x[5], x[6], x[7]);
    quad<f, 3, 7, 11, 19>(r, 0, x[8], x[9], x[10], x[11]);
    quad<f, 3, 7, 11, 19>(r, 0, x[12], x[13], x[14], x[15]);
    // Round 2: words by column.
    majorityQuad(r, x[0], x[4], x[8], x[12]);
    majorityQuad(r, x[1], x[5], x[9], x[13]);
    majorityQuad(r, x[2], x[6], x[10], x[14]);
    majorityQuad(r, x[3], x[7], x[11], x[15]);
    // Round 3: words in bit-reversed order.
    constexpr uint32_t k3 = 0x6ED9EBA1u;
    quad<h, 3, 9, 11, 15>(r, k3, x[0], x[8], x[4], x[12]);
    quad<h, 3, 9, 11, 15>(r, k3, x[2], x[10], x[6], x[14]);
    quad<h, 3, 9, 11, 15>(r, k3, x[1], x[9], x[5], x[13]);
    quad<h, 3, 9, 11, 15>(r, k3, x[3], x[11], x[7], x[15]);
    for (int i = 0; i < 4; ++i)
        state[i] += r[i];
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
