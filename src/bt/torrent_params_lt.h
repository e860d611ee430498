// The libtorrent side of TorrentParams, for code inside src/bt only.
#pragma once

#include <libtorrent/add_torrent_params.hpp>
#include <libtorrent/info_hash.hpp>

#include "bt/torrent_file.h"

namespace tulvo::bt {

struct TorrentParams::Impl {
    libtorrent::add_torrent_params params;
};

std::string infoHashHex(const libtorrent::info_hash_t& hashes);

// Drops, with a warning, renamed paths that could leave the save path.
void dropUnsafeRenames(libtorrent::add_torrent_params& params);

}  // namespace tulvo::bt
