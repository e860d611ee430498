// The Kad messages that carry tagged entries: keyword and source searches,
// their answer and the source publish request, and the turning of a source
// entry's tags into an address a download can connect to. Free functions
// over payloads (the bytes after the opcode); encoders throw ProtocolError,
// whole-payload decoders return false and never throw.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ed2k/wire.h"

namespace tulvo::ed2k {

// One entry of a Kad search answer or publish: an id (a keyword result's file
// hash or a source's user hash, both in Kad's byte order) and its tags.
struct KadSearchEntry {
    std::string id;  // 16 bytes
    std::vector<Tag> tags;
};

// Decoded 0x34.
struct KadSourceSearch {
    std::string target;
    uint16_t start = 0;
    uint64_t fileSize = 0;
};

// Decoded 0x3B.
struct KadSearchResults {
    std::string senderId;
    std::string target;
    std::vector<KadSearchEntry> entries;
};

// Decoded 0x44.
struct KadSourcePublish {
    std::string target;
    KadSearchEntry entry;
};

// A source read from a source entry's tags.
struct KadSource {
    Endpoint endpoint;  // user hash: the entry id turned back into hash order
    uint16_t udpPort = 0;
    uint8_t sourceType = 0;
    uint32_t serverAddress = 0;  // wire order, 0 when not given
    uint16_t serverPort = 0;
    std::string buddyHash;  // 16 bytes or empty
};

// Source-entry tag ids.
namespace kadtag {
inline constexpr uint8_t sourceType = 0xFF;
inline constexpr uint8_t sourceAddress = 0xFE;
inline constexpr uint8_t sourceTcpPort = 0xFD;
inline constexpr uint8_t sourceUdpPort = 0xFC;
inline constexpr uint8_t serverAddress = 0xFB;
inline constexpr uint8_t serverPort = 0xFA;
inline constexpr uint8_t buddyHash = 0xF8;
inline constexpr uint8_t encryption = 0xF3;
inline constexpr uint8_t fileSize = 0x02;  // the eD2k file-size tag; 0xD3 is a media length
}  // namespace kadtag

inline constexpr size_t maxKadSearchTags = 255;
inline constexpr size_t maxKadSearchResults = 65535;

// Reads the 16-byte id, the tag-count byte and that many tags; throws
// ProtocolError ("Truncated ED2K data.", "Bad Kad search tags.").
KadSearchEntry readKadSearchEntry(std::string_view payload, uint64_t& cursor);
// Every tag as [type][u16 name length][name] (a one-byte id as a name of
// length 1), integers as u32 (0x03) below 2^32, else u64 (0x0B), strings as
// 0x02 with a u16 length; any other kind throws "Unsupported Kad search tag.".
std::string writeKadSearchEntry(const KadSearchEntry& entry);

std::string encodeKadKeywordSearch(std::string_view target, uint16_t start);
std::string encodeKadSourceSearch(std::string_view target, uint16_t start, uint64_t fileSize);
bool decodeKadSourceSearch(std::string_view payload, KadSourceSearch& out);
std::string encodeKadSearchResults(std::string_view senderId, std::string_view target,
                                   const std::vector<KadSearchEntry>& entries);
bool decodeKadSearchResults(std::string_view payload, KadSearchResults& out);
// Tags in the order peers expect: type (1, or 4 from 4 GiB on), address when
// given, TCP port, UDP port and encryption options when not 0, size when not 0.
std::string encodeKadSourcePublish(std::string_view target, std::string_view address, uint16_t tcpPort,
                                   std::string_view sourceId, uint64_t fileSize, uint16_t udpPort,
                                   uint16_t cryptOptions);
bool decodeKadSourcePublish(std::string_view payload, KadSourcePublish& out);

// Nothing for an entry without an address, without a non-zero TCP port, or
// of source type 2 or above 6.
std::optional<KadSource> parseKadSource(const KadSearchEntry& entry);
std::vector<KadSource> parseKadSources(const KadSearchResults& results);
// The endpoint of an accepted source of type 0, 1 or 4 (reachable directly);
// two entries with equal endpoints name the same source.
std::optional<Endpoint> directSourceEndpoint(const KadSearchEntry& entry);

}  // namespace tulvo::ed2k
