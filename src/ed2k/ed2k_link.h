// ED2K links ("ed2k://|file|name|size|hash|...|/" and the server, list and
// search forms) and the text form of an endpoint. Failures are ProtocolError
// with a message for people; nothing partial is returned.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ed2k/wire.h"

namespace tulvo::ed2k {

struct Ed2kLink {
    enum class Type { File = 0, Server = 1, ServerList = 2, NodesList = 3, Search = 4 };

    Type type = Type::File;
    // File: the decoded file name, bytes as the link gave them (control bytes
    // included; print it through escapeControlBytes). Search: the keyword.
    std::string name;
    uint64_t size = 0;
    std::string fileHash;  // 16 raw bytes
    std::vector<std::string> partHashes;  // "p=", in link order
    std::string aichHash;  // "h=": 20 raw bytes, or empty
    std::vector<Endpoint> sources;  // "sources,", in link order
    std::string serverHost;
    uint16_t serverPort = 0;
    std::string url;  // serverlist and nodeslist
};

// The largest file an ED2K link may name: one byte less than 256 GiB.
inline constexpr uint64_t maxEd2kFileSize = (uint64_t{1} << 38) - 1;

// Begins with "ed2k://" in any letter case.
bool isEd2kLink(std::string_view text);
Ed2kLink parseEd2kLink(std::string_view text);
// File links only; the result parses back to the same link.
std::string formatEd2kLink(const Ed2kLink& link);
// host ":" port, split at the last colon; the host is percent-decoded.
Endpoint parseEndpoint(std::string_view text);

// An AICH hash (20 bytes) in RFC 4648 base32: 32 upper-case characters.
std::string formatAichHash(std::string_view hash);
// Either letter case, no padding; throws "Bad ED2K AICH hash." unless the
// text decodes to 20 bytes.
std::string parseAichHash(std::string_view text);

}  // namespace tulvo::ed2k
