// Obfuscated Kad datagrams: a marker byte and a 2-byte random key part in
// the clear, then RC4 over the sync value, padding, both verify keys and the
// plain datagram. The key is made either from the receiver's node id
// (marker 0x08) or from the verify key the receiver gave us (marker 0x0A).
// Reading never throws: bytes that do not decrypt are something else.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tulvo::ed2k {

inline constexpr uint8_t kadNodeIdMarker = 0x08;
inline constexpr uint8_t kadReceiverKeyMarker = 0x0A;
// Marker bits 0-1: which key the receiver rebuilds.
inline constexpr uint8_t kadMarkerKeyMask = 0x03;
inline constexpr uint8_t kadMarkerNodeId = 0x00;
inline constexpr uint8_t kadMarkerReceiverKey = 0x02;
inline constexpr size_t kadObfuscationOverhead = 16;

struct KadDecryptedDatagram {
    std::string datagram;  // from its protocol byte
    uint32_t receiverVerifyKey = 0;
    uint32_t senderVerifyKey = 0;
};

// This node's verify key for a peer address: 0 without a secret or an
// address, else a nonzero value only this node can compute. Throws
// "Bad ED2K IPv4 address: {}" for an address that is not dotted IPv4.
uint32_t kadVerifyKey(uint32_t secret, std::string_view address);

// Fresh random key part for one datagram.
uint16_t kadRandomKeyPart();

std::string encryptKadWithNodeId(std::string_view datagram, std::string_view receiverId, uint16_t randomKeyPart,
                                 uint32_t receiverVerifyKey, uint32_t senderVerifyKey);
std::string encryptKadWithReceiverKey(std::string_view datagram, uint32_t receiverKey, uint32_t senderVerifyKey,
                                      uint16_t randomKeyPart);

// Long enough and a marker that is no protocol byte with bit 0 clear (an
// odd marker belongs to the eD2k client datagram obfuscation).
bool looksLikeObfuscatedKad(std::string_view bytes);
std::optional<KadDecryptedDatagram> decryptKadWithNodeId(std::string_view bytes, std::string_view ownId);
std::optional<KadDecryptedDatagram> decryptKadWithReceiverKey(std::string_view bytes, uint32_t ownVerifyKey);

}  // namespace tulvo::ed2k
