// Peers that sent pieces failing their hash check, named when their
// connection ends: which address, which pieces, and whether libtorrent banned
// it. A libtorrent extension, for code inside src/bt only.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <libtorrent/error_code.hpp>
#include <libtorrent/extensions.hpp>
#include <libtorrent/socket.hpp>
#include <libtorrent/torrent_handle.hpp>

namespace tulvo::bt {

// One connection that delivered bad data, as it ended.
struct BadDataPeer {
    libtorrent::torrent_handle torrent;
    libtorrent::tcp::endpoint endpoint;
    // The first pieces it failed, in order, and how many it failed in all.
    std::vector<int32_t> pieces;
    int64_t failedCount = 0;
    libtorrent::error_code reason;
};

// The first pieces a report lists; the rest are counted.
inline constexpr size_t badPiecesListed = 16;

// Called on libtorrent's network thread: it must only hand the report on.
using BadDataReport = std::function<void(BadDataPeer)>;

// The extension for the session's add_extension: one watch per torrent.
std::shared_ptr<libtorrent::torrent_plugin> watchBadData(const libtorrent::torrent_handle& torrent,
                                                          BadDataReport report);

// libtorrent closed the connection for its bad data (too many corrupt
// pieces, or the peer banned), rather than for another reason.
bool bannedForBadData(const libtorrent::error_code& reason);

// "PEER banned for bad data" or "PEER left after bad data (REASON)", then
// the pieces: "; pieces 3, 7 failed their hash check".
std::string describeBadPeer(const BadDataPeer& peer);

}  // namespace tulvo::bt
