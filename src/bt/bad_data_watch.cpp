// The bad-data watch: a per-connection record of the pieces a peer sent
// that failed their hash check, reported once when the connection ends.
#include "bt/bad_data_watch_lt.h"

#include <utility>

#include <fmt/format.h>
#include <libtorrent/peer_connection_handle.hpp>

#include "core/text.h"

namespace tulvo::bt {

namespace lt = libtorrent;

namespace {

// Gathers one connection's failed pieces into a single record and hands it on when the connection
// ends. TorrentWatch makes one for each new connection, with the torrent, the remote address and
// its own copy of the callback, so describeBadPeer can name the peer from the record alone.
class PeerWatch final : public lt::peer_plugin {
public:
    PeerWatch(lt::torrent_handle torrent, lt::tcp::endpoint endpoint, BadDataReport report)
        : report_(std::move(report))
    {
        peer_.torrent = std::move(torrent);
        peer_.endpoint = endpoint;
    }

    void on_piece_failed(lt::piece_index_t piece) override
    {
        // The list stops growing at badPiecesListed while the count goes on: after 20 failures it
        // holds 16 numbers and failedCount is 20. A piece that fails twice is listed and counted
        // twice.
        if (peer_.pieces.size() < badPiecesListed)
            peer_.pieces.push_back(static_cast<int32_t>(piece));
        ++peer_.failedCount;
    }

    // Once: libtorrent drops the plugin with the connection.
    void on_disconnect(const lt::error_code& reason) override
    {
        // A connection without a failed piece gives no report. reported_ keeps a second call from
        // passing on peer_ after it was moved out below.
        if (peer_.failedCount == 0 || reported_)
            return;
        reported_ = true;
        peer_.reason = reason;
        report_(std::move(peer_));
    }

private:
    BadDataPeer peer_;
    BadDataReport report_;
    bool reported_ = false;
};

class TorrentWatch final : public lt::torrent_plugin {
public:
    TorrentWatch(lt::torrent_handle torrent, BadDataReport report)
        : torrent_(std::move(torrent)), report_(std::move(report))
    {
    }

    std::shared_ptr<lt::peer_plugin> new_connection(const lt::peer_connection_handle& peer) override
    {
        return std::make_shared<PeerWatch>(torrent_, peer.remote(), report_);
    }

private:
    lt::torrent_handle torrent_;
    BadDataReport report_;
};

}  // namespace

std::shared_ptr<lt::torrent_plugin> watchBadData(const lt::torrent_handle& torrent, BadDataReport report)
{
    return std::make_shared<TorrentWatch>(torrent, std::move(report));
}

// Error codes are equal only when number and category both match, so the same number from another
// category does not count as a ban.
bool bannedForBadData(const lt::error_code& reason)
{
    return reason == lt::error_code(lt::errors::too_many_corrupt_pieces, lt::libtorrent_category()) ||
           reason == lt::error_code(lt::errors::peer_banned, lt::libtorrent_category());
}

std::string describeBadPeer(const BadDataPeer& peer)
{
    std::vector<std::string> pieces;
    for (const int32_t piece : peer.pieces)
        pieces.push_back(std::to_string(piece));
    std::string list = join(pieces, ", ");
    // With 16 pieces listed and a count of 20, the list ends in " and 4 more".
    if (peer.failedCount > static_cast<int64_t>(peer.pieces.size()))
        list += fmt::format(" and {} more", peer.failedCount - static_cast<int64_t>(peer.pieces.size()));
    // An IPv6 address goes in brackets, since its own colons would run into the one before the
    // port.
    const std::string address = peer.endpoint.address().is_v6()
                                    ? fmt::format("[{}]:{}", peer.endpoint.address().to_string(), peer.endpoint.port())
                                    : fmt::format("{}:{}", peer.endpoint.address().to_string(), peer.endpoint.port());
    const std::string how = bannedForBadData(peer.reason)
                                ? "banned for bad data"
                                : fmt::format("left after bad data ({})", peer.reason.message());
    return fmt::format("peer {} {}; {} {} failed the hash check", address, how,
                       peer.failedCount == 1 ? "piece" : "pieces", list);
}

}  // namespace tulvo::bt
