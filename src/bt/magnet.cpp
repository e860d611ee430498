// Magnet links through libtorrent's parser, after our own check of their
// info hashes: libtorrent reads a btih of the right length without looking
// at its digits, so a link with a broken hash would only fail once added.
#include "bt/magnet.h"

#include <libtorrent/error_code.hpp>
#include <libtorrent/magnet_uri.hpp>

#include <algorithm>

#include "bt/torrent_params_lt.h"
#include "core/error.h"
#include "core/text.h"

namespace tulvo::bt {

namespace {

bool allOf(std::string_view text, bool (*member)(char))
{
    return std::all_of(text.begin(), text.end(), member);
}

bool isHexDigit(char c) { return hexValue(c) >= 0; }

bool isBase32Digit(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '2' && c <= '7'); }

// What is wrong with an info hash of the link, or nothing. A btih is a SHA-1
// digest in 40 hexadecimal or 32 base32 digits; a btmh is a multihash, and
// only SHA-256 (code 12, length 20) names a torrent. Hashes of other networks
// are not ours to judge.
std::string_view hashFault(std::string_view urn)
{
    if (istartsWith(urn, "urn:btih:")) {
        const std::string_view digits = urn.substr(9);
        if ((digits.size() == 40 && allOf(digits, isHexDigit)) ||
            (digits.size() == 32 && allOf(digits, isBase32Digit)))
            return {};
        return "a btih info hash has 40 hexadecimal or 32 base32 digits";
    }
    if (istartsWith(urn, "urn:btmh:")) {
        const std::string_view digits = urn.substr(9);
        if (digits.size() == 68 && digits.starts_with("1220") && allOf(digits, isHexDigit))
            return {};
        return "a btmh info hash is 1220 and 64 hexadecimal digits";
    }
    return {};
}

void checkInfoHashes(std::string_view text)
{
    const size_t query = text.find('?');
    if (query == std::string_view::npos)
        return;  // libtorrent refuses a link without any info hash
    for (const std::string& pair : split(text.substr(query + 1), '&')) {
        const size_t equals = pair.find('=');
        if (equals == std::string::npos || pair.compare(0, equals, "xt") != 0)
            continue;
        const std::string_view fault = hashFault(percentDecode(std::string_view(pair).substr(equals + 1)));
        if (!fault.empty())
            throwError(ErrorCode::BadMagnet, "Invalid magnet link: {}", fault);
    }
}

}  // namespace

TorrentParams parseMagnet(std::string_view text)
{
    checkInfoHashes(text);
    auto impl = std::make_unique<TorrentParams::Impl>();
    libtorrent::error_code ec;
    libtorrent::parse_magnet_uri(libtorrent::string_view(text.data(), text.size()), impl->params, ec);
    if (ec)
        throwError(ErrorCode::BadMagnet, "Invalid magnet link: {}", ec.message());
    TorrentParams params(std::move(impl));
    // libtorrent takes a hash of zeros for none and would refuse the add.
    if (infoHashHex(params).empty())
        throwError(ErrorCode::BadMagnet, "Invalid magnet link: {}", "the info hash is zero");
    return params;
}

}  // namespace tulvo::bt
