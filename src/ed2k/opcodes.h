// The eDonkey wire's vocabulary in one place: the protocol byte that opens
// every frame and datagram, and the opcodes of the peer, server and eMule
// messages that the codecs, the peer client and the server session build and
// read. Names follow the messages' public eDonkey and eMule names. Kad's own
// opcodes are kadop:: in kad_packets.h.
#pragma once

#include <cstdint>

namespace tulvo::ed2k {

// --- protocol bytes
inline constexpr uint8_t ed2kProtocol = 0xE3;       // eDonkey messages
inline constexpr uint8_t emuleProtocol = 0xC5;      // eMule extensions
inline constexpr uint8_t packedProtocol = 0xD4;     // eMule extensions, zlib payload; read as 0xC5
inline constexpr uint8_t kadProtocol = 0xE4;
inline constexpr uint8_t kadPackedProtocol = 0xE5;  // zlib payload

// Parts of files this large and larger travel with 64-bit offsets (the *64
// opcodes below).
inline constexpr uint64_t kLargeFile = uint64_t{1} << 32;

// eDonkey peer messages (protocol 0xE3).
namespace ed2kop {
inline constexpr uint8_t hello = 0x01;
inline constexpr uint8_t sendingPart = 0x46;  // 32-bit offsets
inline constexpr uint8_t requestParts = 0x47;  // 32-bit offsets
inline constexpr uint8_t noSuchFile = 0x48;
inline constexpr uint8_t helloAnswer = 0x4C;
inline constexpr uint8_t fileStatusRequest = 0x4F;
inline constexpr uint8_t fileStatus = 0x50;
inline constexpr uint8_t hashSetRequest = 0x51;
inline constexpr uint8_t hashSetAnswer = 0x52;
inline constexpr uint8_t startUploadRequest = 0x54;
inline constexpr uint8_t acceptUploadRequest = 0x55;
inline constexpr uint8_t cancelTransfer = 0x56;
inline constexpr uint8_t outOfPartRequests = 0x57;
inline constexpr uint8_t fileNameRequest = 0x58;
inline constexpr uint8_t fileNameAnswer = 0x59;
inline constexpr uint8_t queueRank = 0x5C;
}  // namespace ed2kop

// eMule extension messages (protocol 0xC5) of a peer connection, and the
// items of a multipacket beside the eDonkey ones it carries.
namespace emuleop {
inline constexpr uint8_t muleInfo = 0x01;
inline constexpr uint8_t muleInfoAnswer = 0x02;
inline constexpr uint8_t compressedPart = 0x40;  // 32-bit offset
inline constexpr uint8_t queueRanking = 0x60;
inline constexpr uint8_t sourceRequest = 0x81;
inline constexpr uint8_t sourceAnswer = 0x82;
inline constexpr uint8_t sourceRequest2 = 0x83;
inline constexpr uint8_t sourceAnswer2 = 0x84;
inline constexpr uint8_t multiPacket = 0x92;
inline constexpr uint8_t multiPacketAnswer = 0x93;
inline constexpr uint8_t aichAnswer = 0x9D;   // multipacket item
inline constexpr uint8_t aichRequest = 0x9E;  // multipacket item
inline constexpr uint8_t compressedPart64 = 0xA1;
inline constexpr uint8_t sendingPart64 = 0xA2;
inline constexpr uint8_t requestParts64 = 0xA3;
inline constexpr uint8_t multiPacketExt = 0xA4;  // with the file size
inline constexpr uint8_t firewallCheckAck = 0xA8;  // Kad TCP firewall check
}  // namespace emuleop

// Client datagrams (protocol 0xC5 over UDP): a waiting peer's reask and its
// answers. 0x92 and 0x93 mean other things here than on a connection.
namespace udpop {
inline constexpr uint8_t reask = 0x90;
inline constexpr uint8_t reaskAck = 0x91;
inline constexpr uint8_t fileNotFound = 0x92;
inline constexpr uint8_t queueFull = 0x93;
}  // namespace udpop

// Server messages (protocol 0xE3 on the server connection).
namespace serverop {
inline constexpr uint8_t login = 0x01;
inline constexpr uint8_t reject = 0x05;
inline constexpr uint8_t offerFiles = 0x15;
inline constexpr uint8_t search = 0x16;
inline constexpr uint8_t getSources = 0x19;
inline constexpr uint8_t callbackRequest = 0x1C;
inline constexpr uint8_t moreResults = 0x21;
inline constexpr uint8_t serverList = 0x32;
inline constexpr uint8_t searchResults = 0x33;
inline constexpr uint8_t serverStatus = 0x34;
inline constexpr uint8_t callbackRequested = 0x35;
inline constexpr uint8_t serverMessage = 0x38;
inline constexpr uint8_t idChange = 0x40;
inline constexpr uint8_t serverIdent = 0x41;
inline constexpr uint8_t foundSources = 0x42;
inline constexpr uint8_t foundSourcesCrypt = 0x44;
}  // namespace serverop

}  // namespace tulvo::ed2k
