// What a BitTorrent download reports (lengths, speeds, files, status keys)
// and the operations on its running torrent behind the BitTorrent RPC
// methods. Reports read the last status of the run and the stored
// parameters, never the handle: they must hold after the session has ended.
#include <algorithm>
#include <cmath>
#include <map>

#include <boost/asio/ip/address.hpp>
#include <fmt/format.h>
#include <libtorrent/announce_entry.hpp>
#include <libtorrent/error_code.hpp>
#include <libtorrent/peer_info.hpp>
#include <nlohmann/json.hpp>

#include "bt/bt_task.h"
#include "bt/bt_task_lt.h"
#include "bt/torrent_options.h"
#include "bt/torrent_params_lt.h"
#include "core/error.h"
#include "core/options.h"
#include "core/path.h"
#include "core/text.h"

namespace tulvo::bt {

namespace lt = libtorrent;

namespace {

// Pieces as BitTorrent writes a bitfield: the first piece in the highest bit
// of the first byte, in lower-case hex.
std::string bitfieldHex(const lt::typed_bitfield<lt::piece_index_t>& pieces)
{
    // Rounds up to whole bytes: 9 pieces need (9 + 7) / 8 = 2 bytes, no pieces give an empty
    // string. The bytes start at zero, so the spare low bits of the last byte stay clear.
    std::string bytes((static_cast<size_t>(pieces.size()) + 7) / 8, '\0');
    // With ten pieces of which 0 and 9 are present, piece 0 sets 0x80 in byte 0 and piece 9 sets
    // 0x80 >> 1 = 0x40 in byte 1, giving "8040".
    for (int i = 0; i < pieces.size(); ++i)
        if (pieces.get_bit(lt::piece_index_t(i)))
            bytes[static_cast<size_t>(i / 8)] = static_cast<char>(bytes[static_cast<size_t>(i / 8)] | (0x80 >> (i % 8)));
    return toHex(bytes);
}

// A version-1 or version-2 info hash; "" when the torrent has none of that kind.
template <typename Hash>
std::string hashHex(const Hash& hash)
{
    // The length comes from the hash type, so the same code gives 40 digits for a 20-byte
    // version-1 hash and 64 for a 32-byte version-2 one.
    return hash.is_all_zeros() ? "" : toHex(reinterpret_cast<const unsigned char*>(hash.data()), hash.size());
}

const char* flag(bool on) { return on ? "true" : "false"; }

// Six decimals hold one part per million exactly: 250000 gives "0.250000". The divisor is a double
// because an integer division would cut every value below 1000000 to 0.
std::string ratio(int ppm) { return fmt::format("{:.6f}", ppm / 1000000.0); }

// The one-letter peer flags: interest and choking in both directions, then
// how the connection came and runs, then where the peer was learned.
std::string peerFlags(const lt::peer_info& peer)
{
    using pi = lt::peer_info;
    const auto has = [&peer](lt::peer_flags_t f) { return bool(peer.flags & f); };
    std::string out;
    // Our side of the download: "d" when we want pieces but the peer chokes us, "D" when we want
    // them and may ask, "K" when the peer would serve us and we want nothing. Choked without
    // interest gets no letter.
    if (has(pi::interesting))
        out += has(pi::remote_choked) ? "d" : "D";
    else if (!has(pi::remote_choked))
        out += "K";
    // The same for the upload side: "u" when the peer wants pieces and we choke it, "U" when we
    // let it ask, "?" when it is unchoked but not interested.
    if (has(pi::remote_interested))
        out += has(pi::choked) ? "u" : "U";
    else if (!has(pi::choked))
        out += "?";
    if (has(pi::optimistic_unchoke))
        out += "O";
    if (has(pi::snubbed))
        out += "S";
    if (!has(pi::outgoing_connection))
        out += "I";
    // At most one encryption letter: full RC4 wins over a connection where only the handshake was
    // encrypted.
    if (has(pi::rc4_encrypted))
        out += "E";
    else if (has(pi::plaintext_encrypted))
        out += "e";
    if (has(pi::utp_socket))
        out += "P";
    // The sources are independent bits, so one peer may get several letters. Tracker, resume and
    // incoming have none here; peerJson names them under "sources".
    if (peer.source & pi::pex)
        out += "X";
    if (peer.source & pi::dht)
        out += "H";
    if (peer.source & pi::lsd)
        out += "L";
    // A TCP peer we connected to, found by DHT, that serves us while it wants nothing and stays
    // choked reads "DH".
    return out;
}

struct SourceName {
    lt::peer_source_flags_t source;
    const char* name;
};
// The order here is the order of the names in a peer's "sources".
const SourceName peerSources[] = {
    {lt::peer_info::tracker, "tracker"}, {lt::peer_info::dht, "dht"},         {lt::peer_info::pex, "pex"},
    {lt::peer_info::lsd, "lsd"},         {lt::peer_info::resume_data, "resume"}, {lt::peer_info::incoming, "incoming"},
};

}  // namespace

Json peerJson(const lt::peer_info& peer)
{
    using pi = lt::peer_info;
    const auto has = [&peer](lt::peer_flags_t f) { return bool(peer.flags & f); };
    Json out = Json::object();
    out["ip"] = peer.ip.address().to_string();
    out["port"] = std::to_string(peer.ip.port());
    // The peer id is raw bytes that need not be valid UTF-8, which a JSON string must be, hence
    // the percent-encoding.
    out["peerId"] = percentEncode(std::string_view(peer.pid.data(), peer.pid.size()));
    out["peerClientName"] = peer.client;
    out["bitfield"] = bitfieldHex(peer.pieces);
    out["amChoking"] = flag(has(pi::choked));
    out["peerChoking"] = flag(has(pi::remote_choked));
    // libtorrent's speeds count protocol messages too, while the totals below are payload alone,
    // so the two do not add up to each other.
    out["downloadSpeed"] = std::to_string(peer.down_speed);
    out["uploadSpeed"] = std::to_string(peer.up_speed);
    out["downloaded"] = std::to_string(peer.total_download);
    out["uploaded"] = std::to_string(peer.total_upload);
    out["progress"] = ratio(peer.progress_ppm);
    out["seeder"] = flag(has(pi::seed));
    out["state"] = has(pi::connecting) ? "connecting" : has(pi::handshake) ? "handshaking" : "connected";
    out["transport"] = has(pi::utp_socket) ? "utp" : "tcp";
    // The strongest layer is named: the tests run from TLS down, and a peer with several of these
    // flags shows the first that matches.
    out["encryption"] = has(pi::ssl_socket)            ? "tls"
                        : has(pi::rc4_encrypted)       ? "rc4"
                        : has(pi::plaintext_encrypted) ? "encryptedHandshake"
                                                       : "plain";
    out["incoming"] = flag(!has(pi::outgoing_connection));
    out["flags"] = peerFlags(peer);
    Json sources = Json::array();
    // A peer learned from both a tracker and peer exchange gives ["tracker","pex"]; one with no
    // known source gives an empty array.
    for (const SourceName& s : peerSources)
        if (peer.source & s.source)
            sources.push_back(s.name);
    out["sources"] = std::move(sources);
    return out;
}

Json trackerJson(const lt::announce_entry& tracker, const std::vector<std::string>& userTrackers,
                 bool fromTorrentFile)
{
    // Built once to compare each entry's last error against; libtorrent reports a skipped announce
    // as an error like a real one.
    const lt::error_code skippedAnnounce(lt::errors::announce_skipped, lt::libtorrent_category());
    // -1 is libtorrent's own mark for an unknown scrape figure. Starting there and taking the
    // maximum keeps "-1" until some endpoint has a figure.
    int failures = 0, seeders = -1, leechers = -1, downloads = -1;
    bool updating = false;
    std::string error, message;
    int64_t nextAnnounce = -1;
    const auto now = lt::clock_type::now();
    // One tracker is announced to from several local endpoints, and for each info hash of the
    // torrent. They may describe the same swarm, so the figures are combined by maximum, not
    // summed: 12 and 7 seeders show as 12.
    for (const lt::announce_endpoint& endpoint : tracker.endpoints) {
        for (const lt::announce_infohash& entry : endpoint.info_hashes) {
            // An endpoint libtorrent skipped as unreachable never failed.
            if (entry.last_error == skippedAnnounce)
                continue;
            failures = std::max(failures, int{entry.fails});
            seeders = std::max(seeders, entry.scrape_complete);
            leechers = std::max(leechers, entry.scrape_incomplete);
            downloads = std::max(downloads, entry.scrape_downloaded);
            updating = updating || entry.updating;
            // A later entry with an error or message replaces the text of an earlier one, so the
            // last in endpoint order is shown.
            if (entry.last_error)
                error = entry.last_error.message();
            if (!entry.message.empty())
                message = entry.message;
            // Only times still ahead count, and the nearest one wins: waits of 90 and 30 seconds
            // give 30. The -1 start means none was found yet, so the first always gets in.
            if (entry.next_announce > now) {
                const int64_t seconds =
                    std::chrono::duration_cast<std::chrono::seconds>(entry.next_announce - now).count();
                if (nextAnnounce < 0 || seconds < nextAnnounce)
                    nextAnnounce = seconds;
            }
        }
    }
    // The URL is matched against the user's list before the source bits are read, so a tracker
    // that is in both the option and the torrent shows as "user". So does one with none of the
    // tested bits.
    std::string source = "user";
    if (std::find(userTrackers.begin(), userTrackers.end(), tracker.url) == userTrackers.end()) {
        if (tracker.source & lt::announce_entry::source_torrent)
            source = "torrent";
        // A loaded torrent file's trackers travel in the add parameters, which
        // libtorrent marks as a magnet link's.
        else if (tracker.source & lt::announce_entry::source_magnet_link)
            source = fromTorrentFile ? "torrent" : "magnet";
        else if (tracker.source & lt::announce_entry::source_tex)
            source = "exchange";
    }
    Json out = Json::object();
    out["url"] = tracker.url;
    out["tier"] = std::to_string(tracker.tier);
    out["source"] = source;
    // An announce under way hides the rest, and a tracker that has answered counts as working even
    // if an entry holds an error; that error then shows only in "message".
    out["status"] = updating ? "updating" : tracker.verified ? "working" : !error.empty() ? "error" : "notContacted";
    out["failures"] = std::to_string(failures);
    out["seeders"] = std::to_string(seeders);
    out["leechers"] = std::to_string(leechers);
    out["downloads"] = std::to_string(downloads);
    // With no announce ahead the -1 becomes "0", so readers never see a negative wait.
    out["nextAnnounce"] = std::to_string(std::max<int64_t>(nextAnnounce, 0));
    out["updating"] = flag(updating);
    out["verified"] = flag(tracker.verified);
    // The error text wins over the tracker's own message, and the key is left out when there is
    // neither.
    if (!error.empty() || !message.empty())
        out["message"] = !error.empty() ? error : message;
    return out;
}

namespace {

// "ADDRESS:PORT", "[IPV6]:PORT" or "IPV6:PORT" with a literal address; the
// port is what follows the last colon.
std::optional<lt::tcp::endpoint> peerEndpoint(std::string_view text)
{
    // The last colon is taken because an IPv6 host holds colons of its own; text without any colon
    // has no port and is refused.
    const size_t colon = text.rfind(':');
    if (colon == std::string_view::npos)
        return std::nullopt;
    std::string_view host = text.substr(0, colon);
    // Brackets go only when something stands between them; a bare "[]" stays as it is and fails as
    // an address below.
    if (host.size() > 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    // Port 0 cannot be connected to, and the upper bound keeps the cast to 16 bits below from
    // cutting the number.
    const std::optional<int64_t> port = parseUnsigned(text.substr(colon + 1));
    if (!port || *port < 1 || *port > 65535)
        return std::nullopt;
    // The overload with an error code reports a bad address instead of throwing, which addPeers
    // relies on. It resolves no names, so a host name is refused too.
    boost::system::error_code ec;
    const lt::address address = boost::asio::ip::make_address(std::string(host), ec);
    if (ec)
        return std::nullopt;
    return lt::tcp::endpoint(address, static_cast<unsigned short>(*port));
}

}  // namespace

// --- lengths, speeds and files

int64_t BtTask::totalLength() const
{
    const Torrent& t = *torrent_;
    // The last status outlives its run, so having seen one is not enough: once the phase is Idle,
    // the length comes from the stored parameters and the present file selection.
    return t.statusSeen && t.phase != Phase::Idle ? t.lastStatus.total_wanted : t.wantedLength();
}

int64_t BtTask::completedLength() const
{
    const Torrent& t = *torrent_;
    // While libtorrent checks, its count climbs from what it has hashed so far; the stored pieces
    // below answer instead.
    if (t.phase != Phase::Idle && t.statusSeen && !checking(t.lastStatus))
        return t.lastStatus.total_wanted_done;
    const auto& p = t.params();
    if (!p.ti || p.have_pieces.empty())
        return 0;
    // Every piece is counted at full length though the last may be shorter, so the sum is capped:
    // 10 pieces of 100 bytes with 950 wanted give 950, not 1000.
    return std::min<int64_t>(int64_t{p.have_pieces.count()} * p.ti->piece_length(), t.wantedLength());
}

int64_t BtTask::receivedLength() const { return torrent_->fetched; }

// Outside a live run the speed is 0 at once, whatever the meter still holds from its last samples.
int64_t BtTask::downloadSpeed() const { return torrent_->live() ? torrent_->downloadMeter.rate(steadyNanos()) : 0; }

int64_t BtTask::uploadSpeed() const { return torrent_->live() ? torrent_->uploadMeter.rate(steadyNanos()) : 0; }

int64_t BtTask::uploadLength() const
{
    // No phase test is needed here: libtorrent's all-time count continues from the total the
    // torrent was added with, so it stays right after the run has ended.
    return torrent_->statusSeen ? torrent_->lastStatus.all_time_upload : torrent_->params().total_uploaded;
}

int32_t BtTask::connections() const { return torrent_->live() ? torrent_->lastStatus.num_peers : 0; }

std::vector<FileEntry> BtTask::files() const
{
    const Torrent& t = *torrent_;
    const auto& p = t.params();
    const std::string dir = options()->get("dir");
    std::vector<FileEntry> entries;
    // Without metadata the files are unknown, so one entry stands for the whole download, with its
    // length left at the default.
    if (!p.ti) {
        FileEntry entry;
        entry.index = 1;
        const std::string name = sanitizeFileName(params_.name());
        // The name comes from outside, from the magnet link, so it is cleaned before it becomes
        // part of a path. If nothing is left of it, the info hash serves as the name.
        entry.path = resolvePath(dir, name.empty() ? infoHash() : name);
        entries.push_back(std::move(entry));
        return entries;
    }
    const lt::file_storage& storage = p.ti->files();
    const std::vector<uint8_t> selected = t.selection(storage.num_files());
    // Per-file progress at piece granularity from the pieces present: the
    // last status's while the torrent is in the session (it asks for the
    // piece bitfield on every update), else the stored ones.
    const lt::typed_bitfield<lt::piece_index_t>& pieces =
        t.statusSeen && t.phase != Phase::Idle && !t.lastStatus.pieces.empty() ? t.lastStatus.pieces
                                                                                 : p.have_pieces;
    // Kept in 64 bits so that the products of piece number and piece length below cannot overflow
    // on large torrents.
    const int64_t pieceLength = storage.piece_length();
    for (const lt::file_index_t index : storage.file_range()) {
        // Padding files are hidden but keep their number: with padding at position 2, the entries
        // shown are 1 and 3. The selection is indexed by the same torrent positions.
        if (storage.pad_file_at(index))
            continue;
        FileEntry entry;
        entry.index = static_cast<int32_t>(index) + 1;
        entry.path = t.filePath(index);
        entry.length = storage.file_size(index);
        entry.selected = selected[static_cast<size_t>(index)] > 0;
        // An unselected file still goes through the pieces, since pieces it shares with selected
        // neighbours may hold part of it.
        if (t.dataComplete && entry.selected) {
            entry.completedLength = entry.length;
        } else if (entry.length > 0 && !pieces.empty()) {
            // Adds the overlap of each present piece with the file. With 100-byte pieces, a file
            // at offset 250 of length 200 spans pieces 2, 3 and 4, worth 50, 100 and 50 bytes;
            // with only 2 and 4 present it shows 100.
            const int64_t begin = storage.file_offset(index), end = begin + entry.length;
            for (int64_t piece = begin / pieceLength; piece * pieceLength < end; ++piece) {
                if (piece < pieces.size() && pieces.get_bit(lt::piece_index_t(static_cast<int>(piece))))
                    entry.completedLength +=
                        std::min(end, (piece + 1) * pieceLength) - std::max(begin, piece * pieceLength);
            }
        }
        entries.push_back(std::move(entry));
    }
    return entries;
}

std::vector<std::string> BtTask::uris() const
{
    if (!source_.empty())
        return {source_};
    return {params_.magnetUri()};
}

// --- status

std::string BtTask::stateName() const
{
    const Torrent& t = *torrent_;
    // The task's own state decides first; only an active task is described by what its torrent is
    // doing.
    switch (state()) {
    case TaskState::Waiting:
        return "queued";
    case TaskState::Paused:
        return "paused";
    case TaskState::Complete:
    case TaskState::Removed:
        return "stopped";
    case TaskState::Error:
        return "error";
    case TaskState::Active:
        break;
    }
    // A held torrent reads as "stopping" only until the task itself is paused; from then on the
    // switch above has already answered "paused".
    if (t.phase == Phase::Stopping || t.phase == Phase::Removing || t.phase == Phase::Held)
        return "stopping";
    // Covers the time before the session has the torrent and the gap until its first status, when
    // lastStatus says nothing about this run yet.
    if (!t.live())
        return "adding";
    switch (t.lastStatus.state) {
    case lt::torrent_status::checking_files:
    case lt::torrent_status::checking_resume_data:
        return "checking";
    case lt::torrent_status::downloading_metadata:
        return "downloadingMetadata";
    case lt::torrent_status::finished:
        return "finished";
    case lt::torrent_status::seeding:
        return "seeding";
    default:
        return "downloading";
    }
}

std::string BtTask::fileSelectionState() const
{
    const Options& opts = *options();
    // An empty source marks a magnet download. Its choice is open only once the metadata has
    // arrived, the option asks for the pause, and the task is not running.
    if (!source_.empty() || !torrent_->params().ti || !opts.getBool("pause-metadata") ||
        (state() != TaskState::Waiting && state() != TaskState::Paused))
        return "none";
    return opts.get("select-file").empty() ? "awaiting" : "ready";
}

namespace {

// The keys of the pieces, and of a check while one runs.
void writePieceKeys(Json& out, const std::vector<std::string>& keys, const BtTask::Torrent& t)
{
    const auto& p = t.params();
    const lt::torrent_status& s = t.lastStatus;
    if (p.ti) {
        if (wantsKey(keys, "pieceLength"))
            out["pieceLength"] = std::to_string(p.ti->piece_length());
        if (wantsKey(keys, "numPieces"))
            out["numPieces"] = std::to_string(p.ti->num_pieces());
        if (wantsKey(keys, "bitfield"))
            out["bitfield"] = bitfieldHex(t.live() ? s.pieces : p.have_pieces);
    }
    // Narrower than the "checking" of stateName, which also covers the check of resume data; these
    // keys appear only while files are hashed.
    if (t.live() && s.state == lt::torrent_status::checking_files) {
        // The progress is a fraction from 0 to 1: 1000 wanted bytes at 0.25 give "250". The
        // product is taken in double because a float would lose digits on large lengths.
        if (wantsKey(keys, "verifiedLength"))
            out["verifiedLength"] =
                std::to_string(static_cast<int64_t>(static_cast<double>(s.total_wanted) * double{s.progress}));
        if (wantsKey(keys, "verifyIntegrityPending"))
            out["verifyIntegrityPending"] = "true";
    }
}

// Trackers by tier, ascending; one beyond the tier list is in tier 0.
Json announceTiers(const lt::add_torrent_params& p)
{
    // The map sorts the tiers, and within a tier the list order stays. Trackers A, B, C with tiers
    // 1, 0 give [[B, C], [A]], C having no tier of its own.
    std::map<int, Json> tiers;
    for (size_t i = 0; i < p.trackers.size(); ++i) {
        const int tier = i < p.tracker_tiers.size() ? p.tracker_tiers[i] : 0;
        auto [it, added] = tiers.try_emplace(tier, Json::array());
        it->second.push_back(p.trackers[i]);
    }
    Json announce = Json::array();
    for (auto& [tier, urls] : tiers)
        announce.push_back(std::move(urls));
    return announce;
}

// What the metadata says, or the name a magnet link gave while it is missing.
void writeMetadataKeys(Json& bt, const lt::add_torrent_params& p)
{
    if (!p.ti) {
        if (!p.name.empty())
            bt["info"] = Json{{"name", p.name}};
        return;
    }
    bt["info"] = Json{{"name", p.ti->name()}};
    bt["mode"] = p.ti->num_files() > 1 ? "multi" : "single";
    bt["privateTorrent"] = flag(p.ti->priv());
    // This libtorrent keeps comment and date in the metadata only.
    if (!p.ti->comment().empty())
        bt["comment"] = p.ti->comment();
    // libtorrent gives 0 when the metadata has no date; the key is then left out.
    if (p.ti->creation_date() > 0)
        bt["creationDate"] = static_cast<int64_t>(p.ti->creation_date());
}

// The swarm and times of a running torrent, from its last status.
void writeSwarmKeys(Json& bt, const lt::torrent_status& s, bool seeding)
{
    bt["numPeers"] = std::to_string(s.num_peers);
    bt["numSeeds"] = std::to_string(s.num_seeds);
    // libtorrent gives -1 while no tracker has told these figures; they show as "0".
    bt["numComplete"] = std::to_string(std::max(s.num_complete, 0));
    bt["numIncomplete"] = std::to_string(std::max(s.num_incomplete, 0));
    bt["progress"] = ratio(s.progress_ppm);
    // A negative value means libtorrent has no availability to give, as when it seeds, so the key
    // is left out.
    if (s.distributed_copies >= 0)
        bt["availability"] = fmt::format("{:.3f}", s.distributed_copies);
    bt["currentTracker"] = s.current_tracker;
    bt["activeTime"] = std::to_string(s.active_duration.count());
    bt["finishedTime"] = std::to_string(s.finished_duration.count());
    // Counts from when the wanted files were done, not from when the whole torrent was, so a
    // download of some of the files has a seeding time too.
    bt["seedingTime"] = seeding ? std::to_string(s.finished_duration.count()) : "0";
}

}  // namespace

void BtTask::writeStatus(Json& out, const std::vector<std::string>& keys) const
{
    Task::writeStatus(out, keys);
    const Torrent& t = *torrent_;
    const auto& p = t.params();
    const bool live = t.live();
    if (wantsKey(keys, "infoHash"))
        out["infoHash"] = infoHash();
    // The key is present for a torrent that is not live as well, with "0".
    if (wantsKey(keys, "numSeeders"))
        out["numSeeders"] = std::to_string(live ? t.lastStatus.num_seeds : 0);
    if (wantsKey(keys, "seeder"))
        out["seeder"] = flag(live && t.dataComplete);
    writePieceKeys(out, keys, t);
    // The keys select "bittorrent" only as a whole, so the work of building it is skipped unless
    // it is asked for.
    if (!wantsKey(keys, "bittorrent"))
        return;

    Json bt = Json::object();
    bt["announceList"] = announceTiers(p);
    bt["webSeeds"] = p.url_seeds;
    bt["magnetLink"] = params_.magnetUri();
    bt["infoHashV1"] = hashHex(p.info_hashes.v1);
    bt["infoHashV2"] = hashHex(p.info_hashes.v2);
    bt["state"] = stateName();
    bt["fileSelectionState"] = fileSelectionState();
    writeMetadataKeys(bt, p);
    // Without a live run the swarm keys are missing from the object, while the stored parameters
    // still fill the rest.
    if (live)
        writeSwarmKeys(bt, t.lastStatus, t.dataComplete);
    out["bittorrent"] = std::move(bt);
}

// --- operations on the running torrent

Json BtTask::peers() const
{
    // Filled by a call that waits for libtorrent's own thread; handle() throws before it when the
    // torrent is not running.
    std::vector<lt::peer_info> list;
    torrent_->handle().get_peer_info(list);
    Json out = Json::array();
    for (const lt::peer_info& peer : list)
        out.push_back(peerJson(peer));
    return out;
}

Json BtTask::trackers() const
{
    const std::vector<lt::announce_entry> list = torrent_->handle().trackers();
    // trackerJson compares whole URLs, so blanks around the commas of the option must be trimmed
    // or a user's tracker would not be recognised.
    std::vector<std::string> userTrackers;
    for (const std::string& piece : split(options()->get("bt-tracker"), ','))
        userTrackers.emplace_back(trim(piece));
    Json out = Json::array();
    for (const lt::announce_entry& tracker : list)
        out.push_back(trackerJson(tracker, userTrackers, !source_.empty()));
    return out;
}

void BtTask::replaceTrackers(const std::vector<TrackerEntry>& trackers)
{
    // The running torrent first: a download that is not running keeps its
    // stored lists, so an error means nothing changed.
    const lt::torrent_handle& handle = torrent_->handle();
    std::vector<lt::announce_entry> entries;
    std::vector<std::string> urls;
    std::vector<int> tiers;
    for (const TrackerEntry& tracker : trackers) {
        lt::announce_entry& entry = entries.emplace_back(tracker.url);
        // libtorrent keeps a tier in one byte: without the clamp 300 would wrap to 44 and jump
        // ahead of tier 100, with it the tier is 255.
        entry.tier = static_cast<uint8_t>(std::clamp(tracker.tier, 0, 255));
        urls.push_back(tracker.url);
        tiers.push_back(tracker.tier);
    }
    handle.replace_trackers(entries);
    auto& p = torrent_->params();
    // Both lists are replaced together, as announceTiers pairs a URL with its tier by position.
    p.trackers = std::move(urls);
    p.tracker_tiers = std::move(tiers);
}

void BtTask::replaceWebSeeds(const std::vector<std::string>& urls)
{
    const lt::torrent_handle& handle = torrent_->handle();
    // Only URLs missing from the new list are removed, so a web seed in both stays undisturbed.
    // The loop runs over a copy that libtorrent returns, which the removals do not change.
    for (const std::string& url : handle.url_seeds())
        if (std::find(urls.begin(), urls.end(), url) == urls.end())
            handle.remove_url_seed(url);
    // Adding a URL the torrent already has does nothing, so kept ones may be passed again.
    for (const std::string& url : urls)
        handle.add_url_seed(url);
    torrent_->params().url_seeds = urls;
}

void BtTask::forceRecheck() { torrent_->handle().force_recheck(); }

void BtTask::forceAnnounce()
{
    // The arguments 0 and -1 below mean without delay and to all trackers.
    const lt::torrent_handle& handle = torrent_->handle();
    // The user asked for it now: a tracker's min interval only paces the
    // announces libtorrent makes on its own.
    handle.force_reannounce(0, -1, lt::torrent_handle::ignore_min_interval);
    // The call above reaches trackers only; DHT and local discovery are announced to separately.
    handle.force_dht_announce();
    handle.force_lsd_announce();
}

std::pair<int32_t, int32_t> BtTask::addPeers(const std::vector<std::string>& peers)
{
    Torrent& t = *torrent_;
    int32_t added = 0, failed = 0;
    for (const std::string& text : peers) {
        const std::optional<lt::tcp::endpoint> endpoint = peerEndpoint(text);
        if (!endpoint) {
            ++failed;
            continue;
        }
        // Tests the phase and handle itself because handle() would throw, and this method must
        // not. An active torrent whose handle is not valid has its peers queued as well.
        if (t.phase == Phase::Active && t.torrentHandle.is_valid())
            t.torrentHandle.connect_peer(*endpoint);
        else
            t.pendingPeers.push_back(*endpoint);
        // Counts addresses accepted, whether connecting or queued, not connections made; added and
        // failed together equal the number of texts given.
        ++added;
    }
    return {added, failed};
}

}  // namespace tulvo::bt
