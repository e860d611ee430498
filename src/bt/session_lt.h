// The libtorrent side of the BitTorrent session, for code inside src/bt only.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <libtorrent/add_torrent_params.hpp>
#include <libtorrent/alert.hpp>
#include <libtorrent/session.hpp>
#include <libtorrent/settings_pack.hpp>
#include <libtorrent/torrent_handle.hpp>

#include "bt/session.h"

namespace tulvo {
class Options;
}

namespace tulvo::bt {

class BtTask;
struct BadDataPeer;

// The settings pack from the options. Throws Error 28 for a bad user agent,
// peer id prefix or proxy.
libtorrent::settings_pack makeSettings(const Options& options);
// bt-interface as addresses and device names, brackets dropped, IPv6 left
// out under disable-ipv6.
std::vector<std::string> listenInterfaces(const Options& options);
libtorrent::ip_filter toIpFilter(const Blocklist& blocklist);

struct Session::Impl : std::enable_shared_from_this<Session::Impl> {
    explicit Impl(Engine& engine);

    void start();
    // Nothing after shutdown: the task then simply hears nothing more.
    void addTorrent(const std::shared_ptr<BtTask>& task, libtorrent::add_torrent_params& params);
    void removeTorrent(const libtorrent::torrent_handle& handle);
    // A torrent that wants no file yet (a magnet whose files are to be
    // chosen) and must keep its seeds meanwhile (true), or no longer (false).
    // libtorrent counts such a torrent as finished and closes its connections
    // to seeds as redundant, so while any torrent keeps them no connection is
    // closed as redundant.
    void keepSeeds(bool keep);
    uint64_t setPeerBlocklist(const Blocklist& blocklist);
    void loadBlocklist();
    void tick();
    void pumpAlerts();
    void handleAlert(const libtorrent::alert& alert);
    // Names a peer that sent data failing the hash check, as its connection
    // ended, in the log of the download it served.
    void reportBadPeer(const BadDataPeer& peer);
    void saveDhtState();
    std::string dhtStatePath();
    void shutdown();

    Engine& engine;
    std::unique_ptr<libtorrent::session> session;
    boost::asio::steady_timer tickTimer;
    std::atomic<bool> alertsPending{false};
    bool shutDown = false;
    std::map<const BtTask*, std::weak_ptr<BtTask>> pendingAdds;
    std::map<libtorrent::torrent_handle, std::weak_ptr<BtTask>> tasksByHandle;
    std::map<std::string, int> listenEndpoints;
    int32_t mappedTcpPort = 0;
    int32_t mappedUdpPort = 0;
    std::string portMappingError;
    std::string externalIp;
    std::vector<int64_t> counters;
    std::vector<std::pair<std::string, int32_t>> metricIndexes;
    uint64_t droppedAlerts = 0;
    // Rounds of download status applied, one a tick: a client that sees the
    // count grow knows the figures it reads next are newer.
    uint64_t statusUpdates = 0;
    uint64_t blocklistRules = 0;
    uint64_t blocklistRevision = 0;
    int32_t tickCount = 0;
    int32_t seedKeepers = 0;
};

}  // namespace tulvo::bt
