#include "ed2k/obfuscation.h"

#include <memory>
#include <stdexcept>

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "ed2k/opcodes.h"
#include "ed2k/wire.h"

namespace tulvo::ed2k {

namespace {

constexpr uint8_t kPrime[dhPrimeLength] = {
    0xF2, 0xBF, 0x52, 0xC5, 0x5F, 0x58, 0x7A, 0xDD, 0x53, 0x71, 0xA9, 0x36, 0xE8, 0x86, 0xEB, 0x3C,
    0x62, 0x17, 0xA3, 0x3E, 0xC3, 0x4C, 0xB4, 0x0D, 0xC7, 0x3A, 0x41, 0xA6, 0x43, 0xAF, 0xFC, 0xE7,
    0x21, 0xFC, 0x28, 0x63, 0x66, 0x53, 0x5B, 0xDB, 0xCE, 0x25, 0x9F, 0x22, 0x86, 0xDA, 0x4A, 0x91,
    0xB2, 0x07, 0xCB, 0xAA, 0x52, 0x55, 0xD4, 0xF6, 0x1C, 0xCE, 0xAE, 0xD4, 0x5A, 0xD5, 0xE0, 0x74,
    0x7D, 0xF7, 0x78, 0x18, 0x28, 0x10, 0x5F, 0x34, 0x0F, 0x76, 0x23, 0x87, 0xF8, 0x8B, 0x28, 0x91,
    0x42, 0xFB, 0x42, 0x68, 0x8F, 0x05, 0x15, 0x0F, 0x54, 0x8B, 0x5F, 0x43, 0x6A, 0xF7, 0x0D, 0xF3,
};

struct BnFree {
    void operator()(BIGNUM* n) const { BN_free(n); }
};
struct BnCtxFree {
    void operator()(BN_CTX* c) const { BN_CTX_free(c); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

// Reads the bytes as an unsigned big-endian number; the null argument makes OpenSSL allocate it,
// and Bn then owns it.
Bn toBn(std::string_view bytes)
{
    Bn n(BN_bin2bn(reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()), nullptr));
    if (!n)
        throw std::bad_alloc();
    return n;
}

}  // namespace

bool isProtocolByte(uint8_t b)
{
    return b == emuleProtocol || b == packedProtocol || b == ed2kProtocol || b == kadProtocol || b == kadPackedProtocol;
}

// keyLength must not be 0, as it is a modulus. A short key repeats: with 16 bytes, step 16 uses
// key[0] again.
void rc4Init(Rc4State& state, const uint8_t* key, size_t keyLength)
{
    for (int n = 0; n < 256; ++n)
        state.s[n] = static_cast<uint8_t>(n);
    uint8_t j = 0;
    for (int n = 0; n < 256; ++n) {
        j = static_cast<uint8_t>(j + state.s[n] + key[n % keyLength]);
        std::swap(state.s[n], state.s[j]);
    }
    state.i = 0;
    state.j = 0;
}

// XOR undoes itself, so one call both encrypts and decrypts. The position is saved at the end, so
// crypting 5 bytes and then the rest equals one pass.
void rc4Crypt(Rc4State& state, size_t count, uint8_t* output, const uint8_t* input)
{
    uint8_t i = state.i;
    uint8_t j = state.j;
    for (size_t n = 0; n < count; ++n) {
        i = static_cast<uint8_t>(i + 1);
        j = static_cast<uint8_t>(j + state.s[i]);
        std::swap(state.s[i], state.s[j]);
        // The index wraps at 256: 200 + 100 picks s[44].
        output[n] = input[n] ^ state.s[static_cast<uint8_t>(state.s[i] + state.s[j])];
    }
    state.i = i;
    state.j = j;
}

Rc4State rc4StreamKey(std::string_view key)
{
    if (key.empty())
        throw std::invalid_argument("empty RC4 key");
    Rc4State state;
    rc4Init(state, reinterpret_cast<const uint8_t*>(key.data()), key.size());
    // Only the advance of the state matters here; the output is dropped.
    uint8_t scratch[streamDiscard] = {};
    rc4Crypt(state, sizeof scratch, scratch, scratch);
    return state;
}

Rc4State rc4DatagramKey(std::string_view material)
{
    // Peers discard no keystream on datagrams.
    const std::string key = md5(material);
    Rc4State state;
    rc4Init(state, reinterpret_cast<const uint8_t*>(key.data()), key.size());
    return state;
}

std::string md5(std::string_view bytes)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_md5(), nullptr) != 1 || length != 16)
        throw std::runtime_error("MD5 is not available");
    return std::string(reinterpret_cast<const char*>(digest), length);
}

