// The eDonkey node as an engine service: its store and user hash, ports and
// their fallback, the accept limit, the client map with its merging and
// dropping rules, datagram routing, sources from options, status and shutdown.
#include "ed2k/network.h"

#include <gtest/gtest.h>

#include <deque>
#include <fstream>
#include <random>
#include <set>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/options.h"
#include "ed2k/connection.h"
#include "ed2k/ed2k_state_store.h"
#include "ed2k/messages.h"
#include "ed2k/peer_client.h"
#include "ed2k/server_session.h"
#include "ed2k/upload_queue.h"
#include "ed2k/wire.h"
#include "ed2k_fixtures.h"
#include "engine/engine.h"
#include "support/log_capture.h"
#include "support/run_until.h"
#include "support/temp_dir.h"

namespace tulvo::ed2k {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;
using test::TempDir;

// Two engines run one after the other on the same directory. The inner scope destroys the first,
// so the second can only get the same hash by reading it back from the state store.
TEST(Ed2kNetworkTest, UserHashIsKeptInTheStateDirectoryAndStatusShowsIt)
{
    TempDir dir;
    std::string hash;
    {
        auto engine = fixtures::makeNodeEngine(dir);
        Network& node = network(*engine);
        // Asking the engine again must give the same node, not a second one with its own ports and
        // maps.
        EXPECT_EQ(&node, &network(*engine));
        hash = node.userHash();
        ASSERT_EQ(hash.size(), 16u);
        Json status = Json::object();
        node.status(status);
        EXPECT_EQ(status["tcpPort"], std::to_string(node.tcpPort()));
        EXPECT_EQ(status["udpPort"], std::to_string(node.udpPort()));
        // Nothing has given the node an ID yet: no server login and no public address.
        EXPECT_EQ(status["clientId"], "0");
        EXPECT_EQ(status["userHash"].get<std::string>().size(), 32u);
        // Two hex digits stand for one raw byte, so offset 10 of the text is byte 5 of the 16-byte
        // hash, and that byte has to be 0x0e.
        EXPECT_EQ(status["userHash"].get<std::string>().substr(10, 2), "0e");
    }
    EXPECT_TRUE(std::filesystem::exists(dir / "ed2k/state.db"));
    auto engine = fixtures::makeNodeEngine(dir);
    EXPECT_EQ(network(*engine).userHash(), hash);
}

TEST(Ed2kNetworkTest, ClientsAreKeptByAddressOrLowIdAndPortAndDroppedWhenUnused)
{
    TempDir dir;
    auto engine = fixtures::makeNodeEngine(dir);
    Network& node = network(*engine);
    const uint32_t address = parseIpv4("192.0.2.7");
    // The test's own shared pointer is what "held" means here: tick() may not drop a client that
    // somebody outside the map still refers to.
    auto held = node.getClient(address, 4662, 0);
    EXPECT_EQ(held, node.getClient(address, 4662, 0));
    EXPECT_NE(held, node.getClient(address, 4663, 0));
    // With address 0 the low ID takes the place of the address in the key, so the same ID and port
    // find the same client again.
    auto lowId = node.getClient(0, 4662, 1234);
    EXPECT_EQ(lowId->clientId, 1234u);
    EXPECT_EQ(lowId, node.getClient(0, 4662, 1234));
    // No ID was passed for this client, so its address serves as its client ID.
    EXPECT_EQ(held->clientId, address);
    auto attached = node.getClient(parseIpv4("192.0.2.8"), 4662, 0);
    // The download state must be set before the pointer is released. From then on it is the state
    // alone that keeps this client in the map.
    attached->downloadState = DownloadState::Queued;
    attached.reset();
    lowId.reset();
    // Ports 4662 and 4663 at the first address, the low ID and the queued client make four. The
    // one at 4663 was created inside a comparison and never held.
    ASSERT_EQ(node.clientCount(), 4u);

    // Unheld and unused: dropped; held or a source of a download: kept.
    node.tick(0);
    EXPECT_EQ(node.clientCount(), 2u);
    auto again = node.getClient(parseIpv4("192.0.2.8"), 4662, 0);
    // A client made anew would start without this state, so finding Queued shows that the old
    // object survived the tick.
    EXPECT_EQ(again->downloadState, DownloadState::Queued);
    // Both reasons to stay have to go before the next tick: the download state of this client and
    // the outside references to the two that are left.
    again->downloadState = DownloadState::None;
    again.reset();
    held.reset();
    node.tick(0);
    EXPECT_EQ(node.clientCount(), 0u);
}

TEST(Ed2kNetworkTest, SourceReportsMergeOnlyWhatIsUnknown)
{
    TempDir dir;
    auto engine = fixtures::makeNodeEngine(dir);
    // Address and ID are both 0, so this client starts with nothing known but its port, and the
    // first report can fill in hash, ID and server.
    auto client = network(*engine).getClient(0, 4662, 0);
    Endpoint source{"0.0.0.0", 4662, 0, std::string(16, 'u')};
    client->updateSource(source, 77, {"198.51.100.1", 4242, 0, {}});
    EXPECT_EQ(client->userHash, std::string(16, 'u'));
    EXPECT_EQ(client->clientId, 77u);
    EXPECT_EQ(client->server.port, 4242);
    // The second report contradicts the hash, adds crypt options and leaves ID and server empty.
    // The known hash wins, the new options are taken, and the empty server does not erase port
    // 4242.
    source.userHash = std::string(16, 'v');
    source.cryptOptions = 3;
    client->updateSource(source, 0, {"", 0, 0, {}});
    EXPECT_EQ(client->userHash, std::string(16, 'u'));
    EXPECT_EQ(client->cryptOptions, 3);
    EXPECT_EQ(client->server.port, 4242);
}

TEST(Ed2kNetworkTest, ConnectionsAreCappedByTheOption)
{
    TempDir dir;
    auto engine = fixtures::makeNodeEngine(dir, {{"ed2k-max-connections", "2"}});
    Network& node = network(*engine);
    EXPECT_TRUE(node.canConnect());
    // These calls only move the node's counter; no socket is opened. Each opening needs its
    // matching close, or the node would stay at its cap: with a limit of 2, two openings block and
    // one close frees a place.
    node.connectionOpened();
    node.connectionOpened();
    EXPECT_FALSE(node.canConnect());
    node.connectionClosed();
    EXPECT_TRUE(node.canConnect());
}

// Holds ports busy as another program would: a listening TCP socket or a
// bound UDP socket on the any-address, which our binds cannot share.
struct BusyPorts {
    explicit BusyPorts(asio::io_context& io) : io(io) {}
    // Returns false as soon as one step fails. The later steps are skipped then, so that they
    // cannot overwrite the first error. The socket stays in its deque either way and is closed
    // together with the struct.
    bool hold(bool tcpSide, uint16_t port)
    {
        boost::system::error_code ec;
        if (tcpSide) {
            auto& a = acceptors.emplace_back(io);
            a.open(tcp::v4(), ec);
            if (!ec)
                a.bind({asio::ip::address_v4::any(), port}, ec);
            if (!ec)
                a.listen(asio::socket_base::max_listen_connections, ec);
        } else {
            auto& s = sockets.emplace_back(io);
            s.open(udp::v4(), ec);
            if (!ec)
                s.bind({asio::ip::address_v4::any(), port}, ec);
        }
        return !ec;
    }
    // The context is borrowed and must outlive this struct, because the sockets below are closed
    // through it when they are destroyed.
    asio::io_context& io;
    std::deque<tcp::acceptor> acceptors;
    std::deque<udp::socket> sockets;
};

// A base port whose next twelve ports are free on both sides now, below
// the system's range of ephemeral ports.
uint16_t freeRange()
{
    // Random bases keep test processes that run side by side from probing the same ports in the
    // same order.
    std::mt19937 random(std::random_device{}());
    for (int attempt = 0; attempt < 200; ++attempt) {
        // Bases run from 20000 to 29999, so the highest port probed is 29999 + 11 = 30010.
        const auto base = static_cast<uint16_t>(20000 + random() % 10000);
        asio::io_context io;
        // Declared after io so that it is destroyed first. Its destructor also releases the probed
        // ports before the caller tries to use them.
        BusyPorts probe(io);
        bool free = true;
        // The port tests need offsets 0 to 10, so twelve ports cover them with one to spare. The
        // loop stops at the first port that is taken on either side.
        for (uint16_t i = 0; i < 12 && free; ++i)
            free = probe.hold(true, base + i) && probe.hold(false, base + i);
        if (free)
            return base;
    }
    // No free range was found in 200 attempts. Callers must check for 0, which is not a usable
    // base.
    return 0;
}

TEST(Ed2kNetworkPorts, ABusyPortMovesToTheNextOfElevenAndEachSideOnItsOwn)
{
    // The busy counts are ports held from the base upwards. With 10 held, base to base + 9 fail
    // and base + 10 is taken; with 11 held, all eleven attempts fail and the node runs with port
    // 0, meaning no socket on that side.
    struct Case {
        const char* name;
        int tcpBusy;
        int udpBusy;
        int tcpExpected;  // offset from the base, -1: no socket
        int udpExpected;
    };
    const Case cases[] = {
        {"free ports are taken as given", 0, 0, 0, 0},
        {"a busy TCP port moves TCP alone", 1, 0, 1, 0},
        {"a busy UDP port moves UDP alone", 0, 3, 0, 3},
        {"ten busy ports leave the eleventh", 10, 10, 10, 10},
        {"eleven busy ports leave no socket", 11, 11, -1, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The two ranges are drawn separately and may overlap. That does no harm, since TCP and
        // UDP ports are bound independently and each range was free on both sides.
        const uint16_t tcpBase = freeRange();
        const uint16_t udpBase = freeRange();
        ASSERT_NE(tcpBase, 0);
        ASSERT_NE(udpBase, 0);
        TempDir dir;
        asio::io_context io;
        // The ports have to be held before the engine is made and stay held while the node binds,
        // so this is declared first and outlives the engine.
        BusyPorts busy(io);
        for (int i = 0; i < c.tcpBusy; ++i)
            ASSERT_TRUE(busy.hold(true, static_cast<uint16_t>(tcpBase + i)));
        for (int i = 0; i < c.udpBusy; ++i)
            ASSERT_TRUE(busy.hold(false, static_cast<uint16_t>(udpBase + i)));
        auto engine = fixtures::makeNodeEngine(dir, {{"ed2k-listen-port", std::to_string(tcpBase)},
                                       {"ed2k-udp-listen-port", std::to_string(udpBase)}});
        Network& node = network(*engine);
        EXPECT_EQ(node.tcpPort(), c.tcpExpected < 0 ? 0 : tcpBase + c.tcpExpected);
        EXPECT_EQ(node.udpPort(), c.udpExpected < 0 ? 0 : udpBase + c.udpExpected);
        Json status = Json::object();
        node.status(status);
        // Status has to name the port really bound, not the one asked for, or "0" where there is
        // none.
        EXPECT_EQ(status["tcpPort"], std::to_string(node.tcpPort()));
        EXPECT_EQ(status["udpPort"], std::to_string(node.udpPort()));
    }
}

TEST(Ed2kNetworkPorts, TheTopOfThePortRangeEndsTheAttemptsAndZeroTakesAnyPort)
{
    TempDir dir;
    asio::io_context io;
    BusyPorts busy(io);
    // The counter is 16 bits wide: after 65535 it wraps to 0, which ends the loop with the six
    // ports from 65530 held on both sides.
    for (uint16_t port = 65530; port != 0; ++port)
        if (!busy.hold(true, port) || !busy.hold(false, port))
            GTEST_SKIP() << "port " << port << " is in use here";
    {
        // Past 65535 nothing is tried: no wrap to 0, which would take any port.
        auto engine = fixtures::makeNodeEngine(dir, {{"ed2k-listen-port", "65530"}, {"ed2k-udp-listen-port", "65530"}});
        // Only six of the eleven attempts fit below the end of the range, and all six are busy.
        EXPECT_EQ(network(*engine).tcpPort(), 0);
        EXPECT_EQ(network(*engine).udpPort(), 0);
    }
    // No ports are passed this time, so the fixture's own settings apply. Both sockets must come
    // up although the top six ports are still held.
    auto engine = fixtures::makeNodeEngine(dir);
    EXPECT_NE(network(*engine).tcpPort(), 0);
    EXPECT_NE(network(*engine).udpPort(), 0);
}

// Connects to the node; true in closed when the node closes the connection
// without a word, else the answer to a plain hello in answer.
asio::awaitable<void> dial(uint16_t port, std::string hello, bool& closed, Packet& answer, bool& done)
{
    auto executor = co_await asio::this_coro::executor;
    tcp::socket socket(executor);
    // A failed connect is left outside the try block on purpose of the result: it leaves done
    // false, so the caller's wait fails instead of counting it as a refusal.
    co_await socket.async_connect({asio::ip::address_v4::loopback(), port}, asio::use_awaitable);
    auto connection = std::make_shared<Connection>(std::move(socket));
    connection->send(0xE3, 0x01, hello);
    try {
        // Reading throws when the other end closes the connection, which is how a refusal shows up
        // here.
        answer = co_await connection->readPacket();
    } catch (const std::exception&) {
        closed = true;
    }
    done = true;
}

// The option caps our own connections at 1, while incoming ones are let in up to ten beyond it:
// with 11 open the next is refused, with 10 open it is answered although canConnect() would still
// say no.
TEST(Ed2kNetworkAccept, IncomingConnectionsAreRefusedAtTheLimitPlusTen)
{
    TempDir dir;
    auto engine = fixtures::makeNodeEngine(dir, {{"ed2k-max-connections", "1"}});
    Network& node = network(*engine);
    ASSERT_NE(node.tcpPort(), 0);
    const std::string hello = encodeHello(std::string(16, 'p'), 0, 4662, {}, "peer", PeerFeatures{}, true);
    for (int i = 0; i < 11; ++i)
        node.connectionOpened();
    EXPECT_FALSE(node.canConnect());
    // The order matters: the first round runs with all 11 counted, and its connectionClosed() call
    // brings the count to 10 for the second.
    for (int open : {11, 10}) {
        SCOPED_TRACE(open);
        bool closed = false;
        bool done = false;
        Packet answer;
        asio::co_spawn(engine->ioContext(), dial(node.tcpPort(), hello, closed, answer, done), asio::detached);
        // Both ends of the connection run on the engine's context, so nothing moves until it is
        // driven here.
        ASSERT_TRUE(test::runUntil(engine->ioContext(), [&] { return done; }, std::chrono::seconds(60)));
        if (open == 11) {
            EXPECT_TRUE(closed);
            node.connectionClosed();
        } else {
            EXPECT_FALSE(closed);
            EXPECT_EQ(answer.opcode, 0x4C);
        }
    }
}

TEST(Ed2kNetworkDatagrams, ClientDatagramsGoToThePortMatchElseTheFirstAtTheAddress)
{
    TempDir dir;
    auto engine = fixtures::makeNodeEngine(dir);
    Network& node = network(*engine);
    const uint32_t address = parseIpv4("198.51.100.20");
    auto first = node.getClient(address, 4000, 0);
    auto second = node.getClient(address, 5000, 0);
    // The clients are filed under ports 4000 and 5000, but datagrams are matched by these UDP
    // ports, which are set apart from the key.
    first->udpPort = 4672;
    second->udpPort = 4673;
    struct Case {
        const char* name;
        uint32_t from;
        uint16_t port;
        std::string datagram;
        PeerClient* reached;  // nullptr: dropped
    };
    const std::string queueFull = makeDatagram(0xC5, 0x93, "");
    const Case cases[] = {
        {"the UDP port picks the second", address, 4673, queueFull, second.get()},
        {"no port match: the first in key order", address, 9999, queueFull, first.get()},
        {"another address reaches nobody", parseIpv4("198.51.100.21"), 4672, queueFull, nullptr},
        {"one byte is dropped", address, 4672, std::string("\xC5", 1), nullptr},
        {"a server datagram is dropped", address, 4672, makeDatagram(0xE3, 0x93, ""), nullptr},
        {"a Kad datagram is not a client's", address, 4672, makeDatagram(0xE4, 0x93, ""), nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The field serves as a marker: the client that handles the datagram sets it back to 0.
        // Both are set anew for each case, since the one before may have cleared one of them.
        first->udpReaskSent = 1;
        second->udpReaskSent = 1;
        node.onDatagram(c.from, c.port, c.datagram);
        EXPECT_EQ(first->udpReaskSent, c.reached == first.get() ? 0 : 1);
        EXPECT_EQ(second->udpReaskSent, c.reached == second.get() ? 0 : 1);
    }
}

TEST(Ed2kNetworkClients, MergingFindsThePeerByHashThenByAddressAndPort)
{
    TempDir dir;
    auto engine = fixtures::makeNodeEngine(dir);
    Network& node = network(*engine);
    const uint32_t address = parseIpv4("198.51.100.30");
    const std::string hash(16, 'h');
    // Builds a client outside the map, as for a peer whose hash has just become known. Only
    // mergeClient() may file it.
    auto fresh = [&](uint16_t port, const std::string& userHash) {
        auto client = std::make_shared<PeerClient>(node, address, port);
        client->userHash = userHash;
        return client;
    };

    // Known by hash elsewhere in the map.
    auto known = node.getClient(parseIpv4("198.51.100.31"), 4662, 0);
    known->userHash = hash;
    // The ports are equal but the addresses differ, so only the hash can lead to the known client.
    // Callers must go on with the returned pointer, as it may not be the one they passed.
    EXPECT_EQ(node.mergeClient(fresh(4662, hash)), known);

    // A free key: filed there.
    auto newcomer = fresh(4000, std::string(16, 'a'));
    EXPECT_EQ(node.mergeClient(newcomer), newcomer);
    EXPECT_EQ(node.getClient(address, 4000, 0), newcomer);

    // A source without a hash at that key is the peer.
    auto source = node.getClient(address, 4001, 0);
    EXPECT_EQ(node.mergeClient(fresh(4001, std::string(16, 'b'))), source);

    // Another hash at the key: a busy client stays, an idle one is replaced.
    auto busy = node.getClient(address, 4002, 0);
    // This client now has an identity of its own, so a newcomer with another hash can't be taken
    // for it.
    busy->userHash = std::string(16, 'c');
    busy->downloadState = DownloadState::Queued;
    busy->uploadState = UploadState::Waiting;
    auto other = fresh(4002, std::string(16, 'd'));
    // The newcomer is handed back for use but not filed, so the lookup on the next line still
    // finds the busy client under the key.
    EXPECT_EQ(node.mergeClient(other), other);
    EXPECT_EQ(node.getClient(address, 4002, 0), busy);
    // The download state is still Queued at this point. It does not protect the place by itself:
    // once the upload state is cleared, the next newcomer takes the key.
    busy->uploadState = UploadState::None;
    auto third = fresh(4002, std::string(16, 'e'));
    EXPECT_EQ(node.mergeClient(third), third);
    EXPECT_EQ(node.getClient(address, 4002, 0), third);
}

TEST(Ed2kNetworkIdentity, PublicAddressIgnoresLoopbackAndNothingAndGivesTheClientId)
{
    TempDir dir;
    auto engine = fixtures::makeNodeEngine(dir);
    Network& node = network(*engine);
    EXPECT_EQ(node.clientId(), 0u);
    // Neither value says how others reach this node, so after both calls there must still be no
    // public address.
    node.setPublicAddress(parseIpv4("127.0.0.1"));
    node.setPublicAddress(0);
    EXPECT_FALSE(node.publicAddress());
    node.setPublicAddress(parseIpv4("198.51.100.1"));
    EXPECT_EQ(node.publicAddress(), parseIpv4("198.51.100.1"));
    // Without a server login the public address doubles as the client ID.
    EXPECT_EQ(node.clientId(), parseIpv4("198.51.100.1"));
    // With no server connected the current server is an all-zero endpoint, and a callback has
    // nobody to pass it on, hence the false on the next line.
    EXPECT_EQ(node.currentServer(), (Endpoint{"0.0.0.0", 0, 0, {}}));
    EXPECT_FALSE(node.requestCallback(77, {}));

    // Logged in with a low ID: that ID, though a public address is known.
    node.serverSession().onIdChange(1234, 0);
    EXPECT_EQ(node.clientId(), 1234u);
    EXPECT_EQ(node.publicAddress(), parseIpv4("198.51.100.1"));
    // A high ID is our address as the server sees it.
    node.serverSession().onIdChange(parseIpv4("198.51.100.2"), 0);
    EXPECT_EQ(node.clientId(), parseIpv4("198.51.100.2"));
    EXPECT_EQ(node.publicAddress(), parseIpv4("198.51.100.2"));
}

TEST(Ed2kNetworkSources, EachServerEntryAndPathIsTakenOnce)
{
    TempDir dir;
    // Set up before the engine so that messages logged while the node starts are caught as well.
    test::LogCapture log(dir, log::Level::Info);
    // Blanks around an entry are trimmed and the empty entry between the commas is skipped. The
    // bad entry is logged and left out of the servers.
    auto engine = fixtures::makeNodeEngine(dir, {{"ed2k-server", " 198.51.100.1:4661 ,, bad-entry "}});
    Network& node = network(*engine);
    // Both server entries were already handled from the option, where one had blanks around it, so
    // they are not taken again. The two paths are new here and repeated in the next call.
    node.addSources("198.51.100.1:4661,bad-entry", dir / "missing.met", dir / "nodes.dat");
    node.addSources("", dir / "missing.met", dir / "nodes.dat");
    const std::set<std::string> expected{
        "server:198.51.100.1:4661", "server:bad-entry", "list:" + (dir / "missing.met"), "nodes:" + (dir / "nodes.dat"),
    };
    EXPECT_EQ(node.handledSources(), expected);
    // The bad entry is remembered like a good one, so naming it twice gives one message.
    EXPECT_EQ(log.count("ED2K: ignoring server bad-entry: Bad ED2K endpoint: bad-entry"), 1u);
    // Server lists are read on the work pool.
    const std::string unreadable = "ED2K: cannot read the server list";
    EXPECT_TRUE(test::runUntil(engine->ioContext(), [&] { return log.count(unreadable) > 0; }));

    // A text list: a comment and a blank line around one server.
    {
        // The inner scope closes the stream, so the whole list is on disk before the node is told
        // to read it.
        std::ofstream list(dir / "servers.txt");
        list << "# a comment\n\n 198.51.100.2:4242 \n";
    }
    node.addSources("", dir / "servers.txt", "");
    node.addSources("", dir / "servers.txt", "");
    const std::string read = "ED2K: kept 1 of 1 servers from " + (dir / "servers.txt");
    EXPECT_TRUE(test::runUntil(engine->ioContext(), [&] { return log.count(read) > 0; }));
    // The missing list was named twice but read once, and the readable one did not add to this
    // count.
    EXPECT_EQ(log.count(unreadable), 1u);
    EXPECT_EQ(log.count(read), 1u);
    Json status = Json::object();
    node.status(status);
    // One server comes from the option and one from the text list; the bad entry does not count.
    EXPECT_EQ(status["serverCount"], "2");
    EXPECT_EQ(node.serverSession().servers().at(0).entry.port, 4661);  // named ones first
    EXPECT_EQ(node.serverSession().servers().at(1).entry.port, 4242);
}

TEST(Ed2kNetworkStatus, KeysComeInTheirOrderWithCountsAsTextAndFlagsAsBooleans)
{
    TempDir dir;
    auto engine = fixtures::makeNodeEngine(dir);
    Network& node = network(*engine);
    Json status = Json::object();
    // An existing key must be overwritten without moving, so it comes first in the expected order
    // and "stale" has to be gone at the end.
    status["clientId"] = "stale";  // overwritten in place
    node.status(status);
    std::vector<std::string> keys;
    for (auto it = status.begin(); it != status.end(); ++it)
        keys.push_back(it.key());
    // "clientId" was there first and keeps its place.
    const std::vector<std::string> expected{
        "clientId", "serverCount", "connectedServerCount", "kadNodeCount", "kadRouterCount", "kadFirewalled",
        "kadObservedAddressCount", "searchActive", "searchMoreResults", "searchResultCount", "uploadingPeerCount",
        "waitingUploadPeerCount", "peerCreditCount", "tcpPort", "udpPort", "portMapping", "userHash",
    };
    EXPECT_EQ(keys, expected);
    for (const char* flag : {"kadFirewalled", "searchActive", "searchMoreResults"})
        EXPECT_TRUE(status[flag].is_boolean()) << flag;
    // Numbers are sent as text, so whatever is not a boolean must be a string.
    for (const auto& [key, value] : status.items()) {
        if (!value.is_boolean()) {
            EXPECT_TRUE(value.is_string()) << key;
        }
    }
    EXPECT_EQ(status["clientId"], "0");
    EXPECT_EQ(status["portMapping"], "off");
    EXPECT_EQ(status["connectedServerCount"], "0");
}

TEST(Ed2kNetworkShutdown, ClosesSocketsAndConnectionsOnceAndAlwaysCompletes)
{
    TempDir dir;
    auto engine = fixtures::makeNodeEngine(dir);
    Network& node = network(*engine);
    const uint16_t port = node.tcpPort();
    ASSERT_NE(port, 0);
    int completions = 0;
    // The callback runs before shutdown() returns: the count is checked at once, without driving
    // the context.
    node.shutdown([&] { ++completions; });
    EXPECT_EQ(completions, 1);
    // A second call finds everything closed already but must still complete, or a caller waiting
    // for it would hang.
    node.shutdown([&] { ++completions; });
    EXPECT_EQ(completions, 2);
    // The port is free again: nobody listens on it.
    asio::io_context io;
    tcp::socket probe(io);
    boost::system::error_code ec;
    // The connect has to fail, as the listening socket must be closed by now and not merely marked
    // as stopped.
    probe.connect({asio::ip::address_v4::loopback(), port}, ec);
    EXPECT_TRUE(ec);
    // Services still answer after shutdown.
    EXPECT_EQ(node.findTask(std::string(16, 'x')), nullptr);
}

TEST(Ed2kNetworkLimits, UploadBurstIsHalfTheRateButNeverBelow16KiBAndSlotsFollowTheOption)
{
    TempDir dir;
    auto engine = fixtures::makeNodeEngine(dir);
    Network& node = network(*engine);
    struct Case {
        const char* limit;
        int64_t burst;
        const char* slots;
        int32_t slotCount;
    };
    // Half of 10000 is 5000, so the floor of 16384 applies. Half of 32769 rounds down to exactly
    // 16384, and 32770 is the first rate whose half, 16385, lies above the floor.
    const Case cases[] = {
        {"10000", 16384, "1", 1},
        {"32769", 16384, "3", 3},
        {"32770", 16385, "2", 2},
        {"100000", 50000, "5", 5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.limit);
        engine->options()->set("max-overall-upload-limit", c.limit);
        engine->options()->set("ed2k-upload-slots", c.slots);
        // Far more tokens than any burst here allows, so the check below shows that applying the
        // options cuts the stored tokens down to the new burst.
        node.uploadLimiter().tokens = 1'000'000'000;
        // What the engine does after a change of global options.
        node.applyOptions({"max-overall-upload-limit", "ed2k-upload-slots"});
        EXPECT_EQ(node.uploadLimiter().rate, std::stoll(c.limit));
        EXPECT_EQ(node.uploadLimiter().tokens, c.burst);
        EXPECT_EQ(node.uploadQueue().slots(), c.slotCount);
    }
}

TEST(Ed2kNetworkCredits, CreditsAreSavedAfterMoreThanFiveMinutesOfTicksAndAtShutdown)
{
    constexpr int64_t second = 1'000'000'000;
    TempDir dir;
    auto engine = fixtures::makeNodeEngine(dir);
    // The node starts its save timer somewhere between these two readings, so they bound the
    // unknown start from both sides.
    const int64_t before = steadyNow();
    Network& node = network(*engine);
    const int64_t after = steadyNow();
    node.uploadQueue().addDownloaded(std::string(16, 'x'), 2'000'000);
    // Counted from the earlier reading, this is at most 300 seconds after the start, which is not
    // yet more than five minutes.
    node.tick(before + 300 * second);
    EXPECT_TRUE(node.store().loadCredits().empty());
    // Counted from the later reading, this is at least 301 seconds after the start, so the save is
    // due however long the setup took.
    node.tick(after + 301 * second);
    ASSERT_EQ(node.store().loadCredits().size(), 1u);
    node.uploadQueue().addDownloaded(std::string(16, 'y'), 2'000'000);
    // Only 99 seconds after the save at 301, so the second peer's credits stay in memory for now.
    node.tick(after + 400 * second);  // within five minutes of the last save
    EXPECT_EQ(node.store().loadCredits().size(), 1u);
    bool done = false;
    node.shutdown([&] { done = true; });
    EXPECT_TRUE(done);
    // Shutdown writes what the timer had not yet saved, and the store can still be read
    // afterwards.
    EXPECT_EQ(node.store().loadCredits().size(), 2u);
}

}  // namespace
}  // namespace tulvo::ed2k
