/*
 * Builds and opens RC4-encrypted Kad datagrams and derives the per-address verify keys. The two
 * public encrypt functions only choose marker and key material, then share one layout in encrypt.
 * The two decrypt functions first test length and marker, then share decrypt, which accepts a
 * result only when the sync value and the padding length fit. The cipher state is rebuilt for
 * every datagram from the key material and the two clear key bytes, so nothing carries over
 * between calls.
 */
#include "ed2k/kad_obfuscation.h"

#include "ed2k/obfuscation.h"
#include "ed2k/wire.h"

namespace tulvo::ed2k {

namespace {

constexpr size_t headerLength = 3;  // marker, random key part
constexpr size_t minimumLength = headerLength + 14;  // sync, padding length, two keys, one datagram byte

std::string encrypt(uint8_t marker, std::string_view keyMaterial, std::string_view datagram, uint16_t randomKeyPart,
                    uint32_t receiverVerifyKey, uint32_t senderVerifyKey)
{
    const std::string keyPart = encodeU16(randomKeyPart);
    Rc4State state = rc4DatagramKey(std::string(keyMaterial) + keyPart);
    std::string out(1, static_cast<char>(marker));
    out += keyPart;
    out += encodeU32(datagramSyncValue);
    out += '\0';  // no padding
    out += encodeU32(receiverVerifyKey);
    out += encodeU32(senderVerifyKey);
    out += datagram;
    // The pointer is taken after the last append, because growing the string may move its buffer.
    // The first three bytes stay clear: the receiver needs them to pick and rebuild the key.
    auto* plain = reinterpret_cast<uint8_t*>(out.data()) + headerLength;
    rc4Crypt(state, out.size() - headerLength, plain, plain);
    return out;
}

std::optional<KadDecryptedDatagram> decrypt(std::string_view bytes, std::string_view keyMaterial)
{
    Rc4State state = rc4DatagramKey(std::string(keyMaterial) + std::string(bytes.substr(1, 2)));
    std::string plain(bytes.substr(headerLength));
    auto* p = reinterpret_cast<uint8_t*>(plain.data());
    rc4Crypt(state, plain.size(), p, p);
    // A wrong key yields noise here, and the sync comparison is what turns that into nullopt.
    if (plain.size() < 14 || loadU32(plain) != datagramSyncValue)
        return std::nullopt;
    const size_t padding = p[4];
    // The datagram starts at 13 + padding and must hold at least one byte: with 20 decrypted
    // bytes, padding 6 passes and 7 is refused.
    if (padding + 13 >= plain.size())
        return std::nullopt;
    KadDecryptedDatagram out;
    out.receiverVerifyKey = loadU32(std::string_view(plain).substr(5 + padding, 4));
    out.senderVerifyKey = loadU32(std::string_view(plain).substr(9 + padding, 4));
    out.datagram = plain.substr(13 + padding);
    return out;
}

uint8_t keyBits(std::string_view bytes)
{
    return static_cast<uint8_t>(bytes[0]) & kadMarkerKeyMask;
}

}  // namespace

uint32_t kadVerifyKey(uint32_t secret, std::string_view address)
{
    if (secret == 0 || address.empty())
        return 0;
    const std::string digest = md5(encodeU32(parseIpv4(address)) + encodeU32(secret));
    const std::string_view d(digest);
    // XOR folds the four digest words into one. In the return below, 0 and 0xFFFFFFFF both become
    // 1, and 0xFFFFFFFE becomes 0xFFFFFFFF.
    const uint32_t folded = loadU32(d.substr(0, 4)) ^ loadU32(d.substr(4, 4)) ^ loadU32(d.substr(8, 4)) ^
                            loadU32(d.substr(12, 4));
    // 0 means "no key" on the wire; fold the 2^32 values onto 1 .. 2^32-1.
    return folded % 0xFFFFFFFFu + 1;
}

uint16_t kadRandomKeyPart()
{
    return loadU16(randomBytes(2));
}

std::string encryptKadWithNodeId(std::string_view datagram, std::string_view receiverId, uint16_t randomKeyPart,
                                 uint32_t receiverVerifyKey, uint32_t senderVerifyKey)
{
    checkHash(receiverId);
    return encrypt(kadNodeIdMarker, receiverId, datagram, randomKeyPart, receiverVerifyKey, senderVerifyKey);
}

std::string encryptKadWithReceiverKey(std::string_view datagram, uint32_t receiverKey, uint32_t senderVerifyKey,
                                      uint16_t randomKeyPart)
{
    // receiverKey is used twice, as key material and as the receiver verify key inside the
    // encrypted part.
    return encrypt(kadReceiverKeyMarker, encodeU32(receiverKey), datagram, randomKeyPart, receiverKey,
                   senderVerifyKey);
}

bool looksLikeObfuscatedKad(std::string_view bytes)
{
    if (bytes.size() < minimumLength)
        return false;
    const auto marker = static_cast<uint8_t>(bytes[0]);
    return !isProtocolByte(marker) && (marker & 1) == 0;
}

std::optional<KadDecryptedDatagram> decryptKadWithNodeId(std::string_view bytes, std::string_view ownId)
{
    // The length test comes first so that keyBits has a byte to read. An own id of the wrong
    // length gives nullopt instead of the exception checkHash would throw.
    if (!looksLikeObfuscatedKad(bytes) || ownId.size() != hashLength || keyBits(bytes) != kadMarkerNodeId)
        return std::nullopt;
    return decrypt(bytes, ownId);
}

std::optional<KadDecryptedDatagram> decryptKadWithReceiverKey(std::string_view bytes, uint32_t ownVerifyKey)
{
    if (!looksLikeObfuscatedKad(bytes) || keyBits(bytes) != kadMarkerReceiverKey)
        return std::nullopt;
    return decrypt(bytes, encodeU32(ownVerifyKey));
}

}  // namespace tulvo::ed2k
