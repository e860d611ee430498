// The BitTorrent session's settings from the options, its status and option
// changes, and downloads run through it on loopback only (no tracker, no
// DHT): a torrent complete on disk, a hash check, a stop while adding, a
// magnet paused for its file selection beside a seeder of its own.
#include <chrono>
#include <fstream>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>
#include <libtorrent/create_torrent.hpp>
#include <libtorrent/magnet_uri.hpp>
#include <libtorrent/session.hpp>
#include <libtorrent/settings_pack.hpp>
#include <nlohmann/json.hpp>

#include "bt/bad_data_watch_lt.h"
#include "bt/blocklist.h"
#include "bt/bt_bench.h"
#include "bt/bt_test_support.h"
#include "support/failure.h"
#include "support/run_until.h"
#include "bt/bt_task.h"
#include "bt/bt_task_lt.h"
#include "bt/magnet.h"
#include "bt/session.h"
#include "bt/session_lt.h"
#include "bt/torrent_file.h"
#include "core/error.h"
#include "core/gid.h"
#include "core/options.h"
#include "core/text.h"
#include "engine/engine.h"
#include "engine/test_files.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace tulvo::bt {
namespace {

namespace lt = libtorrent;
using Pack = lt::settings_pack;

using test::BtBench;
using test::freePort;
using test::optionsOf;
using tulvo::test::failureOf;
using tulvo::test::Failure;

TEST(SessionSettings, ListenInterfacesProxyEncryptionAndLimits)
{
    struct Case {
        const char* name;
        OptionPairs options;
        std::function<void(const Pack&)> check;
    };
    const Case cases[] = {
        {"no interface: both wildcards", {{"listen-port", "6881"}}, [](const Pack& p) {
             EXPECT_EQ(p.get_str(Pack::listen_interfaces), "0.0.0.0:6881,[::]:6881");
             EXPECT_FALSE(p.has_val(Pack::outgoing_interfaces));
         }},
        {"no interface without IPv6", {{"listen-port", "6881"}, {"disable-ipv6", "true"}},
         [](const Pack& p) { EXPECT_EQ(p.get_str(Pack::listen_interfaces), "0.0.0.0:6881"); }},
        {"interfaces with blanks and brackets", {{"listen-port", "6881"}, {"bt-interface", " eth0 , [::1] ,10.0.0.1"}},
         [](const Pack& p) {
             EXPECT_EQ(p.get_str(Pack::listen_interfaces), "eth0:6881,[::1]:6881,10.0.0.1:6881");
             EXPECT_EQ(p.get_str(Pack::outgoing_interfaces), "eth0,::1,10.0.0.1");
         }},
        {"interfaces without IPv6",
         {{"listen-port", "6881"}, {"bt-interface", "eth0,[::1],10.0.0.1"}, {"disable-ipv6", "true"}},
         [](const Pack& p) {
             EXPECT_EQ(p.get_str(Pack::listen_interfaces), "eth0:6881,10.0.0.1:6881");
             EXPECT_EQ(p.get_str(Pack::outgoing_interfaces), "eth0,10.0.0.1");
         }},
        {"socks5 with user and encoded password", {{"bt-proxy", "socks5://me:p%40ss@proxy.example:1080"}},
         [](const Pack& p) {
             EXPECT_EQ(p.get_int(Pack::proxy_type), Pack::socks5_pw);
             EXPECT_EQ(p.get_str(Pack::proxy_hostname), "proxy.example");
             EXPECT_EQ(p.get_int(Pack::proxy_port), 1080);
             EXPECT_EQ(p.get_str(Pack::proxy_username), "me");
             EXPECT_EQ(p.get_str(Pack::proxy_password), "p@ss");
             EXPECT_TRUE(p.get_bool(Pack::enable_dht));
             EXPECT_FALSE(p.get_bool(Pack::enable_lsd));
             EXPECT_FALSE(p.get_bool(Pack::enable_upnp));
             EXPECT_FALSE(p.get_bool(Pack::enable_natpmp));
         }},
        {"socks4 turns DHT off", {{"bt-proxy", "socks4://proxy.example:1080"}, {"enable-dht", "true"}},
         [](const Pack& p) {
             EXPECT_EQ(p.get_int(Pack::proxy_type), Pack::socks4);
             EXPECT_FALSE(p.get_bool(Pack::enable_dht));
         }},
        {"encryption preferred", {{"bt-encryption", "preferred"}}, [](const Pack& p) {
             EXPECT_EQ(p.get_int(Pack::out_enc_policy), Pack::pe_enabled);
             EXPECT_EQ(p.get_int(Pack::in_enc_policy), Pack::pe_enabled);
         }},
        {"encryption required", {{"bt-encryption", "required"}}, [](const Pack& p) {
             EXPECT_EQ(p.get_int(Pack::out_enc_policy), Pack::pe_forced);
             EXPECT_EQ(p.get_int(Pack::in_enc_policy), Pack::pe_forced);
         }},
        {"TCP only", {{"bt-transport", "tcp"}}, [](const Pack& p) {
             EXPECT_TRUE(p.get_bool(Pack::enable_outgoing_tcp));
             EXPECT_FALSE(p.get_bool(Pack::enable_outgoing_utp));
             EXPECT_FALSE(p.get_bool(Pack::enable_incoming_utp));
         }},
        {"rate limits clamped", {{"max-overall-download-limit", "5000000000"}, {"max-overall-upload-limit", "0"}},
         [](const Pack& p) {
             EXPECT_EQ(p.get_int(Pack::download_rate_limit), 2147483647);
             EXPECT_EQ(p.get_int(Pack::upload_rate_limit), 0);
         }},
        {"fixed values", {}, [](const Pack& p) {
             EXPECT_EQ(p.get_int(Pack::alert_mask), 0x20024D);
             EXPECT_EQ(p.get_int(Pack::active_limit), -1);
             EXPECT_GE(p.get_int(Pack::hashing_threads), 1);
             EXPECT_LE(p.get_int(Pack::hashing_threads), 4);
             EXPECT_TRUE(p.get_bool(Pack::ssrf_mitigation));
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.check(makeSettings(optionsOf(c.options)));
    }
}

TEST(SessionSettings, RefusedValues)
{
    struct Case {
        const char* name;
        OptionPairs options;
        const char* message;
    };
    const Case cases[] = {
        {"user agent with a line break", {{"bt-user-agent", "a\nb"}}, "bt-user-agent must not contain line breaks"},
        {"peer id prefix too long", {{"bt-peer-id-prefix", std::string(21, 'x')}},
         "bt-peer-id-prefix must not exceed 20 bytes"},
        {"other proxy scheme", {{"bt-proxy", "ftp://proxy.example:21"}}, "bt-proxy must use http, socks4 or socks5"},
        {"socks5 without port", {{"bt-proxy", "socks5://user:secret@proxy.example"}},
         "Invalid bt-proxy socks5://proxy.example/"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Failure outcome = failureOf([&] { makeSettings(optionsOf(c.options)); });
        EXPECT_EQ(outcome.code, ErrorCode::BadInput);
        EXPECT_EQ(outcome.message, c.message);
    }
}

TEST(Session, StatusBeforeAnyReportAndOptionChanges)
{
    BtBench b;
    Session& s = session(*b.engine);
    nlohmann::ordered_json status = s.status();
    EXPECT_EQ(status["listenPort"], "0");
    EXPECT_EQ(status["announcePort"], "0");
    EXPECT_EQ(status["listenEndpoints"].dump(), "[]");
    EXPECT_EQ(status["dhtNodes"], "0");
    EXPECT_EQ(status["dhtStateHealthy"], "false");
    EXPECT_EQ(status["blocklistRules"], "0");

    // Listening is reported through the loop.
    ASSERT_TRUE(b.runUntil([&] { return s.status()["listenPort"] != "0"; }));
    EXPECT_EQ(s.status()["listenPort"], b.global->get("listen-port"));
    EXPECT_EQ(s.status()["listenEndpoints"][0], "127.0.0.1:" + b.global->get("listen-port"));
    // Trackers are told the listening port whatever bt-external-port says.
    b.global->set("bt-external-port", "4242");
    EXPECT_EQ(s.status()["announcePort"], b.global->get("listen-port"));

    s.applyOptions({"seed-ratio"});
    EXPECT_EQ(s.status()["listenEndpoints"].size(), 1u) << "an unrelated option changes nothing";
    b.global->set("listen-port", std::to_string(freePort()));
    s.applyOptions({"listen-port"});
    EXPECT_EQ(s.status()["listenEndpoints"].size(), 0u);
    ASSERT_TRUE(b.runUntil([&] { return s.status()["listenPort"] == b.global->get("listen-port"); }));

    // A refused value is logged and the old settings stay.
    b.global->set("bt-peer-id-prefix", std::string(21, 'x'));
    EXPECT_NO_THROW(s.applyOptions({"bt-peer-id-prefix"}));
}

TEST(Session, EveryPeerIsUnderTheOverallLimits)
{
    // libtorrent's own filter leaves local networks out of the global class,
    // whose limits are the overall ones.
    BtBench b;
    Session::Impl& s = session(*b.engine).impl();
    const lt::ip_filter classes = s.session->get_peer_class_filter();
    const std::uint32_t global = 1u << static_cast<std::uint32_t>(lt::session_handle::global_peer_class_id);
    const std::uint32_t local = 1u << static_cast<std::uint32_t>(lt::session_handle::local_peer_class_id);
    struct Case {
        const char* address;
        bool localToo;
    };
    const Case cases[] = {
        {"127.0.0.5", true}, {"192.168.7.5", true}, {"10.1.2.3", true},     {"172.16.0.9", true},
        {"169.254.1.1", true}, {"203.0.113.7", false}, {"::1", true},      {"fe80::1", false},
        {"2001:db8::1", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.address);
        const std::uint32_t flags = classes.access(lt::make_address(c.address));
        EXPECT_TRUE(flags & global);
        // What else libtorrent gives local peers (their own unchoke rules) stays.
        EXPECT_EQ((flags & local) != 0, c.localToo);
    }
}

TEST(BadDataWatch, NamesThePeerHowItWentAndItsPieces)
{
    const lt::error_code banned(lt::errors::too_many_corrupt_pieces, lt::libtorrent_category());
    const lt::error_code smartBanned(lt::errors::peer_banned, lt::libtorrent_category());
    const lt::error_code closed = boost::asio::error::eof;
    std::vector<int32_t> many;
    for (int32_t piece = 0; piece < static_cast<int32_t>(badPiecesListed); ++piece)
        many.push_back(piece * 2);
    struct Case {
        const char* name;
        const char* address;
        std::vector<int32_t> pieces;
        int64_t failed;
        lt::error_code reason;
        std::string expected;
    };
    const Case cases[] = {
        {"one piece, banned", "127.0.0.5", {7}, 1, banned,
         "peer 127.0.0.5:6881 banned for bad data; piece 7 failed the hash check"},
        {"banned later by the block comparison", "10.0.0.1", {3, 9}, 2, smartBanned,
         "peer 10.0.0.1:6881 banned for bad data; pieces 3, 9 failed the hash check"},
        {"left on its own", "::1", {4}, 1, closed,
         "peer [::1]:6881 left after bad data (" + closed.message() + "); piece 4 failed the hash check"},
        {"more than are listed", "127.0.0.5", many, 40, banned,
         "peer 127.0.0.5:6881 banned for bad data; pieces 0, 2, 4, 6, 8, 10, 12, 14, 16, 18, 20, 22, 24, 26, 28, 30 "
         "and 24 more failed the hash check"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BadDataPeer peer;
        peer.endpoint = lt::tcp::endpoint(lt::make_address(c.address), 6881);
        peer.pieces = c.pieces;
        peer.failedCount = c.failed;
        peer.reason = c.reason;
        EXPECT_EQ(describeBadPeer(peer), c.expected);
    }
}

TEST(Session, SameBlocklistTwiceKeepsTheRevision)
{
    BtBench b;
    Session& s = session(*b.engine);
    const Blocklist list = parseBlocklist("10.0.0.0/8\n1.2.3.4\n");
    const uint64_t first = s.setPeerBlocklist(list);
    EXPECT_EQ(s.setPeerBlocklist(list), first);
    EXPECT_EQ(s.status()["blocklistRules"], "2");
    EXPECT_EQ(s.setPeerBlocklist(parseBlocklist("1.2.3.4\n")), first + 1);
    EXPECT_EQ(s.status()["blocklistRules"], "1");
}

TEST(Session, BlocklistFileIsReadAtStartAndOnChange)
{
    BtBench b;
    const std::string path = b.state / "blocklist.txt";
    tulvo::test::writeBytes(path, "# peers\n10.0.0.0/8\nnonsense\n");
    b.global->set("bt-peer-blocklist", path);
    Session& s = session(*b.engine);
    EXPECT_EQ(s.status()["blocklistRules"], "1");
    tulvo::test::writeBytes(path, "1.2.3.4\n5.6.7.8\n");
    s.applyOptions({"bt-peer-blocklist"});
    EXPECT_EQ(s.status()["blocklistRules"], "2");
}

TEST(Session, AddsAndRemovalsAfterShutdownDoNothing)
{
    BtBench b;
    Session& s = session(*b.engine);
    s.shutdown();
    s.shutdown();
    auto task = b.task(b.completeTorrent());
    lt::add_torrent_params params;
    EXPECT_NO_THROW(s.impl().addTorrent(task, params));
    EXPECT_NO_THROW(s.impl().removeTorrent(lt::torrent_handle()));
    EXPECT_NO_THROW(s.applyOptions({"bt-max-uploads"}));
    EXPECT_EQ(s.status()["listenPort"], "0");
}

TEST(BtTask, CompleteOnDiskSeedsWithoutTheCompletionEventAndSavesResume)
{
    BtBench b;
    auto task = b.task(b.completeTorrent(), {{"seed-time", "0"}});
    b.engine->add(task);
    ASSERT_TRUE(b.runUntil([&] { return task->state() == TaskState::Complete; }));
    EXPECT_EQ(std::count(b.events.begin(), b.events.end(), Event::BtComplete), 0);
    EXPECT_EQ(task->completedLength(), 110000);
    EXPECT_TRUE(std::filesystem::exists(b.resumeFile()));
    const std::vector<FileEntry> files = task->files();
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(files[1].path, b.downloads / "pack/sub/b.bin");
    EXPECT_EQ(files[1].completedLength, 70000);
}

TEST(BtTask, HashCheckOnlyChecksAndCompletesWithoutSeeding)
{
    BtBench b;
    // No seeding limit would end it: only the finished check does.
    auto task = b.task(b.completeTorrent(), {{"hash-check-only", "true"}, {"seed-ratio", "0"}});
    b.engine->add(task);
    ASSERT_TRUE(b.runUntil([&] { return task->state() == TaskState::Complete; }));
    EXPECT_EQ(std::count(b.events.begin(), b.events.end(), Event::BtComplete), 0);
}

TEST(BtTask, StopWhileAddingEndsAsAPlainStop)
{
    BtBench b;
    auto task = b.task(b.completeTorrent(), {{"seed-ratio", "0"}});
    task->start();
    bool stopped = false;
    task->stop(false, [&] { stopped = true; });
    EXPECT_FALSE(stopped) << "the add is still under way";
    ASSERT_TRUE(b.runUntil([&] { return stopped; }));
    EXPECT_EQ(task->errorCode(), ErrorCode::None);
    EXPECT_TRUE(std::filesystem::exists(b.resumeFile()));

    // Idle: the callback runs at once.
    bool again = false;
    task->stop(false, [&] { again = true; });
    EXPECT_TRUE(again);
}

TEST(BtTask, StartJustAfterARunWaitsForThePeersAndAStopMeanwhileEndsAtOnce)
{
    BtBench b;
    auto task = b.task(b.completeTorrent(), {{"seed-ratio", "0"}});
    const auto phase = [&] { return task->torrent().phase; };
    task->start();
    ASSERT_TRUE(b.runUntil([&] { return phase() == Phase::Active; }));
    bool stopped = false;
    task->stop(false, [&] { stopped = true; });
    ASSERT_TRUE(b.runUntil([&] { return stopped; }));

    // Started again at once: the peers have not yet let go of the old
    // connections, so nothing is in the session yet and a stop has nothing
    // to wait for.
    task->start();
    EXPECT_EQ(phase(), Phase::Adding);
    bool again = false;
    task->stop(false, [&] { again = true; });
    EXPECT_TRUE(again);
    EXPECT_EQ(phase(), Phase::Idle);

    // Started once more: the add goes through once the moment has passed.
    task->start();
    ASSERT_TRUE(b.runUntil([&] { return phase() == Phase::Active; }));
    bool last = false;
    task->stop(false, [&] { last = true; });
    ASSERT_TRUE(b.runUntil([&] { return last; }));
    EXPECT_EQ(task->errorCode(), ErrorCode::None);
}

TEST(BtTask, MagnetPausedForItsFilesKeepsItsSeederUntilItGoesOnOrIsRemoved)
{
    // A two-file torrent seeded from a folder of its own.
    tulvo::test::TempDir seeded;
    test::LoopbackSeeder seeder(
        std::make_shared<lt::torrent_info>(test::writePack(seeded.path()), lt::from_span), seeded.path());
    ASSERT_TRUE(tulvo::test::waitUntil([&] { return seeder.seeding(); }));
    for (const bool removed : {false, true}) {
        SCOPED_TRACE(removed ? "removed while paused" : "unpaused with a file chosen");
        BtBench b;
        auto task = b.task(parseMagnet(lt::make_magnet_uri(*seeder.info)),
                           {{"pause-metadata", "true"}, {"seed-time", "0"}});
        task->addPeers({seeder.endpoint()});
        const auto phase = [&] { return task->torrent().phase; };
        Session::Impl& s = session(*b.engine).impl();
        const auto redundantClosed = [&] { return s.session->get_settings().get_bool(Pack::close_redundant_connections); };
        b.engine->add(task);
        ASSERT_TRUE(b.runUntil([&] { return task->state() == TaskState::Paused; }));
        EXPECT_EQ(phase(), Phase::Held);
        EXPECT_EQ(task->fileSelectionState(), "awaiting");
        // The seeder's connection stays over several status rounds (two
        // seconds at least), fetching nothing: the torrent wants no file, and
        // libtorrent would close it as redundant.
        EXPECT_FALSE(redundantClosed());
        const uint64_t rounds = s.statusUpdates;
        ASSERT_TRUE(b.runUntil([&] { return s.statusUpdates >= rounds + 4; }));
        EXPECT_EQ(seeder.peers(), 1);
        EXPECT_EQ(task->completedLength(), 0);
        if (removed) {
            b.engine->remove(task, false);
            ASSERT_TRUE(b.runUntil([&] { return phase() == Phase::Idle && seeder.peers() == 0; }));
            EXPECT_EQ(task->state(), TaskState::Removed);
            EXPECT_TRUE(s.tasksByHandle.empty());
        } else {
            task->options()->set("select-file", "2");
            b.engine->unpause(task);
            ASSERT_TRUE(b.runUntil([&] { return task->state() == TaskState::Complete; }));
            EXPECT_EQ(tulvo::test::readBytes(b.downloads / "pack/sub/b.bin"), std::string(70000, 'b'));
        }
        EXPECT_TRUE(redundantClosed());
    }
}

TEST(BtTask, SeederThatSendsBadDataIsNamedWithItsPieces)
{
    tulvo::test::TempDir seeded;
    test::LoopbackSeeder seeder(
        std::make_shared<lt::torrent_info>(test::writePack(seeded.path()), lt::from_span), seeded.path());
    ASSERT_TRUE(tulvo::test::waitUntil([&] { return seeder.seeding(); }));
    // Changed in place once checked: the seeder reads the file again for
    // every request, so each piece of b.bin it sends is a lie.
    {
        std::fstream file(seeded / "pack/sub/b.bin", std::ios::in | std::ios::out | std::ios::binary);
        const std::string lie(70000, 'x');
        file.write(lie.data(), static_cast<std::streamsize>(lie.size()));
    }
    tulvo::test::TempDir logs;
    tulvo::test::LogCapture capture(logs, log::Level::Notice);
    BtBench b;
    const std::vector<char> bytes = test::writePack(tulvo::test::TempDir().path());
    auto task = b.task(loadTorrent(std::string(bytes.begin(), bytes.end())), {{"seed-time", "0"}});
    task->addPeers({seeder.endpoint()});
    b.engine->add(task);
    const std::string named = "0000000000001234: peer " + seeder.endpoint() + " banned for bad data; ";
    ASSERT_TRUE(b.runUntil([&] { return capture.count(named) > 0; })) << capture.text();
    // b.bin is bytes 40000 to 109999: pieces 2 to 6 of 16 KiB.
    const std::string text = capture.text();
    const std::string rest = text.substr(text.find(named) + named.size());
    std::smatch listed;
    ASSERT_TRUE(std::regex_search(rest, listed, std::regex("^pieces? ([0-9, ]+) failed the hash check")));
    for (const std::string& piece : split(listed[1].str(), ','))
        EXPECT_TRUE(piece == "2" || piece == "3" || piece == "4" || piece == "5" || piece == "6") << piece;
    b.engine->remove(task, false);
    ASSERT_TRUE(b.runUntil([&] { return task->torrent().phase == Phase::Idle; }));
}

TEST(BtTask, BadSelectFileFailsTheStart)
{
    BtBench b;
    auto task = b.task(b.completeTorrent(), {{"select-file", "5"}});
    const Failure outcome = failureOf([&] { task->start(); });
    EXPECT_EQ(outcome.code, ErrorCode::BadInput);
    EXPECT_EQ(outcome.message, "Invalid select-file entry 5 for 2 file(s)");
    // The files still list, every one selected.
    EXPECT_EQ(task->files().size(), 2u);
    EXPECT_EQ(task->totalLength(), 110000);
}

}  // namespace
}  // namespace tulvo::bt
