// The eD2k protocol obfuscation's primitives: RC4, the MD5 key derivations,
// random bytes for markers and padding, the 768-bit Diffie-Hellman step of
// the server handshake, and reading obfuscated client datagrams. The fixed
// values are those every interoperable client uses; a peer accepts nothing
// else. Kad's datagram obfuscation uses the same primitives.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tulvo::ed2k {

inline constexpr uint8_t requesterMagic = 34;  // key of the connecting side's sending direction
inline constexpr uint8_t serverMagic = 203;  // key of the accepting side's sending direction
inline constexpr uint8_t udpMagic = 91;  // client datagram keys
inline constexpr uint32_t streamSyncValue = 0x835E6FC4;
inline constexpr uint32_t datagramSyncValue = 0x395F2EC1;
inline constexpr size_t dhPrimeLength = 96;
inline constexpr size_t dhExponentLength = 16;
inline constexpr size_t streamDiscard = 1024;

struct Rc4State {
    uint8_t s[256] = {};
    uint8_t i = 0;
    uint8_t j = 0;
};

void rc4Init(Rc4State& state, const uint8_t* key, size_t keyLength);
// Output may be the input.
void rc4Crypt(Rc4State& state, size_t count, uint8_t* output, const uint8_t* input);
// A stream key: the schedule, then the first bytes of keystream thrown away.
Rc4State rc4StreamKey(std::string_view key);
// A datagram key: the schedule over the MD5 of the key material; datagrams
// use the keystream from its first byte.
Rc4State rc4DatagramKey(std::string_view material);

std::string md5(std::string_view bytes);
// Empty when the hash is not 16 bytes.
std::string keyFromHash(std::string_view hash, uint8_t magic, std::string_view random4);
// Empty when the secret is not 96 bytes.
std::string keyFromSecret(std::string_view secret, uint8_t magic);

std::string randomBytes(size_t count);
// A length byte of 0 to 15, then that many random bytes.
std::string randomPadding();
// The first byte of a plain eD2k or Kad packet.
bool isProtocolByte(uint8_t b);
// Never a protocol byte, so an accepting side can tell obfuscation from a plain frame.
uint8_t markerByte();

// The fixed 768-bit prime, big-endian.
std::string_view dhPrime();
// base^exponent mod the prime, both big-endian, as 96 bytes big-endian.
std::string dhModExp(std::string_view base, std::string_view exponent);
// A peer's public value that would make a trivial or predictable secret: 0,
// 1, p-1, or not below the prime.
bool dhPublicValueWeak(std::string_view value);

// The plain packet (from its protocol byte) of an obfuscated client datagram
// sent to us from senderAddress (wire order), or nothing when it is not one.
std::optional<std::string> deobfuscateDatagram(std::string_view datagram, std::string_view ourHash,
                                               uint32_t senderAddress);

}  // namespace tulvo::ed2k
