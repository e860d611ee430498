// The peer blocklist: address ranges, one rule a line, in the common forms
// (single addresses, CIDR blocks, ranges, eMule DAT and P2P lines). The
// session turns the ranges into libtorrent's IP filter.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include <boost/asio/ip/address.hpp>

namespace tulvo::bt {

// Two addresses of one family, first not above last; both blocked with
// everything between them.
struct BlockRange {
    boost::asio::ip::address first;
    boost::asio::ip::address last;
};

struct Blocklist {
    std::vector<BlockRange> ranges;  // in the order the lines gave them
    uint64_t ruleCount = 0;
    uint64_t skippedLines = 0;  // neither blank nor a comment, yet no range
};

// Never throws: lines that give no range are only counted.
Blocklist parseBlocklist(std::string_view text);
// "first-last", or one address as a range of itself.
std::optional<BlockRange> parseBlocklistRange(std::string_view text);
// IPv4 (zero-padded pieces allowed) or IPv6; an IPv4-mapped IPv6 address
// gives the IPv4 address.
std::optional<boost::asio::ip::address> parseBlocklistAddress(std::string_view text);

}  // namespace tulvo::bt
