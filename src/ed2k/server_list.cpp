// The server.met reader and the text server list.
#include "ed2k/server_list.h"

#include <optional>

#include "core/text.h"
#include "ed2k/ed2k_link.h"

namespace tulvo::ed2k {

namespace {

enum class Field {
    Name,
    Description,
    DynIp,
    Users,
    Files,
    MaxUsers,
    SoftFiles,
    HardFiles,
    UdpFlags,
    LowIdUsers,
    UdpKey,
    TcpObfuscationPort,
    UdpObfuscationPort,
};

struct MetTag {
    std::optional<uint8_t> id;  // "users" and "files" are known by name only
    const char* name;
    bool text;
    Field field;
};

constexpr MetTag metTags[] = {
    {0x01, "name", true, Field::Name},
    {0x0B, "description", true, Field::Description},
    {0x85, "dynip", true, Field::DynIp},
    {std::nullopt, "users", false, Field::Users},
    {std::nullopt, "files", false, Field::Files},
    {0x87, "maxusers", false, Field::MaxUsers},
    {0x88, "softfiles", false, Field::SoftFiles},
    {0x89, "hardfiles", false, Field::HardFiles},
    {0x92, "udpflags", false, Field::UdpFlags},
    {0x94, "lowusers", false, Field::LowIdUsers},
    {0x95, "udpkey", false, Field::UdpKey},
    {0x97, "tcpportobfuscation", false, Field::TcpObfuscationPort},
    {0x98, "udpportobfuscation", false, Field::UdpObfuscationPort},
};

const MetTag* findMetTag(const Tag& tag)
{
    for (const MetTag& row : metTags) {
        const bool byId = row.id && tag.name.empty() && tag.nameId == *row.id;
        const bool byOneByteName = row.id && tag.name.size() == 1 && tag.nameId == *row.id;
        if (byId || byOneByteName || tag.name == row.name)
            return &row;
    }
    return nullptr;
}

void applyTag(ServerEntry& entry, const Tag& tag)
{
    const MetTag* row = findMetTag(tag);
    if (!row)
        return;
    if (row->text) {
        if (tag.kind != Tag::Kind::String)
            return;
        switch (row->field) {
        case Field::Name: entry.name = tag.text; break;
        case Field::Description: entry.description = tag.text; break;
        case Field::DynIp:
            // Only a server without a fixed address goes by its name.
            if (entry.host == "0.0.0.0")
                entry.host = tag.text;
            break;
        default: break;
        }
        return;
    }
    if (tag.kind != Tag::Kind::Integer)
        return;
    const uint64_t value = tag.integer;
    if (row->field == Field::TcpObfuscationPort || row->field == Field::UdpObfuscationPort) {
        if (value > 65535)
            return;
        (row->field == Field::TcpObfuscationPort ? entry.tcpObfuscationPort : entry.udpObfuscationPort) =
            static_cast<uint16_t>(value);
        return;
    }
    if (value >= (uint64_t{1} << 32))
        return;
    const auto v = static_cast<uint32_t>(value);
    switch (row->field) {
    case Field::Users: entry.users = v; break;
    case Field::Files: entry.files = v; break;
    case Field::MaxUsers: entry.maxUsers = v; break;
    case Field::SoftFiles: entry.softFiles = v; break;
    case Field::HardFiles: entry.hardFiles = v; break;
    case Field::UdpFlags: entry.udpFlags = v; break;
    case Field::LowIdUsers: entry.lowIdUsers = v; break;
    case Field::UdpKey: entry.udpKey = v; break;
    default: break;
    }
}

}  // namespace

std::string serverKey(const ServerEntry& entry)
{
    return entry.host + ":" + std::to_string(entry.port);
}

std::vector<ServerEntry> parseServerMet(std::string_view bytes)
{
    std::vector<ServerEntry> servers;
    try {
        uint64_t cursor = 0;
        const uint8_t first = readU8(bytes, cursor);
        if (first != 0x0E && first != 0x0F && first != 0xE0)
            cursor = 0;
        const uint32_t count = readU32(bytes, cursor);
        // No reserve by the count: a text list read this way claims hundreds
        // of millions of entries.
        for (uint32_t i = 0; i < count; ++i) {
            const Endpoint address = readEndpoint(bytes, cursor);
            ServerEntry entry;
            entry.host = address.host;
            entry.port = address.port;
            const uint32_t tagCount = readU32(bytes, cursor);
            for (uint32_t t = 0; t < tagCount; ++t)
                applyTag(entry, readTag(bytes, cursor));
            if (!entry.host.empty() && entry.port != 0)
                servers.push_back(std::move(entry));
        }
    } catch (const ProtocolError&) {
        return {};
    }
    return servers;
}

std::vector<ServerEntry> parseServerListText(std::string_view bytes)
{
    std::vector<ServerEntry> servers;
    size_t start = 0;
    while (start <= bytes.size()) {
        size_t end = bytes.find('\n', start);
        if (end == std::string_view::npos)
            end = bytes.size();
        const std::string_view line = trim(bytes.substr(start, end - start));
        start = end + 1;
        if (line.empty() || line.front() == '#')
            continue;
        try {
            Endpoint endpoint = parseEndpoint(line);
            ServerEntry entry;
            entry.host = std::move(endpoint.host);
            entry.port = endpoint.port;
            if (!entry.host.empty())
                servers.push_back(std::move(entry));
        } catch (const ProtocolError&) {
        }
    }
    return servers;
}

std::vector<ServerEntry> parseServerList(std::string_view bytes)
{
    std::vector<ServerEntry> servers = parseServerMet(bytes);
    if (servers.empty())
        servers = parseServerListText(bytes);
    return servers;
}

bool isListableServerAddress(uint32_t address)
{
    const uint8_t first = address & 0xFF;
    return first != 0 && !(first >= 224 && first <= 239) && address != 0xFFFFFFFF;
}

}  // namespace tulvo::ed2k
