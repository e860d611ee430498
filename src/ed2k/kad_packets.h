// Kad ids, the contact value every Kad part passes around, and the payload
// codecs of the Kad messages the node builds or reads. Ids are 16-byte
// strings in wire order: four little-endian 32-bit words, the first the most
// significant. Decoders take the bytes after the opcode and return false for
// a payload of the wrong shape; only a tag list cut short inside a hello
// throws ProtocolError. Nothing here judges whether a contact is worth
// keeping: the routing table and the node do that with KadContact::isValid.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ed2k/opcodes.h"
#include "ed2k/wire.h"

namespace tulvo::ed2k {

inline constexpr size_t kadIdLength = 16;
inline constexpr size_t kadContactLength = 25;
inline constexpr size_t kadMaxInflated = 65536;
inline constexpr uint8_t kadOwnVersion = 8;
inline constexpr uint8_t kadHelloOptionsTag = 0xF2;

// Kad version-2 opcodes.
namespace kadop {
inline constexpr uint8_t bootstrapRequest = 0x01;
inline constexpr uint8_t bootstrapResponse = 0x09;
inline constexpr uint8_t helloRequest = 0x11;
inline constexpr uint8_t helloResponse = 0x19;
inline constexpr uint8_t helloAck = 0x22;
inline constexpr uint8_t request = 0x21;
inline constexpr uint8_t response = 0x29;
inline constexpr uint8_t searchKeyword = 0x33;
inline constexpr uint8_t searchSource = 0x34;
inline constexpr uint8_t searchResponse = 0x3B;
inline constexpr uint8_t publishSource = 0x44;
inline constexpr uint8_t publishResponse = 0x4B;
inline constexpr uint8_t firewallCheck = 0x53;
inline constexpr uint8_t firewallCheckResponse = 0x58;
inline constexpr uint8_t firewallAck = 0x59;
inline constexpr uint8_t ping = 0x60;
inline constexpr uint8_t pong = 0x61;
}  // namespace kadop

// --- ids and distances

// The four 32-bit words of an id, most significant first. Throws "Bad ED2K
// hash length." unless the id is 16 bytes.
std::array<uint32_t, 4> kadIdWords(std::string_view id);
// a XOR b; both must be 16 bytes.
std::string kadDistance(std::string_view a, std::string_view b);
// Distances (or ids) compared as 128-bit numbers, word by word.
bool kadDistanceLess(std::string_view a, std::string_view b);
// True when a is nearer to target than b.
bool kadCloser(std::string_view target, std::string_view a, std::string_view b);
// Reverses the bytes inside each 4-byte group: an eD2k hash (digest order)
// to a Kad id, and back.
std::string kadIdFromHash(std::string_view hash);

// --- contacts

struct KadContact {
    std::string id;  // 16 bytes, wire order
    std::string address;  // dotted IPv4
    uint16_t udpPort = 0;
    uint16_t tcpPort = 0;
    uint8_t version = 0;
    uint32_t udpKey = 0;  // the verify key the contact gave us; 0 when unknown

    // Worth keeping or asking: a full id, a real address and port, version 2
    // or later, and not UDP port 53 below version 6 (the network refuses those).
    bool isValid() const;

    friend bool operator==(const KadContact&, const KadContact&) = default;
};

bool sameKadEndpoint(const KadContact& a, const KadContact& b);
// stored's id is known and equals candidate's, or both share the endpoint.
bool sameKadContact(const KadContact& stored, const KadContact& candidate);

// 10/8, 127/8, 172.16/12 and 192.168/16; text that does not parse is not private.
bool isPrivateAddress(std::string_view address);

// Kad order: the first octet is the most significant byte of the number.
std::string kadAddressText(uint32_t address);
uint32_t kadAddressValue(std::string_view text);
std::string writeKadContact(const KadContact& contact);
KadContact readKadContact(std::string_view payload, uint64_t& cursor);

// --- messages

struct KadHello {
    std::string id;
    uint16_t tcpPort = 0;
    uint8_t version = 0;
    std::vector<Tag> tags;
    bool requestsAck = false;
    bool tcpFirewalled = false;
    bool udpFirewalled = false;
};

struct KadBootstrapResponse {
    std::string id;
    uint16_t tcpPort = 0;
    uint8_t version = 0;
    std::vector<KadContact> contacts;
};

struct KadRequest {
    uint8_t type = 0;
    std::string target;
    std::string receiverId;
};

struct KadResponse {
    std::string target;
    std::vector<KadContact> contacts;
};

struct KadPublishResponse {
    std::string target;
    uint8_t load = 0;
};

struct KadFirewallCheck {
    uint16_t tcpPort = 0;
    std::string userHash;  // as sent, not a Kad id
    uint8_t connectOptions = 0;
};

std::string encodeKadBootstrapResponse(std::string_view id, uint16_t tcpPort, uint8_t version,
                                       const std::vector<KadContact>& contacts);
bool decodeKadBootstrapResponse(std::string_view payload, KadBootstrapResponse& out);

// Hello request (0x11) and response (0x19) share the payload.
std::string encodeKadHello(std::string_view id, uint16_t tcpPort, uint8_t version, bool requestsAck,
                           bool tcpFirewalled, bool udpFirewalled);
bool decodeKadHello(std::string_view payload, KadHello& out);
std::string encodeKadHelloAck(std::string_view id);

std::string encodeKadRequest(uint8_t type, std::string_view target, std::string_view receiverId);
bool decodeKadRequest(std::string_view payload, KadRequest& out);

std::string encodeKadResponse(std::string_view target, const std::vector<KadContact>& contacts);
bool decodeKadResponse(std::string_view payload, KadResponse& out);

std::string encodeKadPublishResponse(std::string_view target, uint8_t load);
bool decodeKadPublishResponse(std::string_view payload, KadPublishResponse& out);

std::string encodeKadFirewallCheck(uint16_t tcpPort, std::string_view userHash, uint8_t connectOptions);
bool decodeKadFirewallCheck(std::string_view payload, KadFirewallCheck& out);

// The firewall check response: an IPv4 address in Kad order.
std::string encodeKadAddress(std::string_view address);
bool decodeKadAddress(std::string_view payload, std::string& address);

}  // namespace tulvo::ed2k
