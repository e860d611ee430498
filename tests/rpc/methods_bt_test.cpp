// The BitTorrent method table on a real engine whose BitTorrent session stays
// on loopback: the argument readers and every refusal text, the peer
// blocklist's revision, the session status and a torrent looked into without
// being added. Transfers with real peers are the end-to-end tests' business.
#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "bt/bt_task.h"
#include "live_methods.h"
#include "support/base64.h"
#include "support/bencode.h"

namespace tulvo::rpc::test {
namespace {

using tulvo::test::base64;
using tulvo::test::bstr;

// Binding to port 0 lets the system pick an unused port, which is then read back from the
// acceptor. The acceptor closes on return, so the session can listen on that port itself.
std::string freePort()
{
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor acceptor(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    return std::to_string(acceptor.local_endpoint().port());
}

// A two-file torrent "pack" (a.bin 5 bytes, sub/b.bin 7 bytes), one piece.
std::string packTorrent()
{
    // In bencode, l and d open a list and a dictionary and e closes either, so each "ee" ends the
    // path list and then the file's dictionary. A subdirectory is one more element in the path
    // list, not a slash in a name.
    const std::string files = "l"
                              "d6:lengthi5e4:pathl" + bstr("a.bin") + "ee"
                              "d6:lengthi7e4:pathl" + bstr("sub") + bstr("b.bin") + "ee"
                              "e";
    // Dictionary keys must be in sorted order: files, name, piece length, pieces. The 12 bytes fit
    // into one piece of 16384, so there is a single 20-byte digest. It is filler and matches no
    // data, which is enough because the content is never checked here.
    const std::string info =
        "d5:files" + files + "4:name" + bstr("pack") + "12:piece lengthi16384e6:pieces" + bstr(std::string(20, 'x')) + "e";
    return tulvo::test::torrentOf(info, "8:announce" + bstr("http://127.0.0.1:1/announce"));
}

// The live methods plus the BitTorrent table, with a session that neither
// leaves loopback nor looks for peers on its own.
struct BtMethods : LiveMethods {
    // The options have to reach the base constructor, because that is where the engine is built.
    // Each instance asks for a port of its own.
    BtMethods()
        : LiveMethods({{"enable-dht", "false"}, {"bt-enable-lpd", "false"}, {"bt-port-mapping", "false"},
                       {"bt-interface", "127.0.0.1"}, {"disable-ipv6", "true"}, {"listen-port", freePort()}})
    {
        // The base has already registered its own groups and built the engine, so these two only
        // add to the same dispatcher.
        registerStatusMethods(dispatcher, engine());
        registerProtocolMethods(dispatcher, engine());
    }

    // A paused BitTorrent download of the pack torrent; its GID.
    std::string pausedTorrent()
    {
        // The parameters are the torrent as base64, an empty list and the options. Base64 uses no
        // character that JSON would need escaped, so the text can be pasted between quotes. Being
        // paused, the torrent is known to the engine but not running, a state many refusals below
        // depend on.
        return call("tulvo.addTorrent", "[\"" + base64(packTorrent()) + "\", [], {\"pause\": \"true\"}]")
            .get<std::string>();
    }

    // A paused HTTP download; its GID.
    std::string pausedHttp()
    {
        return call("tulvo.addUri", R"([["http://127.0.0.1:1/f"], {"pause": "true"}])").get<std::string>();
    }
};

// Follows the revision through a series of calls. With r as the first answer, the same rules again
// give r, another list r+1, refused lists change nothing, clearing gives r+2 and clearing once
// more still r+2.
TEST(BtMethodsTest, SessionStatusAndBlocklistRevision)
{
    BtMethods m;
    // The first call makes the session.
    const Json status = m.call("tulvo.getBtSessionStatus");
    ASSERT_TRUE(status.is_object()) << serializeJson(status);
    EXPECT_EQ(status["blocklistRules"], "0");
    EXPECT_TRUE(status.contains("listenPort"));

    // Four spellings count as one rule each: a network with prefix length, a plain range, a
    // filter-file line with zero-padded numbers and an access level, and a single IPv6 address.
    const Json first = m.call("tulvo.setBtPeerBlocklist", R"([["10.0.0.0/8", "1.2.3.4-1.2.3.9",
        "001.002.003.004 - 001.002.003.010 , 126 , level below 127 blocks", "::1"]])");
    ASSERT_TRUE(first["revision"].is_number_unsigned()) << serializeJson(first);
    // The revision's starting value is not fixed, so it is taken from the answer itself. What this
    // pins is the count, the order of the members and that there are no others.
    EXPECT_EQ(serializeJson(first), R"({"ruleCount":4,"revision":)" + serializeJson(first["revision"]) + "}");
    EXPECT_EQ(m.call("tulvo.getBtSessionStatus")["blocklistRules"], "4");
    // The same rules again change nothing; other rules count once more.
    EXPECT_EQ(m.call("tulvo.setBtPeerBlocklist", R"([["10.0.0.0/8", "1.2.3.4-1.2.3.9",
        "001.002.003.004 - 001.002.003.010 , 126 , level below 127 blocks", "::1"]])"), first);
    const uint64_t revision = first["revision"].get<uint64_t>();
    // A new list replaces the old one and does not add to it, so one rule is installed from here
    // on.
    EXPECT_EQ(m.call("tulvo.setBtPeerBlocklist", R"([["10.0.0.0/8"]])")["revision"], revision + 1);

