// Magnet links through libtorrent's parser.
#include "bt/magnet.h"

#include <libtorrent/error_code.hpp>
#include <libtorrent/magnet_uri.hpp>

#include "bt/torrent_params_lt.h"
#include "core/error.h"
#include "core/text.h"

namespace tulvo::bt {

bool isMagnetUri(std::string_view text) { return istartsWith(text, "magnet:"); }

TorrentParams parseMagnet(std::string_view text)
{
    auto impl = std::make_unique<TorrentParams::Impl>();
    libtorrent::error_code ec;
    libtorrent::parse_magnet_uri(libtorrent::string_view(text.data(), text.size()), impl->params, ec);
    if (ec)
        throwError(ErrorCode::BadMagnet, "Invalid magnet link: {}", ec.message());
    return TorrentParams(std::move(impl));
}

}  // namespace tulvo::bt
