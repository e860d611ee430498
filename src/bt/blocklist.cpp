// Blocklist text to address ranges.
#include "bt/blocklist.h"

#include <algorithm>
#include <string>

#include "core/text.h"

namespace tulvo::bt {

namespace ip = boost::asio::ip;

namespace {

// In the DAT format a level below 127 blocks and 127 or more allows.
constexpr int64_t firstAllowingLevel = 127;

// Strict order within one address family. Both addresses must be of the same family, because to_v4
// and to_v6 throw on the other one; parseBlocklistRange compares the families before it calls
// this. IPv6 bytes stand highest first, so comparing them in turn gives numeric order, and the
// scope id only breaks a tie.
bool below(const ip::address& a, const ip::address& b)
{
    if (a.is_v4())
        return a.to_v4().to_uint() < b.to_v4().to_uint();
    const auto x = a.to_v6(), y = b.to_v6();
    if (x.to_bytes() != y.to_bytes())
        return x.to_bytes() < y.to_bytes();
    return x.scope_id() < y.scope_id();
}

// The range of a prefix: the bits after it cleared, then set.
std::optional<BlockRange> prefixRange(const ip::address& address, int64_t prefix)
{
    if (address.is_v4()) {
        if (prefix > 32)
            return std::nullopt;
        const uint32_t mask = prefix == 0 ? 0 : ~uint32_t{0} << (32 - prefix);
        const uint32_t value = address.to_v4().to_uint();
        return BlockRange{ip::address_v4(value & mask), ip::address_v4(value | ~mask)};
    }
    if (prefix > 128)
        return std::nullopt;
    ip::address_v6::bytes_type low = address.to_v6().to_bytes(), high = low;
    for (size_t i = 0; i < low.size(); ++i) {
        // The share of the prefix that falls in this byte, held to 0..8. With /20, bytes 0 and 1
        // keep 8 bits, byte 2 keeps 4 (mask 0xF0) and the later ones keep none.
        const int64_t bitsKept = std::max<int64_t>(0, std::min<int64_t>(8, prefix - static_cast<int64_t>(i) * 8));
        const auto mask = static_cast<unsigned char>(bitsKept == 0 ? 0 : 0xFF << (8 - bitsKept));
        low[i] = static_cast<unsigned char>(low[i] & mask);
        high[i] = static_cast<unsigned char>(high[i] | static_cast<unsigned char>(~mask));
    }
    return BlockRange{ip::address_v6(low, address.to_v6().scope_id()), ip::address_v6(high, address.to_v6().scope_id())};
}

// Tells the line formats apart by their separators, and the order of the tests matters: a comma
// means DAT, then a label ending in a colon before a dotted range, then a bare range, and last a
// single address or prefix. Nothing is returned both for a line that cannot be read and for a DAT
// line that allows its range.
std::optional<BlockRange> parseLine(std::string_view line)
{
    if (const size_t comma = line.find(','); comma != std::string_view::npos) {
        std::string_view rest = line.substr(comma + 1);
        // The level is the field between the first and second comma: 100 blocks, 200 allows. A
        // level that does not parse leaves the range blocked.
        const std::optional<int64_t> level = parseUnsigned(trim(rest.substr(0, rest.find(','))));
        if (level && *level >= firstAllowingLevel)
            return std::nullopt;
        return parseBlocklistRange(line.substr(0, comma));
    }
    // The last colon is used, so a label may contain colons itself. Asking for both a dash and a
    // dot after it lets an IPv6 range such as 2001:db8::1-2001:db8::ff go on to the plain range
    // test.
    if (const size_t colon = line.rfind(':'); colon != std::string_view::npos) {
        const std::string_view after = line.substr(colon + 1);
        if (after.find('-') != std::string_view::npos && after.find('.') != std::string_view::npos)
            return parseBlocklistRange(after);
    }
    if (line.find('-') != std::string_view::npos)
        return parseBlocklistRange(line);
    const size_t slash = line.find('/');
    const std::optional<ip::address> address = parseBlocklistAddress(line.substr(0, slash));
    if (!address)
        return std::nullopt;
    // Without a slash the full length applies, and the range is that one address.
    int64_t prefix = address->is_v4() ? 32 : 128;
    if (slash != std::string_view::npos) {
        const std::optional<int64_t> given = parseUnsigned(trim(line.substr(slash + 1)));
        if (!given)
            return std::nullopt;
        prefix = *given;
    }
    return prefixRange(*address, prefix);
}

}  // namespace

Blocklist parseBlocklist(std::string_view text)
{
    Blocklist result;
    for (const std::string& piece : split(text, '\n')) {
        const std::string_view line = trim(piece);
        if (line.empty() || line.front() == '#' || line.starts_with("//"))
            continue;
        // One unreadable line does not stop the list. ruleCount grows together with ranges, and
        // skippedLines also counts DAT lines that allow; blank lines and remarks count nowhere.
        if (std::optional<BlockRange> range = parseLine(line)) {
            result.ranges.push_back(*range);
            ++result.ruleCount;
        } else {
            ++result.skippedLines;
        }
    }
    return result;
}

std::optional<BlockRange> parseBlocklistRange(std::string_view text)
{
    const size_t dash = text.find('-');
    const std::optional<ip::address> first = parseBlocklistAddress(text.substr(0, dash));
    const std::optional<ip::address> last =
        dash == std::string_view::npos ? first : parseBlocklistAddress(text.substr(dash + 1));
    // The family test must stand before below, which would throw on a mixed pair. Both ends belong
    // to the range, so equal ends are accepted and reversed ones refused.
    if (!first || !last || first->is_v4() != last->is_v4() || below(*last, *first))
        return std::nullopt;
    return BlockRange{*first, *last};
}

std::optional<ip::address> parseBlocklistAddress(std::string_view text)
{
    text = trim(text);
    std::string normal;
    if (text.find(':') != std::string_view::npos) {
        normal = std::string(text);
    } else {
        // Rewritten in plain decimal, so that zero-padded DAT addresses
        // (001.002.003.004) are not read as octal or refused.
        for (const std::string& part : split(text, '.')) {
            const std::optional<int64_t> number = parseUnsigned(trim(part));
            if (!number || *number > 255)
                return std::nullopt;
            normal += (normal.empty() ? "" : ".") + std::to_string(*number);
        }
    }
    // The parts were not counted above, so an address like 1.2.3 is refused here, through the
    // error code and without an exception.
    boost::system::error_code ec;
    const ip::address address = ip::make_address(normal, ec);
    if (ec)
        return std::nullopt;
    if (address.is_v6() && address.to_v6().is_v4_mapped())
        return ip::make_address_v4(ip::v4_mapped, address.to_v6());
    return address;
}

}  // namespace tulvo::bt
