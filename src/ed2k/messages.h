// Encoders and decoders of the structured eD2k peer messages: their byte
// layout, limits and failures. The peer client decides when each is sent.
// Decoders throw ProtocolError for damaged data and return false or no value
// for a well-formed message that does not apply (another file, another
// version, a length that fits no form); outputs are valid only on success.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ed2k/wire.h"

namespace tulvo::ed2k {

// What a hello and an eMule info advertise; a fresh record is what we advertise.
struct PeerFeatures {
    std::string userHash;
    uint8_t clientVersion = 0x3C;
    uint8_t protocolVersion = 0x01;
    uint16_t udpPort = 0;
    uint8_t aichVersion = 1;
    uint8_t unicode = 1;
    uint8_t udpVersion = 0;
    uint8_t compressionVersion = 1;
    uint8_t secureIdentVersion = 0;
    uint8_t sourceExchangeVersion = 3;
    uint8_t extendedRequestsVersion = 2;
    uint8_t multiPacket = 1;
    uint8_t kadVersion = 8;
    uint8_t largeFiles = 1;
    uint8_t extMultiPacket = 1;
    uint8_t sourceExchange2 = 1;
    uint8_t supportsCrypt = 1;
    uint8_t requestsCrypt = 1;
    uint8_t requiresCrypt = 0;
    uint8_t directUdpCallback = 0;
};

uint32_t encodeMiscOptions1(const PeerFeatures& features);
uint32_t encodeMiscOptions2(const PeerFeatures& features);
void decodeMiscOptions1(uint32_t value, PeerFeatures& features);
void decodeMiscOptions2(uint32_t value, PeerFeatures& features);

// A byte range [first, second) of a file.
using PartRange = std::pair<int64_t, int64_t>;

struct SourceEntry {
    Endpoint source;  // IPv4 address or low client ID, and the TCP port
    Endpoint server;
    std::string userHash;  // versions 2 to 4
    uint8_t cryptOptions = 0;  // version 4
};

struct SourceList {
    uint8_t version = 0;
    std::vector<SourceEntry> entries;
};

struct MultiPacketAnswer {
    bool hasName = false;
    std::string name;
    bool hasStatus = false;
    PartStatus parts;
    bool complete = false;  // the status listed no part: the peer has the whole file
    bool hasAich = false;
    std::string aichHash;  // 20 bytes
};

struct ReaskRequest {
    std::string fileHash;
    PartStatus parts;  // empty when absent
    uint16_t completeSources = 0;
    bool hasCompleteSources = false;
};

struct ReaskAnswer {
    PartStatus parts;  // empty when absent
    uint16_t queueRank = 0;
};

inline constexpr size_t maxPartRanges = 3;
inline constexpr size_t maxHashSet = 65535;
inline constexpr size_t maxSourceEntries = 500;

// Hello (0xE3 0x01, with the size byte) and hello answer (0xE3 0x4C, without).
// An empty server host or port 0 writes six zero bytes.
std::string encodeHello(std::string_view userHash, uint32_t clientId, uint16_t tcpPort,
                        const Endpoint& server, std::string_view name, const PeerFeatures& ours,
                        bool withSizeByte);
// Offset 1 for a hello, 0 for a hello answer. Sets the user hash; the fields
// from tags only when the tag list parses.
bool decodeHelloFeatures(std::string_view payload, uint64_t offset, PeerFeatures& peer);

// eMule info answer (0xC5 0x02) and eMule info (0xC5 0x01).
std::string encodeMuleInfo(const PeerFeatures& ours);
bool decodeMuleInfo(std::string_view payload, PeerFeatures& peer);

// File status (0xE3 0x50); also the head of the extended file name request.
std::string encodeFileStatus(std::string_view fileHash, const PartStatus& parts);
bool decodeFileStatus(std::string_view payload, std::string_view expectedHash, PartStatus& parts);

// Hash set answer (0xE3 0x52).
std::string encodeHashSet(std::string_view fileHash, const std::vector<std::string>& partHashes);
bool decodeHashSet(std::string_view payload, std::string_view expectedHash, std::vector<std::string>& partHashes);

// Request parts: 0xE3 0x47 (32-bit form) or 0xC5 0xA3 (64-bit form).
std::string encodePartRequest(std::string_view fileHash, const std::vector<PartRange>& ranges, bool large);
bool decodePartRequest(std::string_view payload, bool large, std::string& fileHash, std::vector<PartRange>& ranges);

// Queue rank (0xE3 0x5C): a 32-bit rank up to 65,535 or a 16-bit one.
std::optional<uint16_t> decodeQueueRank(std::string_view payload);

// The source request for the peer (protocol 0xC5); opcode 0 when it takes none.
Packet sourceRequest(std::string_view fileHash, const PeerFeatures& peer);

// Source answers 0xC5 0x82 (version known from the peer) and 0xC5 0x84.
std::string encodeSources(std::string_view fileHash, uint8_t version, const std::vector<SourceEntry>& entries);
std::string encodeSources2(std::string_view fileHash, uint8_t version, const std::vector<SourceEntry>& entries);
bool decodeSources(std::string_view payload, std::string_view expectedHash, uint8_t version, SourceList& list);
bool decodeSources2(std::string_view payload, std::string_view expectedHash, SourceList& list);

// File name request (0xE3 0x58): the hash, then what the peer's extended
// requests version asks for.
std::string encodeFileNameRequest(std::string_view fileHash, const PartStatus& ours, const PeerFeatures& peer);

// Multipacket: 0xC5 0x92, or 0xA4 with the file size.
std::string encodeMultiPacket(std::string_view fileHash, int64_t fileSize, const PartStatus& ours,
                              const PeerFeatures& peer, bool withSize);
std::optional<MultiPacketAnswer> decodeMultiPacketAnswer(std::string_view payload, std::string_view fileHash);

// UDP reask (datagram 0xC5 0x90): without our part status for a peer of UDP
// version 3, with it from version 4.
std::string encodeReask(std::string_view fileHash, uint16_t completeSources);
std::string encodeReask(std::string_view fileHash, const PartStatus& ours, uint16_t completeSources);
std::optional<ReaskRequest> decodeReask(std::string_view payload);

// UDP reask answer (datagram 0xC5 0x91) from UDP version 4; below it the rank alone.
std::string encodeReaskAck(const PartStatus& ours, uint16_t queueRank);
std::optional<ReaskAnswer> decodeReaskAck(std::string_view payload);

}  // namespace tulvo::ed2k
