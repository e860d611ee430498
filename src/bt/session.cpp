// The BitTorrent session: settings from the options, the DHT state file, the
// blocklist, the 500 ms tick and the alert pump on the engine's loop.
#include "bt/session.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <limits>
#include <thread>

#include <boost/asio/post.hpp>
#include <libtorrent/alert_types.hpp>
#include <libtorrent/bdecode.hpp>
#include <libtorrent/ip_filter.hpp>
#include <libtorrent/session_params.hpp>
#include <libtorrent/session_stats.hpp>
#include <nlohmann/json.hpp>

#include "bt/bad_data_watch_lt.h"
#include "bt/blocklist.h"
#include "bt/bt_task.h"
#include "bt/bt_task_lt.h"
#include "bt/session_lt.h"
#include "core/error.h"
#include "core/gid.h"
#include "core/log.h"
#include "core/options.h"
#include "core/path.h"
#include "core/text.h"
#include "core/uri.h"
#include "engine/engine.h"
#include "engine/state_store.h"

namespace tulvo::bt {

namespace lt = libtorrent;
using Json = nlohmann::ordered_json;

namespace {

using Pack = lt::settings_pack;

constexpr auto tickInterval = std::chrono::milliseconds(500);
// Ten ticks of 500 ms: session statistics are asked for every 5 seconds.
constexpr int32_t statsEveryTicks = 10;

// Options that reach libtorrent as they are: booleans as booleans, numbers
// clamped to 0 .. INT_MAX, texts unchanged.
enum class Kind { Bool, Clamped, Text };
struct SettingRow {
    int setting;
    std::string_view option;
    Kind kind;
};
// makeSettings picks set_bool, set_int or set_str by the kind, so the kind has to fit the type
// libtorrent gives the setting.
constexpr SettingRow settingRows[] = {
    {Pack::user_agent, "bt-user-agent", Kind::Text},
    {Pack::peer_fingerprint, "bt-peer-id-prefix", Kind::Text},
    {Pack::dht_bootstrap_nodes, "bt-dht-bootstrap-nodes", Kind::Text},
    {Pack::anonymous_mode, "bt-anonymous-mode", Kind::Bool},
    {Pack::connections_limit, "bt-max-connections", Kind::Clamped},
    {Pack::unchoke_slots_limit, "bt-max-uploads", Kind::Clamped},
    {Pack::upload_rate_limit, "max-overall-upload-limit", Kind::Clamped},
    {Pack::download_rate_limit, "max-overall-download-limit", Kind::Clamped},
    {Pack::rate_limit_ip_overhead, "bt-rate-limit-overhead", Kind::Bool},
};

// Values that do not follow an option.
struct FixedInt {
    int setting;
    int value;
};
// Written after the option rows, so a setting listed in both tables would end with the value from
// here. The active limits of -1 mean no limit: libtorrent's own queue holds no torrent back.
constexpr FixedInt fixedInts[] = {
    {Pack::max_retry_port_bind, 20},
    {Pack::mixed_mode_algorithm, Pack::prefer_tcp},
    {Pack::allowed_enc_level, Pack::pe_both},
    {Pack::active_downloads, -1},
    {Pack::active_seeds, -1},
    {Pack::active_limit, -1},
    {Pack::active_tracker_limit, -1},
    {Pack::active_dht_limit, -1},
    {Pack::active_lsd_limit, -1},
    {Pack::max_concurrent_http_announces, 50},
    {Pack::stop_tracker_timeout, 2},
    {Pack::connection_speed, 30},
    {Pack::max_out_request_queue, 500},
    {Pack::max_allowed_in_request_queue, 2000},
    {Pack::send_buffer_watermark, 512000},
    {Pack::send_buffer_low_watermark, 10240},
    {Pack::send_buffer_watermark_factor, 50},
    {Pack::peer_turnover, 4},
    {Pack::peer_turnover_cutoff, 90},
    {Pack::peer_turnover_interval, 300},
    // Writes to one file serialise on its inode lock: beyond a few disk
    // threads the rest only spin on it (a third of the CPU of a download).
    {Pack::aio_threads, 4},
    {Pack::file_pool_size, 100},
    {Pack::max_queued_disk_bytes, 67108864},
    // A fast peer's read takes whatever its socket holds into one buffer: the
    // kernel's autotuned receive buffers (several MiB each) became most of the
    // memory of a download at full speed. 1 MiB still fills 10 MiB/s per peer
    // at 100 ms round trip.
    {Pack::recv_socket_buffer_size, 1048576},
    {Pack::alert_queue_size, 16384},
    // error, port mapping, storage, status, performance warnings, file progress
    {Pack::alert_mask, 0x20024D},
};
struct FixedBool {
    int setting;
    bool value;
};
constexpr FixedBool fixedBools[] = {
    {Pack::prefer_rc4, false},
    {Pack::announce_to_all_trackers, true},
    {Pack::announce_to_all_tiers, false},
    {Pack::validate_https_trackers, true},
    {Pack::ssrf_mitigation, true},
};

// Session statistics shown by status, by libtorrent's metric names.
struct MetricRow {
    std::string_view key;
    const char* metric;
};
// The keys appear in status in this order. Two keys read the same metric and so show the same
// number. A metric name libtorrent does not know is shown as "0".
constexpr MetricRow metricRows[] = {
    {"dhtNodes", "dht.dht_nodes"},
    {"dhtReplacementNodes", "dht.dht_node_cache"},
    {"dhtActiveRequests", "dht.dht_allocated_observers"},
    {"dhtDownloaded", "dht.dht_bytes_in"},
    {"dhtUploaded", "dht.dht_bytes_out"},
    {"peerSockets", "peer.num_peers_connected"},
    {"establishedPeers", "peer.num_peers_connected"},
    {"halfOpenPeers", "peer.num_peers_half_open"},
    {"tcpPeers", "peer.num_tcp_peers"},
    {"utpPeers", "peer.num_utp_peers"},
    {"connectionAttempts", "peer.connection_attempts"},
    {"connectionTimeouts", "peer.connect_timeouts"},
    {"queuedTrackerAnnounces", "tracker.num_queued_tracker_announces"},
    {"payloadDownloaded", "net.recv_payload_bytes"},
    {"payloadUploaded", "net.sent_payload_bytes"},
    {"trackerDownloaded", "net.recv_tracker_bytes"},
    {"trackerUploaded", "net.sent_tracker_bytes"},
    {"ipOverheadDownloaded", "net.recv_ip_overhead_bytes"},
    {"ipOverheadUploaded", "net.sent_ip_overhead_bytes"},
    {"diskBlocksInUse", "disk.disk_blocks_in_use"},
    {"queuedDiskJobs", "disk.queued_disk_jobs"},
};

// Option names whose change reaches the session settings.
constexpr std::string_view sessionOptions[] = {
    "enable-dht", "listen-port", "disable-ipv6", "enable-peer-exchange",
    "max-overall-upload-limit", "max-overall-download-limit",
};

// Options hold 64 bits and libtorrent takes an int: 3000000000 becomes 2147483647 and -5 becomes
// 0, where a bare cast could turn a large limit negative.
int clamped(int64_t value)
{
    return static_cast<int>(std::clamp<int64_t>(value, 0, std::numeric_limits<int>::max()));
}

// Proxy types by scheme; the second type when the URI carries a user.
struct ProxyScheme {
    std::string_view scheme;
    int type;
    int typeWithUser;
};
// SOCKS4 has no password form, so a user in the URI leaves its type unchanged. socks5 and socks5h
// come out the same, because applyProxy hands host names to the proxy for both.
constexpr ProxyScheme proxySchemes[] = {
    {"socks5", Pack::socks5, Pack::socks5_pw},
    {"socks5h", Pack::socks5, Pack::socks5_pw},
    {"socks4", Pack::socks4, Pack::socks4},
    {"http", Pack::http, Pack::http_pw},
};

// Refuses a bad value before it writes anything to the pack. The type is returned because
// makeSettings decides from it whether the DHT can run.
int applyProxy(Pack& pack, const std::string& value)
{
    if (value.empty()) {
        // Written out rather than left alone: apply_settings changes just what the pack holds, so
        // a proxy set earlier would otherwise stay in use after the option is emptied.
        pack.set_int(Pack::proxy_type, Pack::none);
        return Pack::none;
    }
    const std::optional<UriParts> uri = parseUri(value);
    if (!uri || uri->host.empty() || uri->port.empty())
        throwError(ErrorCode::BadInput, "Invalid bt-proxy {}", redactUri(value));
    const auto* scheme = std::find_if(std::begin(proxySchemes), std::end(proxySchemes),
                                      [&](const ProxyScheme& s) { return s.scheme == uri->scheme; });
    if (scheme == std::end(proxySchemes))
        throwError(ErrorCode::BadInput, "bt-proxy must use http, socks4 or socks5");
    const int type = uri->user.empty() ? scheme->type : scheme->typeWithUser;
    pack.set_int(Pack::proxy_type, type);
    pack.set_str(Pack::proxy_hostname, uri->host);
    pack.set_int(Pack::proxy_port, static_cast<int>(parseUnsigned(uri->port).value_or(0)));
    // User and password are percent-encoded in the URI, since a bare "@" would end them: "a%40b"
    // is sent as "a@b".
    pack.set_str(Pack::proxy_username, percentDecode(uri->user));
    pack.set_str(Pack::proxy_password, percentDecode(uri->password));
    // Host names go to the proxy unresolved where its type can look them up (SOCKS5 and HTTP), and
    // both peer and tracker connections pass through it.
    pack.set_bool(Pack::proxy_hostnames, true);
    pack.set_bool(Pack::proxy_peer_connections, true);
    pack.set_bool(Pack::proxy_tracker_connections, true);
    return type;
}

// libtorrent puts peers on loopback and private networks in a class of
// their own, outside the global one that carries the overall rate limits: a
// user's cap would not hold for a peer at home or in the office. Every range
// joins the global class too and keeps its other classes.
lt::ip_filter everyPeerGlobal(const lt::ip_filter& classes)
{
    // In a peer class filter the flags are a bit mask, bit n for class n. Joining this bit by "or"
    // adds the global class and leaves the others set.
    const std::uint32_t global = 1u << static_cast<std::uint32_t>(lt::session_handle::global_peer_class_id);
    lt::ip_filter out;
    // The exported ranges cover the whole of both address spaces, so addresses without a rule of
    // their own get the class as well.
    const auto [v4, v6] = classes.export_filter();
    for (const auto& range : v4)
        out.add_rule(lt::address(range.first), lt::address(range.last), range.flags | global);
    for (const auto& range : v6)
        out.add_rule(lt::address(range.first), lt::address(range.last), range.flags | global);
    return out;
}

// Half the processors, within 1 to 4: 1 gives 1, 6 give 3, 16 give 4. hardware_concurrency may
// answer 0 when it does not know, which counts as one processor.
int hashingThreads()
{
    const unsigned processors = std::max(1u, std::thread::hardware_concurrency());
    return std::clamp(static_cast<int>(processors / 2), 1, 4);
}

// Brackets keep an IPv6 address apart from a port put after it: "[::1]" and then ":6881".
std::string addressText(const lt::address& address, bool brackets)
{
    const std::string text = address.to_string();
    return brackets && address.is_v6() ? "[" + text + "]" : text;
}

}  // namespace

// Gives bare names and addresses: "eth0, [::1]," yields "eth0" and "::1". An empty result makes
// makeSettings listen on the wildcard addresses.
std::vector<std::string> listenInterfaces(const Options& options)
{
    std::vector<std::string> entries;
    const bool noIpv6 = options.getBool("disable-ipv6");
    for (const std::string& piece : split(options.get("bt-interface"), ',')) {
        std::string entry(trim(piece));
        // Brackets come off here because the outgoing interfaces are given bare, while
        // makeSettings adds them back for the listening ones.
        if (entry.size() > 2 && entry.front() == '[' && entry.back() == ']')
            entry = entry.substr(1, entry.size() - 2);
        if (!entry.empty() && !(noIpv6 && entry.find(':') != std::string::npos))
            entries.push_back(entry);
    }
    return entries;
}

// Builds a complete pack from the options, at the start and again when a relevant one changes. It
// touches no session: when it throws on a bad value, a running session keeps the settings it has.
lt::settings_pack makeSettings(const Options& options)
{
    // The user agent is sent as a header of HTTP tracker requests, and a line break would end that
    // header early.
    const std::string userAgent = options.get("bt-user-agent");
    if (userAgent.find_first_of("\r\n") != std::string::npos)
        throwError(ErrorCode::BadInput, "bt-user-agent must not contain line breaks");
    // A BitTorrent peer id is 20 bytes long in all, so a longer prefix has no room.
    if (options.get("bt-peer-id-prefix").size() > 20)
        throwError(ErrorCode::BadInput, "bt-peer-id-prefix must not exceed 20 bytes");

    Pack pack;
    const std::string port = std::to_string(options.getInt("listen-port"));
    const std::vector<std::string> interfaces = listenInterfaces(options);
    std::vector<std::string> listen;
    if (interfaces.empty()) {
        listen.push_back("0.0.0.0:" + port);
        if (!options.getBool("disable-ipv6"))
            listen.push_back("[::]:" + port);
    }
    // An IPv6 address needs its brackets before the port: "eth0" and "::1" become
    // "eth0:6881,[::1]:6881".
    for (const std::string& entry : interfaces)
        listen.push_back((entry.find(':') == std::string::npos ? entry : "[" + entry + "]") + ":" + port);
    pack.set_str(Pack::listen_interfaces, join(listen, ","));
    if (!interfaces.empty())
        pack.set_str(Pack::outgoing_interfaces, join(interfaces, ","));

    const std::string proxy = options.get("bt-proxy");
    const int proxyType = applyProxy(pack, proxy);
    // The DHT speaks UDP, which of these proxy types SOCKS5 alone can relay. Behind SOCKS4 or HTTP
    // it stays off whatever enable-dht says.
    pack.set_bool(Pack::enable_dht, options.getBool("enable-dht") && proxyType != Pack::socks4 &&
                                        proxyType != Pack::http && proxyType != Pack::http_pw);
    // Local peer discovery and port mapping talk straight to the local network and its router,
    // past a proxy, so a proxy turns both off.
    pack.set_bool(Pack::enable_lsd, proxy.empty() && options.getBool("bt-enable-lpd"));
    const bool mapping = proxy.empty() && options.getBool("bt-port-mapping");
    pack.set_bool(Pack::enable_upnp, mapping);
    pack.set_bool(Pack::enable_natpmp, mapping);

    // "tcp" turns uTP off and "utp" turns TCP off, in both directions. With any other value all
    // four stay on.
    const std::string transport = options.get("bt-transport");
    pack.set_bool(Pack::enable_incoming_tcp, transport != "utp");
    pack.set_bool(Pack::enable_outgoing_tcp, transport != "utp");
    pack.set_bool(Pack::enable_incoming_utp, transport != "tcp");
    pack.set_bool(Pack::enable_outgoing_utp, transport != "tcp");

    // "preferred" has no setting of its own in this libtorrent: enabled
    // encryption is offered and accepted, which is what preferring means here.
    const std::string encryption = options.get("bt-encryption");
    // Any text but "required" and "disabled" ends as pe_enabled, so an unknown value is not
    // refused here.
    const int policy = encryption == "required" ? Pack::pe_forced
                       : encryption == "disabled" ? Pack::pe_disabled
                                                  : Pack::pe_enabled;
    pack.set_int(Pack::out_enc_policy, policy);
    pack.set_int(Pack::in_enc_policy, policy);

    for (const SettingRow& row : settingRows) {
        switch (row.kind) {
        case Kind::Bool:
            pack.set_bool(row.setting, options.getBool(row.option));
            break;
        case Kind::Clamped:
            pack.set_int(row.setting, clamped(options.getInt(row.option)));
            break;
        case Kind::Text:
            pack.set_str(row.setting, options.get(row.option));
            break;
        }
    }
    // This libtorrent has no setting for the port trackers are told: it
    // announces the listening port, or the port a mapping forwards to it.
    if (const int64_t externalPort = options.getInt("bt-external-port"); externalPort >= 1)
        log::warn("BitTorrent: bt-external-port {} is not announced; trackers are told the listening port",
                  externalPort);
    const std::string externalIp = options.get("bt-external-ip");
    if (!externalIp.empty())
        pack.set_str(Pack::announce_ip, externalIp);
    // The filter is kept off the DHT by this libtorrent in every scope.
    pack.set_bool(Pack::apply_ip_filter_to_trackers, options.get("bt-blocklist-scope") != "peers");

    // The fixed values come after the option rows, so no option in those rows can change them.
    for (const FixedInt& row : fixedInts)
        pack.set_int(row.setting, row.value);
    for (const FixedBool& row : fixedBools)
        pack.set_bool(row.setting, row.value);
    pack.set_int(Pack::hashing_threads, hashingThreads());
    return pack;
}

// Both ends of a range belong to it, and an address outside the ranges stays allowed. Overlaps do
// no harm, as each rule sets the same flag.
lt::ip_filter toIpFilter(const Blocklist& blocklist)
{
    lt::ip_filter filter;
    for (const BlockRange& range : blocklist.ranges)
        filter.add_rule(range.first, range.last, lt::ip_filter::blocked);
    return filter;
}

// --- Session

Session::Session(Engine& engine) : impl_(std::make_shared<Impl>(engine)) { impl_->start(); }

// Covers an owner that never called shutdown; after an earlier call this one returns at once.
Session::~Session() { shutdown(); }

// Takes the names of the changed options but reads the values from the engine's options, which
// must hold the new ones by then. Does nothing once the session has ended.
void Session::applyOptions(const std::vector<std::string>& names)
{
    Impl& s = *impl_;
    if (!s.session)
        return;
    const auto relevant = [](const std::string& name) {
        return name.starts_with("bt-") ||
               std::find(std::begin(sessionOptions), std::end(sessionOptions), name) != std::end(sessionOptions);
    };
    // Most settings come from options beginning with "bt-"; the others are listed in
    // sessionOptions. An option read by makeSettings that is in neither group would not take
    // effect until the next start.
    if (std::none_of(names.begin(), names.end(), relevant))
        return;
    try {
        s.session->apply_settings(makeSettings(*s.engine.options()));
    } catch (const Error& e) {
        // A refused value must not reach the caller as an exception: it is logged, and the session
        // goes on with its former settings.
        log::error("BitTorrent settings not applied: {}", e.what());
    }
    const auto named = [&](std::string_view name) { return std::find(names.begin(), names.end(), name) != names.end(); };
    // The blocklist is no part of the settings pack, so it is read again on its own, and just when
    // its own option was named.
    if (named("bt-peer-blocklist"))
        s.loadBlocklist();
    // Endpoints of the old port would linger in status; the listen alerts for the new one fill the
    // map again.
    if (named("listen-port"))
        s.listenEndpoints.clear();
}

uint64_t Session::setPeerBlocklist(const Blocklist& blocklist) { return impl_->setPeerBlocklist(blocklist); }

// Answers from what the alerts have left in Impl and asks libtorrent nothing, so it does not wait
// for its thread. The counters may thus be about 5 seconds old. Numbers and flags are given as
// texts.
Json Session::status() const
{
    const Impl& s = *impl_;
    Json out = Json::object();
    // The first endpoint with a port other than 0 counts; "0" stays while none has been reported.
    std::string listenPort = "0";
    for (const auto& [address, port] : s.listenEndpoints) {
        if (port != 0) {
            listenPort = std::to_string(port);
            break;
        }
    }
    out["listenPort"] = listenPort;
    // What libtorrent tells trackers: the port a mapping forwards, else the
    // listening port (bt-external-port cannot be announced, see makeSettings).
    out["announcePort"] = s.mappedTcpPort > 0 ? std::to_string(s.mappedTcpPort) : listenPort;
    Json endpoints = Json::array();
    for (const auto& [address, port] : s.listenEndpoints)
        endpoints.push_back(address + ":" + std::to_string(port));
    out["listenEndpoints"] = std::move(endpoints);
    out["externalIp"] = s.externalIp;
    out["mappedTcpPort"] = std::to_string(s.mappedTcpPort);
    out["mappedUdpPort"] = std::to_string(s.mappedUdpPort);
    // The key is left out while there is no error, so its presence alone tells of a failed
    // mapping.
    if (!s.portMappingError.empty())
        out["portMappingError"] = s.portMappingError;
    // The index is -1 for a metric libtorrent does not know. The bounds check turns that into "0"
    // and keeps it from being used as a position in counters.
    for (const auto& [key, index] : s.metricIndexes) {
        const bool known = index >= 0 && static_cast<size_t>(index) < s.counters.size();
        out[key] = known ? std::to_string(s.counters[static_cast<size_t>(index)]) : "0";
    }
    out["handshakingPeers"] = "0";
    out["droppedAlerts"] = std::to_string(s.droppedAlerts);
    out["statusUpdates"] = std::to_string(s.statusUpdates);
    // Reads back "dhtNodes", so it has to come after the loop over the metrics that writes it.
    out["dhtStateHealthy"] = out["dhtNodes"] != "0" ? "true" : "false";
    out["blocklistRules"] = std::to_string(s.blocklistRules);
    return out;
}

void Session::shutdown() { impl_->shutdown(); }

// --- Impl

Session::Impl::Impl(Engine& owner) : engine(owner), tickTimer(owner.ioContext()) {}

// Both start and saveDhtState ask here, so what one run saves is what the next one reads.
std::string Session::Impl::dhtStatePath() { return engine.stateStore().directory("bittorrent") + "/session"; }

// Runs from Session's constructor, after make_shared is done: inside Impl's own constructor
// weak_from_this would still be empty, and the callbacks below would find nobody.
void Session::Impl::start()
{
    lt::session_params params;
    // A missing or undecodable file is no error; the DHT then starts without saved nodes.
    if (const std::optional<std::string> bytes = readFile(dhtStatePath())) {
        lt::error_code ec;
        int errorPosition = 0;
        // At most 100 levels of nesting and 2000000 tokens are accepted, which bounds the work a
        // damaged file can cause.
        const lt::bdecode_node node = lt::bdecode(*bytes, ec, &errorPosition, 100, 2000000);
        if (!ec)
            params = lt::read_session_params(node, lt::session_handle::save_dht_state);
    }
    // Set after the file is read, because read_session_params replaces the whole of params and
    // would wipe settings made before it.
    params.settings = makeSettings(*engine.options());
    session = std::make_unique<lt::session>(std::move(params));
    session->set_peer_class_filter(everyPeerGlobal(session->get_peer_class_filter()));

    // libtorrent calls this on its own thread: only the flag is touched
    // there, and at most one pump waits on the loop.
    std::weak_ptr<Impl> weak = weak_from_this();
    // Held by reference in the callbacks below, so the loop must outlive the session.
    boost::asio::io_context& loop = engine.ioContext();
    session->set_alert_notify([weak, &loop] {
        auto self = weak.lock();
        // exchange gives the former value, so just the first alert since the last pump posts one:
        // a hundred alerts in a row cost one trip through the loop.
        if (self && !self->alertsPending.exchange(true))
            boost::asio::post(loop, [weak] {
                if (auto alive = weak.lock())
                    alive->pumpAlerts();
            });
    });

    // Peers whose data failed the hash check are named on the loop, where
    // the torrent's download is known.
    session->add_extension([weak, &loop](const lt::torrent_handle& torrent, lt::client_data_t) {
        return watchBadData(torrent, [weak, &loop](BadDataPeer peer) {
            // Comes from libtorrent's side, while tasksByHandle has no lock and belongs to the
            // loop; so the peer is moved into a posted call.
            boost::asio::post(loop, [weak, peer = std::move(peer)] {
                if (auto alive = weak.lock())
                    alive->reportBadPeer(peer);
            });
        });
    });

    // One place for each of libtorrent's metrics, since find_metric_idx gives positions in that
    // full list. Zeros stand until the first statistics arrive.
    counters.assign(lt::session_stats_metrics().size(), 0);
    for (const MetricRow& row : metricRows)
        metricIndexes.emplace_back(std::string(row.key), lt::find_metric_idx(row.metric));
    // Needs the session to exist: setPeerBlocklist installs a filter only into a live one.
    loadBlocklist();
    tick();
}

// Returns before the torrent is added. The outcome comes as an add_torrent_alert, and handleAlert
// then tells the task. After the session's end the call does nothing.
void Session::Impl::addTorrent(const std::shared_ptr<BtTask>& task, lt::add_torrent_params& params)
{
    if (!session)
        return;
    // The raw pointer serves as the key into pendingAdds and is not followed, as the task may be
    // gone when the alert arrives.
    params.userdata = lt::client_data_t(task.get());
    pendingAdds[task.get()] = task;
    session->async_add_torrent(params);
}

// The handle stays in tasksByHandle until the torrent_removed_alert comes, and the task hears of
// the removal there.
void Session::Impl::removeTorrent(const lt::torrent_handle& handle)
{
    if (session)
        session->remove_torrent(handle);
}

// Counts the holders, so calls must come in pairs. Two holders make 2; when one leaves, 1 remains
// and nothing changes; when the second leaves, libtorrent may close redundant connections again.
void Session::Impl::keepSeeds(bool keep)
{
    const bool before = seedKeepers > 0;
    seedKeepers = std::max(0, seedKeepers + (keep ? 1 : -1));
    // Settings are sent just when the count leaves 0 or returns to it. The count itself is kept
    // even without a session.
    if (!session || before == (seedKeepers > 0))
        return;
    Pack pack;
    pack.set_bool(Pack::close_redundant_connections, seedKeepers == 0);
    session->apply_settings(std::move(pack));
}

// The revision goes up only when the filter really changes. Comparing the exported ranges makes
// the same addresses in another order count as equal.
uint64_t Session::Impl::setPeerBlocklist(const Blocklist& blocklist)
{
    if (session) {
        lt::ip_filter filter = toIpFilter(blocklist);
        if (filter.export_filter() != session->get_ip_filter().export_filter()) {
            session->set_ip_filter(std::move(filter));
            ++blocklistRevision;
        }
    }
    // Set even when the filter is unchanged, since different rules can cover the same addresses:
    // one whole range is one rule, its two halves are two.
    blocklistRules = blocklist.ruleCount;
    return blocklistRevision;
}

void Session::Impl::loadBlocklist()
{
    const std::string path = engine.options()->get("bt-peer-blocklist");
    if (path.empty()) {
        // An emptied option lifts the blocking: an empty list replaces the filter.
        setPeerBlocklist(Blocklist{});
        return;
    }
    const std::optional<std::string> text = readFile(path);
    // An unreadable file leaves the present filter in force, unlike an empty path.
    if (!text) {
        log::warn("Cannot read the peer blocklist {}", path);
        return;
    }
    const Blocklist blocklist = parseBlocklist(*text);
    log::info("Peer blocklist {}: {} rules, {} lines skipped", path, blocklist.ruleCount, blocklist.skippedLines);
    setPeerBlocklist(blocklist);
}

// Arms its own timer again each time, so one call from start keeps it going until the session
// ends.
void Session::Impl::tick()
{
    if (!session)
        return;
    // Distributed copies too: without the flag libtorrent reports none, and
    // a download's "availability" could never show.
    session->post_torrent_updates(lt::torrent_handle::query_accurate_download_counters |
                                  lt::torrent_handle::query_pieces | lt::torrent_handle::query_distributed_copies);
    // The count is tested before it goes up, so with a count from 0 the statistics are asked for
    // at ticks 0, 10, 20 and so on.
    if (tickCount++ % statsEveryTicks == 0)
        session->post_session_stats();
    // Measured from now, so a late tick moves the following ones back and they do not pile up.
    tickTimer.expires_after(tickInterval);
    // The weak pointer keeps a waiting timer from holding Impl alive. A cancelled wait arrives
    // with an error and ends the chain.
    tickTimer.async_wait([weak = weak_from_this()](const boost::system::error_code& ec) {
        auto self = weak.lock();
        if (!ec && self)
            self->tick();
    });
}

void Session::Impl::pumpAlerts()
{
    // Cleared before the alerts are taken: one that arrives in between posts another pump, at
    // worst an empty one. Cleared afterwards, that alert could lie unseen until the next.
    alertsPending = false;
    if (!session)
        return;
    std::vector<lt::alert*> alerts;
    // The alerts remain libtorrent's and are valid until the next pop_alerts, so a handler must
    // copy what it wants to keep.
    session->pop_alerts(&alerts);
    for (const lt::alert* alert : alerts) {
        // Caught alert by alert: the whole batch has already left the queue, and one failure would
        // otherwise lose the rest of it.
        try {
            handleAlert(*alert);
        } catch (const std::exception& e) {
            log::error("BitTorrent alert {} failed: {}", alert->what(), e.what());
        }
        // A handler may end the session (a task's last stop during shutdown);
        // the alerts then belong to a destroyed session.
        if (!session)
            return;
    }
}

// The order of the tests matters. The add, removed and performance alerts are torrent alerts as
// well, so they must be picked out before the general branch that passes such alerts to the task.
void Session::Impl::handleAlert(const lt::alert& alert)
{
    if (alert.category() & lt::alert_category::error)
        log::debug("BitTorrent: {}", alert.message());
    // Null both for a handle that is not in the map and for a task that no longer exists.
    const auto owner = [this](const lt::torrent_handle& handle) -> std::shared_ptr<BtTask> {
        const auto it = tasksByHandle.find(handle);
        return it == tasksByHandle.end() ? nullptr : it->second.lock();
    };
    if (const auto* a = lt::alert_cast<lt::add_torrent_alert>(&alert)) {
        const BtTask* key = a->params.userdata.get<BtTask>();
        std::weak_ptr<BtTask> weak;
        if (const auto it = pendingAdds.find(key); it != pendingAdds.end()) {
            weak = it->second;
            pendingAdds.erase(it);
        }
        std::shared_ptr<BtTask> task = weak.lock();
        if (!a->error) {
            // A task that vanished while its add was under way leaves a torrent nobody owns, so it
            // is taken out again.
            if (task) {
                tasksByHandle[a->handle] = weak;
                task->torrent().onAdded(a->handle);
            } else {
                session->remove_torrent(a->handle);
            }
        } else if (task) {
            task->torrent().onAddFailed(a->error);
        }
        return;
    }
    if (const auto* a = lt::alert_cast<lt::state_update_alert>(&alert)) {
        for (const lt::torrent_status& status : a->status)
            if (auto task = owner(status.handle))
                task->torrent().onStatus(status);
        ++statusUpdates;
        return;
    }
    if (const auto* a = lt::alert_cast<lt::torrent_removed_alert>(&alert)) {
        // Looked up before the erase, which would lose the task; told after it, when the handle no
        // longer leads to the task.
        std::shared_ptr<BtTask> task = owner(a->handle);
        tasksByHandle.erase(a->handle);
        if (task)
            task->torrent().onRemoved();
        return;
    }
    if (lt::alert_cast<lt::performance_alert>(&alert)) {
        log::info("BitTorrent: {}", alert.message());
        return;
    }
    // alert_cast works on concrete alert types, and torrent_alert is a base class, hence the
    // dynamic_cast.
    if (const auto* a = dynamic_cast<const lt::torrent_alert*>(&alert)) {
        if (auto task = owner(a->handle))
            task->torrent().onAlert(alert);
        return;
    }
    if (const auto* a = lt::alert_cast<lt::session_stats_alert>(&alert)) {
        const auto values = a->counters();
        // The smaller of the two sizes, so the copy runs past the end of neither.
        const size_t n = std::min(counters.size(), static_cast<size_t>(values.size()));
        std::copy_n(values.begin(), n, counters.begin());
    } else if (const auto* a = lt::alert_cast<lt::listen_succeeded_alert>(&alert)) {
        // One entry per address: a later success on the same address replaces the port. The
        // brackets are there because status appends ":" and the port.
        listenEndpoints[addressText(a->address, true)] = a->port;
        log::info("BitTorrent: {}", alert.message());
    } else if (const auto* a = lt::alert_cast<lt::listen_failed_alert>(&alert)) {
        log::warn("BitTorrent: cannot listen on {}: {}", addressText(a->address, false), a->error.message());
    } else if (const auto* a = lt::alert_cast<lt::portmap_alert>(&alert)) {
        (a->map_protocol == lt::portmap_protocol::tcp ? mappedTcpPort : mappedUdpPort) = a->external_port;
        // A mapping that succeeds wipes the error of an earlier one, of whichever protocol.
        portMappingError.clear();
    } else if (const auto* a = lt::alert_cast<lt::portmap_error_alert>(&alert)) {
        portMappingError = a->error.message();
        log::info("BitTorrent: port mapping failed: {}", portMappingError);
    } else if (const auto* a = lt::alert_cast<lt::external_ip_alert>(&alert)) {
        externalIp = a->external_address.to_string();
    } else if (const auto* a = lt::alert_cast<lt::alerts_dropped_alert>(&alert)) {
        // The alert carries one bit for each kind of alert, so this adds up the kinds that lost
        // some, not the single alerts lost.
        droppedAlerts += a->dropped_alerts.count();
    }
}

void Session::Impl::reportBadPeer(const BadDataPeer& peer)
{
    // A torrent that has left the session closed its connections itself.
    const auto it = tasksByHandle.find(peer.torrent);
    // Null also when the task itself is gone; the report is then dropped without a word.
    const std::shared_ptr<BtTask> task = it == tasksByHandle.end() ? nullptr : it->second.lock();
    if (task)
        log::notice("{}: {}", formatGid(task->gid()), describeBadPeer(peer));
}

// Needs the live session, so shutdown calls it before the reset. With the DHT disabled it leaves
// an earlier file as it is.
void Session::Impl::saveDhtState()
{
    if (!engine.options()->getBool("enable-dht"))
        return;
    const std::string path = dhtStatePath();
    const std::vector<char> bytes =
        lt::write_session_params_buf(session->session_state(lt::session_handle::save_dht_state),
                                     lt::session_handle::save_dht_state);
    if (!writeFileAtomic(path, std::string_view(bytes.data(), bytes.size())))
        log::warn("Cannot save the DHT state to {}", path);
}

// The steps depend on their order: first the sources of new work are silenced, then the state is
// saved, then the session is destroyed, and the tasks are told last.
void Session::Impl::shutdown()
{
    if (shutDown || !session)
        return;
    // Set before the rest, so a call that comes back in from one of the steps returns at once.
    shutDown = true;
    tickTimer.cancel();
    // An empty function takes the place of the notifier, so alerts raised while the session closes
    // post no more pumps.
    session->set_alert_notify([] {});
    saveDhtState();
    // Blocks until libtorrent has wound the session down. The stop_tracker_timeout of 2 seconds
    // among the fixed values keeps slow trackers from drawing this out.
    session.reset();
    // Torrents still in the session went with it: their tasks keep only
    // what they last heard, and no handle that would throw.
    std::vector<std::shared_ptr<BtTask>> left;
    for (const auto& [handle, weak] : tasksByHandle)
        if (auto task = weak.lock())
            left.push_back(std::move(task));
    // Adds still without an outcome will not get one now, so their tasks are told as well.
    for (const auto& [key, weak] : pendingAdds)
        if (auto task = weak.lock())
            left.push_back(std::move(task));
    // Both maps are emptied before any task is told. The strong pointers in the local list keep
    // the tasks alive, and a task that calls back cannot disturb a loop over the maps.
    tasksByHandle.clear();
    pendingAdds.clear();
    for (const auto& task : left)
        task->torrent().onSessionEnded();
}

}  // namespace tulvo::bt