// The digest covers 16 + 1 + 4 = 21 bytes. The magic byte gives each direction its own key from
// the same hash and random bytes.
std::string keyFromHash(std::string_view hash, uint8_t magic, std::string_view random4)
{
    if (hash.size() != 16 || random4.size() != 4)
        return {};
    std::string material(hash);
    material += static_cast<char>(magic);
    material += random4;
    return md5(material);
}

std::string keyFromSecret(std::string_view secret, uint8_t magic)
{
    if (secret.size() != dhPrimeLength)
        return {};
    std::string material(secret);
    material += static_cast<char>(magic);
    return md5(material);
}

std::string randomBytes(size_t count)
{
    std::string out(count, '\0');
    if (count != 0 && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(count)) != 1)
        throw std::runtime_error("no random bytes available");
    return out;
}

std::string randomPadding()
{
    // The low four bits give the length: 0x3A means 10, so 11 bytes are returned.
    const size_t length = static_cast<uint8_t>(randomBytes(1)[0]) & 0x0F;
    return std::string(1, static_cast<char>(length)) + randomBytes(length);
}

uint8_t markerByte()
{
    for (;;) {
        auto b = static_cast<uint8_t>(randomBytes(1)[0]);
        if (!isProtocolByte(b))
            return b;
    }
}

std::string_view dhPrime()
{
    return {reinterpret_cast<const char*>(kPrime), sizeof kPrime};
}

std::string dhModExp(std::string_view base, std::string_view exponent)
{
    Bn b = toBn(base), e = toBn(exponent), p = toBn(dhPrime()), r(BN_new());
    std::unique_ptr<BN_CTX, BnCtxFree> ctx(BN_CTX_new());
    if (!r || !ctx || BN_mod_exp(r.get(), b.get(), e.get(), p.get(), ctx.get()) != 1)
        throw std::runtime_error("big-number arithmetic failed");
    std::string out(dhPrimeLength, '\0');
    // Padded on the left to 96 bytes: a shorter result would fail the length check in
    // keyFromSecret, and dropping zeros would change the digest.
    if (BN_bn2binpad(r.get(), reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(out.size())) < 0)
        throw std::runtime_error("big-number arithmetic failed");
    return out;
}

bool dhPublicValueWeak(std::string_view value)
{
    Bn v = toBn(value), p = toBn(dhPrime()), pMinusOne(BN_dup(p.get()));
    if (!pMinusOne || BN_sub_word(pMinusOne.get(), 1) != 1)
        throw std::bad_alloc();
    // The last comparison covers p-1, the prime itself and everything above.
    return BN_is_zero(v.get()) || BN_is_one(v.get()) || BN_cmp(v.get(), pMinusOne.get()) >= 0;
}

// The layout is a marker byte, two key bytes in the clear, then encrypted: four sync bytes, a
// padding length, the padding and the packet. That is 8 bytes before any padding, so a datagram of
// 8 or fewer holds no packet.
std::optional<std::string> deobfuscateDatagram(std::string_view datagram, std::string_view ourHash,
                                               uint32_t senderAddress)
{
    if (datagram.size() <= 8 || ourHash.size() != 16 || senderAddress == 0)
        return std::nullopt;
    // A plain packet is left to the caller. 0xE3 is not among these bytes, so a datagram starting
    // with it is still tried.
    const auto first = static_cast<uint8_t>(datagram[0]);
    if (first == emuleProtocol || first == packedProtocol || first == kadProtocol || first == kadPackedProtocol)
        return std::nullopt;
    std::string material(ourHash);
    material += encodeU32(senderAddress);  // wire order is dotted order
    material += static_cast<char>(udpMagic);
    material += datagram.substr(1, 2);
    Rc4State state = rc4DatagramKey(material);
    std::string plain(datagram.substr(3));
    auto* bytes = reinterpret_cast<uint8_t*>(plain.data());
    // Decrypts just the sync value and the padding length, so a datagram that does not match is
    // dropped before the rest is worked on.
    rc4Crypt(state, 5, bytes, bytes);
    if (loadU32(std::string_view(plain).substr(0, 4)) != datagramSyncValue)
        return std::nullopt;
    const size_t padding = bytes[4] & 0x0F;
    // At least one packet byte must remain: in a 20-byte datagram, padding of 11 leaves one and 12
    // is refused.
    if (padding + 8 >= datagram.size())
        return std::nullopt;
    // Carries on from the same state. The padding is decrypted too, because it uses up keystream
    // ahead of the packet.
    rc4Crypt(state, plain.size() - 5, bytes + 5, bytes + 5);
    return plain.substr(5 + padding);
}

}  // namespace tulvo::ed2k
