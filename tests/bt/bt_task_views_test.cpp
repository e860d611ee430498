// What a BitTorrent download reports and the operations on its running
// torrent: before metadata, from stored pieces, while it downloads from a
// libtorrent peer on loopback, while it seeds, and after the session ended.
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <libtorrent/alert_types.hpp>
#include <libtorrent/session.hpp>
#include <libtorrent/settings_pack.hpp>
#include <nlohmann/json.hpp>

#include "bt/bt_bench.h"
#include "bt/bt_task.h"
#include "bt/bt_task_lt.h"
#include "bt/magnet.h"
#include "bt/session.h"
#include "bt/torrent_params_lt.h"
#include "support/failure.h"

namespace tulvo::bt {
namespace {

namespace lt = libtorrent;
using test::BtBench;
using test::freePort;
using tulvo::test::Failure;
using tulvo::test::failureOf;

// The GID is the 0x1234 that BtBench::task gives each download, padded to 16 hex digits.
// Operations that need a live torrent refuse with this text.
const std::string notRunning = "The torrent of GID 0000000000001234 is not running";

// writeStatus adds its keys to an object supplied by the caller, so an empty one is created first.
Json statusOf(const BtTask& task)
{
    Json out = Json::object();
    task.writeStatus(out, {});
    return out;
}

TEST(BtTaskViews, PeerFlagsStateAndEncryption)
{
    using pi = lt::peer_info;
    struct Case {
        const char* name;
        lt::peer_flags_t flags;
        lt::peer_source_flags_t sources;
        const char* expectFlags;
        const char* state;
        const char* encryption;
        const char* sourceList;
    };
    // The first letter is our side: D when we are interested and the peer lets us download, d when
    // it chokes us, K when it would let us but we are not interested. Next comes the peer's side:
    // u when it is interested and we choke it, ? when we do not choke it but it is not interested.
    // The rest mark optimistic unchoke (O), snubbed (S), incoming (I), the sources DHT (H), peer
    // exchange (X) and local discovery (L), encryption (E for RC4, e for the handshake alone) and
    // uTP (P).
    const Case cases[] = {
        {"interested in us, choked by us, from peer exchange", pi::remote_interested | pi::choked | pi::remote_choked |
                                                                    pi::outgoing_connection,
         pi::pex, "uX", "connected", "plain", R"(["pex"])"},
        {"downloading from an unchoking peer that came in, RC4", pi::interesting | pi::rc4_encrypted, pi::incoming,
         "D?IE", "connected", "rc4", R"(["incoming"])"},
        {"interested and choked, handshake-only encryption over uTP",
         pi::interesting | pi::remote_choked | pi::choked | pi::plaintext_encrypted | pi::utp_socket |
             pi::outgoing_connection | pi::handshake,
         pi::tracker | pi::dht | pi::lsd, "dePHL", "handshaking", "encryptedHandshake", R"(["tracker","dht","lsd"])"},
        {"neither interested, optimistic and snubbed, TLS", pi::optimistic_unchoke | pi::snubbed | pi::ssl_socket |
                                                               pi::outgoing_connection | pi::connecting,
         pi::resume_data, "K?OS", "connecting", "tls", R"(["resume"])"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Value-initialised, so that fields a case leaves out are zero and cannot add a letter.
        lt::peer_info peer{};
        peer.flags = c.flags;
        peer.source = c.sources;
        peer.ip = lt::tcp::endpoint(lt::make_address("::1"), 6881);
        // Parts per million: 250000 / 1000000 is 0.25, reported with six decimals.
        peer.progress_ppm = 250000;
        const Json out = peerJson(peer);
        EXPECT_EQ(out["flags"], c.expectFlags);
        EXPECT_EQ(out["state"], c.state);
        EXPECT_EQ(out["encryption"], c.encryption);
        EXPECT_EQ(out["sources"].dump(), c.sourceList);
        EXPECT_EQ(out["ip"], "::1");
        EXPECT_EQ(out["port"], "6881");
        EXPECT_EQ(out["progress"], "0.250000");
        // The direction follows from the missing outgoing_connection flag.
        EXPECT_EQ(out["incoming"], (c.flags & pi::outgoing_connection) ? "false" : "true");
    }
}

TEST(BtTaskViews, TrackerFiguresOverEndpointsAndHashes)
{
    lt::announce_entry tracker("http://127.0.0.1:1/announce");
    tracker.tier = 2;
    tracker.source = lt::announce_entry::source_torrent;
    // Two endpoints: one skipped as unreachable (its failures do not count),
    // one that failed twice and holds scrape counts for both hash versions.
    tracker.endpoints.resize(2);
    // These references point into tracker.endpoints, so the vector must have its final size before
    // they are taken. Later changes through v1 and v2 show up in the next trackerJson call.
    lt::announce_infohash& skipped = tracker.endpoints[0].info_hashes[lt::protocol_version::V1];
    skipped.last_error = lt::error_code(lt::errors::announce_skipped, lt::libtorrent_category());
    skipped.fails = 9;
    skipped.scrape_complete = 50;
    lt::announce_infohash& v1 = tracker.endpoints[1].info_hashes[lt::protocol_version::V1];
    v1.fails = 2;
    v1.scrape_complete = 3;
    v1.scrape_incomplete = 1;
    v1.last_error = lt::error_code(lt::errors::tracker_failure, lt::libtorrent_category());
    // libtorrent keeps this time in whole seconds, so the cast drops the fraction. The check below
    // therefore accepts a span of values instead of exactly 100.
    v1.next_announce = lt::time_point_cast<lt::seconds32>(lt::clock_type::now() + lt::seconds(100));
    lt::announce_infohash& v2 = tracker.endpoints[1].info_hashes[lt::protocol_version::V2];
    v2.scrape_complete = 5;
    v2.message = "welcome";

    Json out = trackerJson(tracker, {}, false);
    EXPECT_EQ(out["tier"], "2");
    EXPECT_EQ(out["source"], "torrent");
    EXPECT_EQ(out["failures"], "2");
    // The largest count is reported, not the sum: 3 and 5 give 5, and the 50 of the skipped
    // endpoint stays out.
    EXPECT_EQ(out["seeders"], "5");
    EXPECT_EQ(out["leechers"], "1");
    // No scrape gave a download count, and -1 stands for unknown.
    EXPECT_EQ(out["downloads"], "-1");
    EXPECT_EQ(out["status"], "error");
    EXPECT_EQ(out["message"], lt::error_code(lt::errors::tracker_failure, lt::libtorrent_category()).message());
    const int64_t next = std::stoll(out["nextAnnounce"].get<std::string>());
    EXPECT_TRUE(next > 90 && next <= 100) << next;

    // A user's tracker, verified, without errors: "working" with its message.
    v1.last_error.clear();
    // v1.fails is still 2 here, yet the status becomes "working": an old failure count does not
    // keep a tracker in error.
    tracker.verified = true;
    // The second argument lists the user's tracker URLs; a match there outranks the source stored
    // in the entry.
    out = trackerJson(tracker, {"http://127.0.0.1:1/announce"}, false);
    EXPECT_EQ(out["source"], "user");
    EXPECT_EQ(out["status"], "working");
    EXPECT_EQ(out["message"], "welcome");
    // An announce under way takes precedence over "working", although the tracker stays verified.
    v2.updating = true;
    EXPECT_EQ(trackerJson(tracker, {}, false)["status"], "updating");

    // Never contacted: no figures, no message key.
    const Json fresh = trackerJson(lt::announce_entry("udp://127.0.0.1:1"), {}, false);
    EXPECT_EQ(fresh["status"], "notContacted");
    EXPECT_EQ(fresh["seeders"], "-1");
    EXPECT_EQ(fresh["nextAnnounce"], "0");
    EXPECT_FALSE(fresh.contains("message"));
}

TEST(BtTaskViews, MagnetBeforeMetadataAndPeersGivenBeforeTheStart)
{
    BtBench b;
    auto task = b.task(parseMagnet("magnet:?xt=urn:btih:0123456789abcdef0123456789abcdef01234567&dn=my%20pack"));
    const std::vector<FileEntry> files = task->files();
    ASSERT_EQ(files.size(), 1u);
    // Until the metadata arrives, the link's dn value, with %20 decoded to a blank, stands in as a
    // single file of length 0.
    EXPECT_EQ(files[0].path, b.downloads / "my pack");
    EXPECT_EQ(files[0].length, 0);
    EXPECT_TRUE(files[0].selected);
    const Json status = statusOf(*task);
    // Figures that need metadata are left out altogether instead of being reported as zero.
    for (const char* key : {"pieceLength", "numPieces", "bitfield"})
        EXPECT_FALSE(status.contains(key)) << key;
    const Json& bt = status["bittorrent"];
    for (const char* key : {"mode", "privateTorrent", "numPeers", "availability"})
        EXPECT_FALSE(bt.contains(key)) << key;
    EXPECT_EQ(bt["infoHashV1"], "0123456789abcdef0123456789abcdef01234567");
    EXPECT_EQ(bt["infoHashV2"], "");
    EXPECT_EQ(bt["info"]["name"], "my pack");
    EXPECT_EQ(bt["state"], "queued");
    EXPECT_EQ(bt["fileSelectionState"], "none");
    EXPECT_EQ(status["seeder"], "false");

    // Only literal addresses with a port count.
    EXPECT_EQ(task->addPeers({"10.0.0.1:6881", "[::1]:6881", "peer-one:6881", "10.0.0.1"}),
              std::make_pair(2, 2));
    EXPECT_EQ(task->addPeers({}), std::make_pair(0, 0));
    // Port 0, port 65536 and the missing port are refused; the IPv6 address without brackets is
    // accepted, its port taken after the last colon.
    EXPECT_EQ(task->addPeers({"::1:6881", "1.2.3.4:0", "1.2.3.4:65536", "[::1]"}), std::make_pair(1, 3));

    // Not running: every live operation refuses with the same text.
    const std::vector<std::pair<const char*, std::function<void()>>> live = {
        {"peers", [&] { task->peers(); }},
        {"trackers", [&] { task->trackers(); }},
        {"replaceWebSeeds", [&] { task->replaceWebSeeds({"http://127.0.0.1:1/"}); }},
        {"forceRecheck", [&] { task->forceRecheck(); }},
        {"forceAnnounce", [&] { task->forceAnnounce(); }},
    };
    for (const auto& [name, call] : live) {
        const Failure outcome = failureOf(call);
        EXPECT_EQ(outcome.code, ErrorCode::Generic) << name;
        EXPECT_EQ(outcome.message, notRunning) << name;
    }
}

TEST(BtTaskViews, StoredPiecesGiveLengthsBitfieldAndFileProgress)
{
    BtBench b;
    TorrentParams params = b.completeTorrent();
    // A reference into params, so the bits set below are in place when params is handed to b.task.
    auto& p = params.impl().params;
    ASSERT_EQ(p.ti->num_pieces(), 7);  // 110000 bytes in 16 KiB pieces
    p.have_pieces.resize(7, false);
    p.have_pieces.set_bit(lt::piece_index_t(0));
    p.have_pieces.set_bit(lt::piece_index_t(1));
    p.have_pieces.set_bit(lt::piece_index_t(6));
    auto task = b.task(params);
    EXPECT_EQ(task->totalLength(), 110000);
    // Each stored piece counts as 16384 bytes here, even piece 6, which holds just 110000 - 98304
    // = 11696.
    EXPECT_EQ(task->completedLength(), 3 * 16384);
    const Json status = statusOf(*task);
    // Piece 0 is the highest bit: pieces 0, 1 and 6 give 1100 0010, and the eighth bit is padding.
    EXPECT_EQ(status["bitfield"], "c2");
    EXPECT_EQ(status["numPieces"], "7");
    EXPECT_EQ(status["pieceLength"], "16384");
    EXPECT_EQ(status["bittorrent"]["mode"], "multi");
    EXPECT_EQ(status["bittorrent"]["privateTorrent"], "false");
    const std::vector<FileEntry> files = task->files();
    ASSERT_EQ(files.size(), 2u);
    // a.bin ends 7232 bytes into piece 2, which is missing, so those bytes do not count.
    EXPECT_EQ(files[0].completedLength, 32768);                // a.bin: the first two pieces
    EXPECT_EQ(files[1].completedLength, 110000 - 6 * 16384);  // b.bin: its tail in the last one

    // All pieces: never more than what is wanted.
    for (int i = 0; i < 7; ++i)
        p.have_pieces.set_bit(lt::piece_index_t(i));
    auto whole = b.task(params);
    // Seven full pieces would be 114688 bytes; the total caps the figure.
    EXPECT_EQ(whole->completedLength(), 110000);
    EXPECT_EQ(statusOf(*whole)["bitfield"], "fe");
}

TEST(BtTaskViews, DownloadFromAPeerGivenByAddress)
{
    BtBench b;
    TorrentParams torrent = b.completeTorrent();
    // The seeder serves the bench's download directory while the task writes to target, so the
    // task starts with no data.
    test::LoopbackSeeder seeder(torrent.impl().params.ti, b.downloads.path());
    tulvo::test::TempDir target;
    // Slow enough to be seen downloading; done when the data is complete.
    auto task = b.task(torrent, {{"dir", target.path()}, {"seed-time", "0"}, {"max-download-limit", "40K"}});
    // Given before the torrent exists: kept, then connected once it is added.
    EXPECT_EQ(task->addPeers({"127.0.0.1:" + std::to_string(seeder.port)}), std::make_pair(1, 0));
    b.engine->add(task);

    // Declared outside the lambda so that the checks below see the list from the pass that met the
    // condition.
    Json peers;
    ASSERT_TRUE(b.runUntil([&] {
        // Tested first because peers() throws while the torrent is not running.
        if (task->stateName() != "downloading")
            return false;
        peers = task->peers();
        return !peers.empty() && peers[0]["state"] == "connected" && task->completedLength() > 0 &&
               statusOf(*task)["bittorrent"].contains("availability");
    }));
    EXPECT_EQ(peers[0]["ip"], "127.0.0.1");
    // The seeder's listening port, since the task made the connection.
    EXPECT_EQ(peers[0]["port"], std::to_string(seeder.port));
    EXPECT_EQ(peers[0]["incoming"], "false");
    EXPECT_EQ(peers[0]["seeder"], "true");
    EXPECT_EQ(peers[0]["bitfield"], "fe");
    // Either case is accepted, as the seeder may choke or unchoke the task at any moment.
    EXPECT_NE(std::string(peers[0]["flags"]).find_first_of("Dd"), std::string::npos) << peers[0].dump();
    const Json status = statusOf(*task);
    EXPECT_EQ(status["bittorrent"]["state"], "downloading");
    EXPECT_EQ(status["bittorrent"]["numPeers"], "1");
    EXPECT_EQ(status["connections"], "1");

    // With seed-time 0 the task completes once it has the data, without staying on to seed.
    ASSERT_TRUE(b.runUntil([&] { return task->state() == TaskState::Complete; }));
    EXPECT_EQ(std::count(b.events.begin(), b.events.end(), Event::BtComplete), 1);
    // Ends the session while the task object lives on, so the calls below have no live torrent to
    // ask.
    session(*b.engine).shutdown();

    // After the session: the last status and the stored parameters answer.
    EXPECT_EQ(task->totalLength(), 110000);
    EXPECT_EQ(task->completedLength(), 110000);
    EXPECT_EQ(task->downloadSpeed(), 0);
    EXPECT_EQ(task->connections(), 0);
    const std::vector<FileEntry> files = task->files();
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(files[0].completedLength, files[0].length);
    EXPECT_EQ(files[1].completedLength, files[1].length);
    const Json after = statusOf(*task);
    EXPECT_EQ(after["bitfield"], "fe");
    EXPECT_EQ(after["bittorrent"]["state"], "stopped");
    // A live figure, left out once the torrent is gone; the bitfield above is still reported.
    EXPECT_FALSE(after["bittorrent"].contains("numPeers"));
    EXPECT_EQ(failureOf([&] { task->peers(); }).message, notRunning);
}

// A tracker named in a torrent file shows as the torrent's, one carried by a
// magnet link as the link's, although libtorrent marks both alike.
TEST(BtTaskViews, TrackerSourceFollowsWhatTheDownloadWasMadeFrom)
{
    const struct {
        const char* source;
        const char* expected;
    } cases[] = {{"pack.torrent", "torrent"}, {"", "magnet"}};
    for (const auto& c : cases) {
        // A new bench for each case, because both tasks use the same GID and would otherwise share
        // a state directory.
        BtBench b;
        auto task = b.task(b.completeTorrent("http://127.0.0.1:1/announce"), {{"seed-ratio", "0"}}, c.source);
        b.engine->add(task);
        // The data is already complete on disk, so seeding is reached without a peer.
        ASSERT_TRUE(b.runUntil([&] { return task->stateName() == "seeding"; })) << c.expected;
        const Json trackers = task->trackers();
        ASSERT_EQ(trackers.size(), 1u) << c.expected;
        EXPECT_EQ(trackers[0]["source"], c.expected);
    }
}

TEST(BtTaskViews, TrackersWebSeedsRecheckAndAnnounceWhileSeeding)
{
    BtBench b;
    auto task = b.task(b.completeTorrent(), {{"seed-ratio", "0"}});

    // Not running: the call fails and the stored list stays as it was.
    const Failure refused = failureOf([&] { task->replaceTrackers({{"http://127.0.0.1:1/announce", 1}}); });
    EXPECT_EQ(refused.message, notRunning);
    EXPECT_EQ(statusOf(*task)["bittorrent"]["announceList"].dump(), "[]");

    b.engine->add(task);
    ASSERT_TRUE(b.runUntil([&] { return task->stateName() == "seeding"; }));
    EXPECT_EQ(statusOf(*task)["seeder"], "true");

    // Given out of order and out of range on purpose: tier 300 is capped at 255, the largest value
    // of libtorrent's 8-bit tier, and the result is sorted by tier.
    task->replaceTrackers({{"http://127.0.0.1:1/high", 300}, {"http://127.0.0.1:1/low", 0}});
    const Json trackers = task->trackers();
    ASSERT_EQ(trackers.size(), 2u);
    EXPECT_EQ(trackers[0]["url"], "http://127.0.0.1:1/low");
    EXPECT_EQ(trackers[0]["tier"], "0");
    EXPECT_EQ(trackers[1]["url"], "http://127.0.0.1:1/high");
    EXPECT_EQ(trackers[1]["tier"], "255");
    EXPECT_EQ(trackers[1]["source"], "user");
    EXPECT_EQ(trackers[1]["verified"], "false");
    // One inner array per tier, lowest tier first.
    EXPECT_EQ(statusOf(*task)["bittorrent"]["announceList"].dump(),
              R"([["http://127.0.0.1:1/low"],["http://127.0.0.1:1/high"]])");
    EXPECT_NO_THROW(task->forceAnnounce());

    task->replaceWebSeeds({"http://127.0.0.1:1/a/", "http://127.0.0.1:1/b/"});
    // The second call drops a/ and keeps b/, so the list is replaced and not extended.
    task->replaceWebSeeds({"http://127.0.0.1:1/b/"});
    EXPECT_EQ(statusOf(*task)["bittorrent"]["webSeeds"].dump(), R"(["http://127.0.0.1:1/b/"])");

    // A recheck reads the data again: a damaged first piece is missing after it.
    tulvo::test::writeBytes(b.downloads / "pack/a.bin", "x" + std::string(39999, 'a'));
    // The file keeps its 40000 bytes and just its first byte differs, so the hash of piece 0 is
    // what exposes the damage.
    task->forceRecheck();
    ASSERT_TRUE(b.runUntil([&] { return task->stateName() == "downloading"; }));
    // 0111 1110: piece 0 is gone and the other six remain. No peer is connected that could supply
    // it again.
    EXPECT_EQ(statusOf(*task)["bitfield"], "7e");
    EXPECT_EQ(statusOf(*task)["seeder"], "false");
    // Losing piece 0 costs a.bin 16384 bytes and leaves 23616.
    EXPECT_EQ(task->files()[0].completedLength, 40000 - 16384);

    // The session ending under a running torrent leaves the task its last
    // figures and no handle to call.
    session(*b.engine).shutdown();
    EXPECT_EQ(failureOf([&] { task->forceAnnounce(); }).message, notRunning);
    EXPECT_EQ(task->totalLength(), 110000);
    // Unlike the live operations, addPeers still accepts an address without a running torrent, as
    // it does before the start.
    EXPECT_EQ(task->addPeers({"127.0.0.1:1"}), std::make_pair(1, 0));
}

}  // namespace
}  // namespace tulvo::bt
