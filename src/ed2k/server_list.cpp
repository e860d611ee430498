// The server.met reader and the text server list.
#include "ed2k/server_list.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <optional>
#include <unordered_map>
#include <utility>

#include "core/text.h"
#include "ed2k/ed2k_link.h"
#include "engine/read_bounded.h"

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

namespace {

// Enough for any tag but a blob: a name and a value of up to 65,535 bytes each.
constexpr size_t tagLookahead = 256 * 1024;
constexpr size_t entryHead = 6 + 4;  // address, port, tag count
// The longest line worth reading: "host:port" with a host name.
constexpr size_t maxLineBytes = 1024;
constexpr size_t pieceBytes = 64 * 1024;

// The bytes of a list as they come: read ahead as far as a reader asks, up
// to the list's byte budget, those behind the cursor dropped now and then.
class ListWindow {
public:
    ListWindow(ListSource source, uint64_t budget) : source_(std::move(source)), budget_(budget) {}

    // At least n bytes after the cursor, unless the list or the budget ends first.
    void want(size_t n)
    {
        while (!ended_ && bytes_.size() - cursor < n) {
            if (budget_ == 0) {
                capped_ = true;
                ended_ = true;
                break;
            }
            const int64_t got = source_(bytes_, static_cast<size_t>(std::min<uint64_t>(pieceBytes, budget_)));
            if (got < 0)
                failed_ = true;
            if (got <= 0)
                ended_ = true;
            else
                budget_ -= std::min<uint64_t>(static_cast<uint64_t>(got), budget_);
        }
    }
    void dropRead()
    {
        if (cursor > 4 * pieceBytes) {
            bytes_.erase(0, cursor);
            cursor = 0;
        }
    }
    std::string_view bytes() const { return bytes_; }
    bool atEnd()
    {
        want(1);
        return cursor >= bytes_.size();
    }
    bool failed() const { return failed_; }
    // Reading stopped at the budget, not at the list's end: what was cut
    // there is no fault of the list.
    bool capped() const { return capped_; }

    uint64_t cursor = 0;

private:
    ListSource source_;
    uint64_t budget_;
    std::string bytes_;
    bool ended_ = false;
    bool failed_ = false;
    bool capped_ = false;
};

// The list as the session will hold it: one entry per server key.
class KeptServers {
public:
    explicit KeptServers(ServerListRead& out) : out_(out) {}

    void offer(ServerEntry entry)
    {
        if (entry.host.empty() || entry.port == 0)
            return;
        const auto [at, added] = index_.emplace(serverKey(entry), out_.servers.size());
        if (added)
            out_.servers.push_back(std::move(entry));
        else if (!entry.name.empty())
            out_.servers[at->second] = std::move(entry);
    }
    size_t size() const { return out_.servers.size(); }

private:
    ServerListRead& out_;
    std::unordered_map<std::string, size_t> index_;
};

// False when the bytes are no server.met (they run out before the counted
// entries, or a tag does not read); true, too, once limit servers are kept.
bool readServerMet(ListWindow& window, size_t limit, ServerListRead& out)
{
    KeptServers kept(out);
    try {
        window.want(5);
        const std::string_view bytes = window.bytes();
        const uint8_t first = readU8(bytes, window.cursor);
        if (first != 0x0E && first != 0x0F && first != 0xE0)
            window.cursor = 0;
        out.listed = readU32(bytes, window.cursor);
        // No reserve by the count: a text list read this way claims hundreds
        // of millions of entries.
        for (uint32_t i = 0; i < out.listed && kept.size() < limit; ++i) {
            window.dropRead();
            window.want(entryHead);
            const Endpoint address = readEndpoint(window.bytes(), window.cursor);
            ServerEntry entry;
            entry.host = address.host;
            entry.port = address.port;
            const uint32_t tagCount = readU32(window.bytes(), window.cursor);
            for (uint32_t t = 0; t < tagCount; ++t) {
                window.want(tagLookahead);
                applyTag(entry, readTag(window.bytes(), window.cursor));
            }
            kept.offer(std::move(entry));
        }
    } catch (const ProtocolError&) {
        // Cut by the budget, a server.met still gives the entries read whole.
        return window.capped();
    }
    return true;
}

void readServerLines(ListWindow& window, size_t limit, ServerListRead& out)
{
    KeptServers kept(out);
    // A line longer than any server line is passed over, its tail too.
    bool inLongLine = false;
    while (kept.size() < limit && !window.atEnd()) {
        window.dropRead();
        window.want(maxLineBytes + 1);
        const std::string_view rest = window.bytes().substr(window.cursor);
        const size_t newline = rest.find('\n');
        const size_t length = std::min(newline, rest.size());
        if (newline == std::string_view::npos && length <= maxLineBytes && (window.capped() || inLongLine))
            break;  // cut by the budget: no line of its own
        window.cursor += std::min(length + 1, rest.size());
        if (newline == std::string_view::npos && length > maxLineBytes) {
            inLongLine = true;  // its end is still to come
            continue;
        }
        // The last line may lack its line end.
        if (std::exchange(inLongLine, false) || length > maxLineBytes)
            continue;
        const std::string_view line = trim(rest.substr(0, length));
        if (line.empty() || line.front() == '#')
            continue;
        try {
            Endpoint endpoint = parseEndpoint(line);
            ServerEntry entry;
            entry.host = std::move(endpoint.host);
            entry.port = endpoint.port;
            ++out.listed;
            kept.offer(std::move(entry));
        } catch (const ProtocolError&) {
        }
    }
}

// The whole of a byte string, as one list.
std::function<ListSource()> memorySource(std::string_view bytes)
{
    return [bytes] {
        return [bytes, done = false](std::string& out, size_t) mutable -> int64_t {
            if (std::exchange(done, true))
                return 0;
            out.append(bytes);
            return static_cast<int64_t>(bytes.size());
        };
    };
}

}  // namespace

std::optional<ServerListRead> readServerList(const std::function<ListSource()>& open, size_t limit,
                                            uint64_t maxBytes)
{
    ServerListRead read;
    {
        ListWindow window(open(), maxBytes);
        const bool met = readServerMet(window, limit, read);
        if (window.failed())
            return std::nullopt;
        if (met && !read.servers.empty())
            return read;
    }
    read = ServerListRead{};
    ListWindow window(open(), maxBytes);
    readServerLines(window, limit, read);
    if (window.failed())
        return std::nullopt;
    return read;
}

std::optional<ServerListRead> readServerListFile(const std::string& path, size_t limit)
{
    return readServerList(
        [&path]() -> ListSource {
            auto file = std::make_shared<PieceReader>();
            if (file->open(path) < 0)
                return [](std::string&, size_t) -> int64_t { return -1; };
            return [file](std::string& out, size_t count) { return file->readSome(out, count); };
        },
        limit, maxServerListBytes);
}

std::vector<ServerEntry> parseServerMet(std::string_view bytes)
{
    ServerListRead read;
    ListWindow window(memorySource(bytes)(), UINT64_MAX);
    if (!readServerMet(window, SIZE_MAX, read))
        return {};
    return std::move(read.servers);
}

std::vector<ServerEntry> parseServerListText(std::string_view bytes)
{
    ServerListRead read;
    ListWindow window(memorySource(bytes)(), UINT64_MAX);
    readServerLines(window, SIZE_MAX, read);
    return std::move(read.servers);
}

bool isListableServerAddress(uint32_t address)
{
    const uint8_t first = address & 0xFF;
    return first != 0 && !(first >= 224 && first <= 239) && address != 0xFFFFFFFF;
}

}  // namespace tulvo::ed2k
