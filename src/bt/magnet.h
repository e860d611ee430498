// Magnet links, read through libtorrent's parser.
#pragma once

#include <string_view>

#include "bt/torrent_file.h"

namespace tulvo::bt {

// True when the text begins with "magnet:", ASCII letter case ignored.
bool isMagnetUri(std::string_view text);

// The link's info hashes, name, trackers and web seeds, without metadata.
// Throws Error 27 "Invalid magnet link: {}" for a malformed btih or btmh, a
// link without a usable info hash, or with libtorrent's message.
TorrentParams parseMagnet(std::string_view text);

}  // namespace tulvo::bt