    // A refused list leaves the installed one as it was.
    struct Refusal {
        const char* params;
        const char* message;
    };
    // Level 126 was accepted above, while 127 and 200 are refused, so the level decides whether a
    // line blocks. A range must run upwards and a rule may not contain a line break. One bad entry
    // refuses the whole list, and the message quotes that entry, not the good one before it.
    const Refusal refusals[] = {
        {R"([["# a comment"]])", "Invalid blocklist rule: # a comment"},
        {R"([["10.0.0.1", ""]])", "Invalid blocklist rule: "},
        {R"([["1.2.3.4 - 1.2.3.9 , 127 , allowed"]])", "Invalid blocklist rule: 1.2.3.4 - 1.2.3.9 , 127 , allowed"},
        {R"([["1.2.3.4 - 1.2.3.9 , 200 , allowed"]])", "Invalid blocklist rule: 1.2.3.4 - 1.2.3.9 , 200 , allowed"},
        {R"([["1.2.3.4\n5.6.7.8"]])", "Invalid blocklist rule: 1.2.3.4\n5.6.7.8"},
        {R"([["not an address"]])", "Invalid blocklist rule: not an address"},
        {R"([["1.2.3.9-1.2.3.4"]])", "Invalid blocklist rule: 1.2.3.9-1.2.3.4"},
        {R"([[5]])", "expected an array of strings"},
        {R"(["10.0.0.1"])", "expected an array of strings"},
    };
    for (const Refusal& r : refusals)
        EXPECT_EQ(m.failure("tulvo.setBtPeerBlocklist", r.params), r.message) << r.params;
    // Still the single rule installed before the refusals, so not even the valid first entry of a
    // refused list was taken over.
    EXPECT_EQ(m.call("tulvo.getBtSessionStatus")["blocklistRules"], "1");

    // An empty list, or none, clears the blocklist.
    const Json cleared = m.call("tulvo.setBtPeerBlocklist", "[[]]");
    EXPECT_EQ(cleared["ruleCount"], 0u);
    EXPECT_EQ(cleared["revision"], revision + 2);
    EXPECT_EQ(m.call("tulvo.setBtPeerBlocklist")["revision"], revision + 2);
    EXPECT_EQ(m.call("tulvo.getBtSessionStatus")["blocklistRules"], "0");
}

// Looking into a torrent gives its name, mode and files, but the engine's task list must be empty
// after the good call and after the failed ones.
TEST(BtMethodsTest, InspectTorrentListsTheFilesAndAddsNothing)
{
    BtMethods m;
    const Json info = m.call("tulvo.inspectTorrent", "[\"" + base64(packTorrent()) + "\"]");
    EXPECT_EQ(info["name"], "pack");
    EXPECT_EQ(info["mode"], "multi");
    // The sum of the two files, 5 + 7, given as text like the other lengths and indexes. File
    // indexes start at 1, and each path starts with the torrent's name.
    EXPECT_EQ(info["totalLength"], "12");
    EXPECT_EQ(info["files"], LiveMethods::jsonOf(R"([{"index":"1","path":"pack/a.bin","length":"5"},
                                                    {"index":"2","path":"pack/sub/b.bin","length":"7"}])"));
    EXPECT_TRUE(m.engine().allTasks().empty());

    EXPECT_EQ(m.failure("tulvo.inspectTorrent"), "torrent must be a string");
    EXPECT_EQ(m.failure("tulvo.inspectTorrent", "[5]"), "torrent must be a string");
    // The asterisk is outside the base64 alphabet, so this fails while decoding. The next text
    // decodes well and fails only when read as a torrent, with a different message.
    EXPECT_EQ(m.failure("tulvo.inspectTorrent", R"(["ab*c"])"), "torrent must be base64");
    const std::string notTorrent = m.failure("tulvo.inspectTorrent", "[\"" + base64("hello, world") + "\"]");
    // The reason after the prefix is not pinned word for word; the size check only demands that
    // there is one.
    EXPECT_TRUE(notTorrent.starts_with("Invalid torrent file: ")) << notTorrent;
    EXPECT_GT(notTorrent.size(), std::string("Invalid torrent file: ").size());
    EXPECT_TRUE(m.engine().allTasks().empty());
}

TEST(BtMethodsTest, DownloadsAreNamedByTheTextAsSent)
{
    BtMethods m;
    const std::string http = m.pausedHttp();
    // Both downloads are refused by the same method but for different reasons, so the message
    // shows which download a shortened GID led to and which spelling of it was used.
    const std::string torrent = m.pausedTorrent();
    // A unique prefix in upper case, or the whole GID when the two share it.
    const auto prefixOf = [](const std::string& gid, const std::string& other) {
        // Fourteen of the sixteen digits normally tell the two apart. Should both begin alike, the
        // prefix would be ambiguous, so the whole GID is used instead.
        if (other.starts_with(gid.substr(0, 14)))
            return gid;
        std::string prefix = gid.substr(0, 14);
        for (char& c : prefix)
            c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        return prefix;
    };
    const auto failure = [&](const std::string& gid) {
        return m.failure("tulvo.getBtTrackers", "[\"" + gid + "\"]");
    };
    const std::string httpPrefix = prefixOf(http, torrent);
    // This refusal repeats the client's own upper-case prefix, while the one for a torrent that is
    // not running gives the full GID.
    EXPECT_EQ(failure(httpPrefix), "GID " + httpPrefix + " is not a BitTorrent download");
    // The prefix finds the torrent, which is paused.
    EXPECT_EQ(failure(prefixOf(torrent, http)), "The torrent of GID " + torrent + " is not running");
}

TEST(BtMethodsTest, PerDownloadMethodsCheckTheirArgumentsFirst)
{
    BtMethods m;
    const std::string http = m.pausedHttp();
    const std::string torrent = m.pausedTorrent();
    const std::string notRunning = "The torrent of GID " + torrent + " is not running";
    const std::string notBt = "GID " + http + " is not a BitTorrent download";
    const std::string badTracker = "Each tracker needs a string url and an integer tier";
    // The second argument is raw JSON placed after the GID, so it may hold several parameters.
    // Left empty, it adds no comma, and the list holds the GID alone.
    const auto p = [](const std::string& gid, const std::string& more = "") {
        return "[\"" + gid + "\"" + (more.empty() ? "" : ", " + more) + "]";
    };
    struct Case {
        std::string method;
        std::string params;
        std::string message;
    };
    // For the paused torrent, malformed arguments are reported before the missing session, so
    // well-formed ones are needed to see the "not running" text. A tier must be an integer: "1"
    // and 1.5 fail, and so does 18446744073709551615, which is read as a double. Tier 300 passes
    // this check. One bad tracker refuses the whole list, even after a good one.
    const Case cases[] = {
        {"tulvo.getBtTrackers", "[]", "GID must be a string"},
        {"tulvo.getBtTrackers", "[7]", "GID must be a string"},
        {"tulvo.getBtTrackers", p("ffffffffffffffff"), "GID ffffffffffffffff is not found"},
        {"tulvo.getBtTrackers", p(http), notBt},
        {"tulvo.getBtTrackers", p(torrent), notRunning},
        {"tulvo.forceBtRecheck", p(http), notBt},
        {"tulvo.forceBtRecheck", p(torrent), notRunning},
        {"tulvo.forceBtAnnounce", p(http), notBt},
        {"tulvo.forceBtAnnounce", p(torrent), notRunning},
        {"tulvo.replaceBtWebSeeds", p(http, "[]"), notBt},
        {"tulvo.replaceBtWebSeeds", p(torrent, "[1]"), "expected an array of strings"},
        {"tulvo.replaceBtWebSeeds", p(torrent, R"(["http://127.0.0.1:1/w"])"), notRunning},
        {"tulvo.addBtPeers", p(http, "[]"), notBt},
        {"tulvo.addBtPeers", p(torrent, R"("10.0.0.1:6881")"), "expected an array of strings"},
        {"tulvo.replaceBtTrackers", p(http, "[]"), notBt},
        {"tulvo.replaceBtTrackers", p(torrent), "trackers must be an array"},
        {"tulvo.replaceBtTrackers", p(torrent, "null"), "trackers must be an array"},
        {"tulvo.replaceBtTrackers", p(torrent, R"({"url": "http://a/", "tier": 0})"), "trackers must be an array"},
        {"tulvo.replaceBtTrackers", p(torrent, R"([{"url": "http://a/", "tier": "1"}])"), badTracker},
        {"tulvo.replaceBtTrackers", p(torrent, R"([{"url": "http://a/", "tier": 1.5}])"), badTracker},
        {"tulvo.replaceBtTrackers", p(torrent, R"([{"url": "http://a/", "tier": 18446744073709551615}])"),
         badTracker},
        {"tulvo.replaceBtTrackers", p(torrent, R"([{"url": "http://a/", "tier": 0}, {"url": 5, "tier": 0}])"),
         badTracker},
        {"tulvo.replaceBtTrackers", p(torrent, R"([{"url": "http://a/"}])"), badTracker},
        {"tulvo.replaceBtTrackers", p(torrent, R"([["http://a/", 0]])"), badTracker},
        // Not running: the stored lists stay as they were.
        {"tulvo.replaceBtTrackers", p(torrent, R"([{"url": "http://b/", "tier": 300}])"), notRunning},
    };
    for (const Case& c : cases)
        EXPECT_EQ(m.failure(c.method, c.params), c.message) << c.method << " " << c.params;

    // Read after all the refused calls: the tracker is still the one from the torrent file, as one
    // tier with one URL, and no web seed was stored although a valid one had been offered.
    const Json bittorrent = m.call("tulvo.tellStatus", p(torrent, R"(["bittorrent"])"))["bittorrent"];
    EXPECT_EQ(bittorrent["announceList"], LiveMethods::jsonOf(R"([["http://127.0.0.1:1/announce"]])"));
    EXPECT_EQ(bittorrent["webSeeds"], Json::array());

    // Only a running BitTorrent download has peers; others answer none.
    EXPECT_EQ(m.call("tulvo.getPeers", p(http)), Json::array());
    EXPECT_EQ(m.call("tulvo.getPeers", p(torrent)), Json::array());
    EXPECT_EQ(m.failure("tulvo.getPeers", p("ffffffffffffffff")), "GID ffffffffffffffff is not found");

    // Peers for a download not running wait for its start; bad texts fail.
    EXPECT_EQ(serializeJson(m.call("tulvo.addBtPeers", p(torrent, "[]"))), R"({"added":0,"failed":0})");
    // The IPv4 and the bracketed IPv6 address with a port are added. The host name and the address
    // without a port count as failed, yet the call still answers and keeps the good ones.
    EXPECT_EQ(serializeJson(m.call("tulvo.addBtPeers", p(torrent, R"(["10.0.0.1:6881", "[::1]:6881",
                                                                    "peer-one:6881", "10.0.0.1"])"))),
              R"({"added":2,"failed":2})");
}

}  // namespace
}  // namespace tulvo::rpc::test
