// An engine whose BitTorrent session stays on loopback, for the unit tests
// that run downloads through it.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <libtorrent/create_torrent.hpp>
#include <libtorrent/session.hpp>
#include <libtorrent/settings_pack.hpp>
#include <libtorrent/torrent_info.hpp>

#include "bt/bt_task.h"
#include "bt/torrent_file.h"
#include "core/options.h"
#include "engine/engine.h"
#include "engine/test_files.h"
#include "support/run_until.h"
#include "support/temp_dir.h"

namespace tulvo::bt::test {

namespace lt = libtorrent;

inline int freePort()
{
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    return acceptor.local_endpoint().port();
}

// A plain libtorrent session on loopback seeding a torrent from dataDir: a
// peer a task only learns through addPeers.
struct LoopbackSeeder {
    LoopbackSeeder(std::shared_ptr<const lt::torrent_info> torrent, const std::string& dataDir) : info(std::move(torrent))
    {
        using Pack = lt::settings_pack;
        Pack pack;
        pack.set_str(Pack::listen_interfaces, endpoint());
        pack.set_bool(Pack::enable_dht, false);
        pack.set_bool(Pack::enable_lsd, false);
        pack.set_bool(Pack::enable_upnp, false);
        pack.set_bool(Pack::enable_natpmp, false);
        pack.set_bool(Pack::enable_outgoing_utp, false);
        pack.set_bool(Pack::enable_incoming_utp, false);
        // The task connects from the same address.
        pack.set_bool(Pack::allow_multiple_connections_per_ip, true);
        session = std::make_unique<lt::session>(pack);
        lt::add_torrent_params params;
        params.ti = std::make_shared<lt::torrent_info>(*info);
        params.save_path = dataDir;
        handle = session->add_torrent(params);
    }

    int peers() const { return handle.status().num_peers; }
    bool seeding() const { return handle.status().is_seeding; }
    std::string endpoint() const { return "127.0.0.1:" + std::to_string(port); }

    int port = freePort();
    std::shared_ptr<const lt::torrent_info> info;
    std::unique_ptr<lt::session> session;
    lt::torrent_handle handle;
};

// The files of a two-file torrent written under dir, complete (pack/a.bin,
// 40000 bytes 'a', and pack/sub/b.bin, 70000 bytes 'b', in 16 KiB pieces),
// and the torrent's bytes (no tracker unless one is given).
inline std::vector<char> writePack(const std::string& dir, const std::string& tracker = "")
{
    const std::string root = dir + "/pack";
    tulvo::test::writeBytes(root + "/a.bin", std::string(40000, 'a'));
    tulvo::test::writeBytes(root + "/sub/b.bin", std::string(70000, 'b'));
    lt::file_storage files;
    lt::add_files(files, root);
    lt::create_torrent maker(files, 16384, lt::create_torrent::v1_only);
    lt::set_piece_hashes(maker, dir);
    if (!tracker.empty())
        maker.add_tracker(tracker);
    return maker.generate_buf();
}

// An engine whose BitTorrent session stays on loopback, with its state and
// downloads in temporary directories.
struct BtBench {
    explicit BtBench(const OptionPairs& more = {}) : global(std::make_shared<Options>())
    {
        global->apply({{"enable-rpc", "true"}, {"state-dir", state.path()}, {"dir", downloads.path()},
                       {"enable-dht", "false"}, {"bt-enable-lpd", "false"}, {"bt-port-mapping", "false"},
                       {"bt-interface", "127.0.0.1"}, {"disable-ipv6", "true"},
                       {"listen-port", std::to_string(freePort())}});
        global->apply(more);
        engine = std::make_unique<Engine>(global);
        engine->addListener([this](Event event, const Task&) { events.push_back(event); });
    }

    bool runUntil(const std::function<bool()>& done) { return tulvo::test::runUntil(engine->ioContext(), done); }

    // A two-file torrent (no tracker unless one is given) whose data is
    // written to the download directory, complete.
    TorrentParams completeTorrent(const std::string& tracker = "")
    {
        const std::vector<char> bytes = writePack(downloads.path(), tracker);
        return loadTorrent(std::string(bytes.begin(), bytes.end()));
    }

    // An empty source is a download made from a magnet link.
    std::shared_ptr<BtTask> task(TorrentParams params, const OptionPairs& own = {}, const std::string& source = "")
    {
        auto options = std::make_shared<Options>(global);
        options->apply(own);
        return std::make_shared<BtTask>(*engine, 0x1234, options, std::move(params), source);
    }

    std::string resumeFile() const { return state / "bittorrent/torrents/0000000000001234.fastresume"; }

    tulvo::test::TempDir state;
    tulvo::test::TempDir downloads;
    std::shared_ptr<Options> global;
    std::unique_ptr<Engine> engine;
    std::vector<Event> events;
};

}  // namespace tulvo::bt::test
