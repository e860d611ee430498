// The Kad node inside a real eDonkey node: each message of its table sent
// from a real UDP socket on loopback and the answers read there, the answer
// budgets, firewall checks, bootstrapping and node lists.
#include "ed2k/kad.h"

#include <gtest/gtest.h>

#include <fstream>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <nlohmann/json.hpp>

#include "core/options.h"
#include "ed2k/kad_obfuscation.h"
#include "ed2k/network.h"
#include "ed2k/obfuscation.h"
#include "ed2k/packing.h"
#include "engine/engine.h"
#include "ed2k_fixtures.h"
#include "support/log_capture.h"
#include "support/run_until.h"
#include "support/temp_dir.h"
#include "udp_peer.h"

namespace tulvo::ed2k {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;
using test::TempDir;


// Ids are four 32-bit words with the least significant byte first, so first sits in the highest
// bits and sets how far apart two test ids lie. idOf(0x10) and idOf(0x20) therefore already differ
// near the top, while last only separates ids that agree there.
std::string idOf(uint8_t first, uint8_t last = 0)
{
    std::string id(16, '\0');
    id[3] = static_cast<char>(first);  // the most significant byte of the first word
    id[15] = static_cast<char>(last);
    return id;
}

// The default version 5 matters: sendToContact encrypts from version 6 on, so a contact made here
// is sent plain datagrams whose opcode a test can read directly.
KadContact contactAt(const std::string& id, uint16_t udpPort, uint8_t version = 5)
{
    return KadContact{id, "127.0.0.1", udpPort, 4662, version, 0};
}

using Peer = UdpPeer;

// A node on free ports and a peer socket on loopback that talks to its Kad.
struct KadBench {
    // The engine needs dir for its files, and capture is already running when the node is made, so
    // the log lines of its start can be counted as well.
    KadBench() : capture(dir, log::Level::Debug)
    {
        engine = fixtures::makeNodeEngine(dir);
        node = &network(*engine);
        kad = &node->kad();
        peer = std::make_unique<Peer>(engine->ioContext());
    }

    // Hands the datagram straight to the Kad handler under the peer's real address and port, so
    // its effect on the node's state can be checked as soon as this returns. Only the answers
    // travel over UDP, which is why reading them needs answers().
    void from(const std::string& datagram, Peer* sender = nullptr)
    {
        sender = sender ? sender : peer.get();
        kad->handlePacket(parseIpv4(sender->socket.local_endpoint().address().to_string()), sender->port(),
                          datagram);
    }

    // What the node sent the peer for everything before: a ping goes last,
    // and its pong ends the wait.
    std::vector<std::string> answers(Peer* sender = nullptr)
    {
        // Relies on pings being answered even when the address has used up its answer budget;
        // otherwise the budget test would wait here for the full thirty seconds.
        sender = sender ? sender : peer.get();
        from(makeDatagram(0xE4, 0x60, ""), sender);
        const std::string pong = makeDatagram(0xE4, 0x61, encodeU16(sender->port()));
        EXPECT_TRUE(test::runUntil(engine->ioContext(), [&] {
            sender->poll();
            return !sender->received.empty() && sender->received.back() == pong;
        }, std::chrono::seconds(30)));
        // Leaves out the closing pong, so an empty result means the node sent nothing else.
        // Clearing received lets the next call start afresh.
        std::vector<std::string> out(sender->received.begin(), sender->received.end() - 1);
        sender->received.clear();
        return out;
    }

    // Names the peer the way the node does, for knownContact and for pending requests.
    Endpoint peerEndpoint() const { return Endpoint{"127.0.0.1", peer->port(), 0, {}}; }

    // The order of these members counts: they are destroyed from the last to the first. The peer's
    // socket goes before the engine that owns its io context, and the engine goes before the log
    // capture and the directory it uses. node and kad only point into the engine.
    TempDir dir;
    test::LogCapture capture;
    std::unique_ptr<Engine> engine;
    Network* node = nullptr;
    Kad* kad = nullptr;
    std::unique_ptr<Peer> peer;
};

// Puts 0 where a datagram is too short or does not start with the plain protocol byte 0xE4, so an
// encrypted or packed answer shows up as a mismatch in the comparison instead of vanishing.
std::vector<uint8_t> opcodes(const std::vector<std::string>& datagrams)
{
    std::vector<uint8_t> out;
    for (const auto& d : datagrams)
        out.push_back(d.size() >= 2 && static_cast<uint8_t>(d[0]) == 0xE4 ? static_cast<uint8_t>(d[1]) : 0);
    return out;
}

// Two nodes side by side show that id and secret are drawn per node and are not constants. The
// status text is compared whole, which also fixes the order of the keys and that counts are
// strings while the firewall flag is a boolean.
TEST(KadNodeTest, StartsWithARandomIdANonzeroSecretAndFirewalled)
{
    KadBench one;
    KadBench two;
    EXPECT_EQ(one.kad->nodeId.size(), 16u);
    EXPECT_EQ(one.kad->nodeId, one.kad->routingTable.ownId());
    EXPECT_NE(one.kad->nodeId, two.kad->nodeId);
    EXPECT_NE(one.kad->udpKeySecret, 0u);
    EXPECT_NE(one.kad->udpKeySecret, two.kad->udpKeySecret);
    EXPECT_TRUE(one.kad->tcpFirewalled);
    EXPECT_EQ(one.capture.count("ED2K: Kad node with 0 contacts and 0 routers"), 1u);
    Json status = Json::object();
    one.kad->writeStatus(status);
    EXPECT_EQ(status.dump(),
              R"({"kadNodeCount":"0","kadRouterCount":"0","kadFirewalled":true,"kadObservedAddressCount":"0"})");
}

TEST(KadNodeTest, PingIsAnsweredWithTheSendersPortAndUnknownOpcodesAreIgnored)
{
    KadBench bench;
    bench.from(makeDatagram(0xE4, 0x22, idOf(1) + std::string(1, '\0')));  // a hello ack we never asked for
    bench.from(makeDatagram(0xE4, 0x61, encodeU16(1)));
    bench.from(makeDatagram(0xE4, 0x60, ""));
    // answers() sends a ping of its own and strips that pong, so the one datagram left belongs to
    // the ping above; the ack and the unasked pong gave nothing.
    const auto got = bench.answers();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], makeDatagram(0xE4, 0x61, encodeU16(bench.peer->port())));
}

TEST(KadNodeTest, ContactRequestsGetAsManyContactsAsTheTypeAsksButNeverTheRequester)
{
    KadBench bench;
    // The routing table counts time in whole seconds, whereas tick and the rate gate take
    // steadyNow units.
    const int64_t now = steadyNow() / kSecond;
    // Four in each of the fifteen widest buckets: more than any answer takes.
    for (int i = 0; i < 60; ++i)
        bench.kad->routingTable.add(
            contactAt(bench.kad->routingTable.randomIdInBucket(static_cast<size_t>(i % 15)),
                      static_cast<uint16_t>(20000 + i)),
            true, now);
    const std::string requesterId = idOf(7, 2);
    // The requester is in the table and also serves as the target of its own requests, at distance
    // zero. It would be the first contact in every answer if the node did not leave it out.
    bench.kad->routingTable.add(contactAt(requesterId, bench.peer->port()), true, now);
    struct Case {
        const char* name;
        uint8_t type;
        bool ownId;
        size_t expected;  // contacts; SIZE_MAX: no answer
    };
    // Only the low five bits of the type set the count: 0x2B is 101011 in binary, which leaves
    // 01011, or 11, and 0x3F leaves 11111, or 31. A count of zero is raised to one.
    const Case cases[] = {
        {"type 0 still asks for one", 0, true, 1},
        {"type 1", 1, true, 1},
        {"the low five bits of 0x2B are 11", 0x2B, true, 11},
        {"0x3F asks for the most, 31", 0x3F, true, 31},
        {"another receiver id gets nothing", 0x3F, false, SIZE_MAX},
    };
    for (const Case& c : cases) {
        const std::string receiver = c.ownId ? bench.kad->nodeId : idOf(0xEE);
        // The last argument is the id the request is meant for. A node that finds another id than
        // its own there stays silent, as the last case shows.
        bench.from(makeDatagram(0xE4, 0x21, encodeKadRequest(c.type, requesterId, receiver)));
        const auto got = bench.answers();
        if (c.expected == SIZE_MAX) {
            EXPECT_TRUE(got.empty()) << c.name;
            continue;
        }
        ASSERT_EQ(got.size(), 1u) << c.name;
        KadResponse response;
        ASSERT_EQ(static_cast<uint8_t>(got[0][1]), 0x29) << c.name;
        // The first two bytes are protocol and opcode; the decoders take only what follows.
        ASSERT_TRUE(decodeKadResponse(std::string_view(got[0]).substr(2), response)) << c.name;
        EXPECT_EQ(response.target, requesterId) << c.name;
        EXPECT_EQ(response.contacts.size(), c.expected) << c.name;
        for (const auto& contact : response.contacts)
            EXPECT_NE(contact.id, requesterId) << c.name;
        // Keeps the next case inside this address's answer budget.
        bench.kad->answerGate = KadRateGate{kSecond, Kad::answersPerAddress, kSecond, Kad::answersOverall, {}, {}};
    }
}

TEST(KadNodeTest, BootstrapAndContactRequestsAreAnsweredOnlyWithinTheBudgetOfTheSenderAddress)
{
    KadBench bench;
    Peer other(bench.engine->ioContext(), "127.0.0.2");
    for (int i = 0; i < 10; ++i)
        bench.from(makeDatagram(0xE4, 0x01, ""));
    // Comes after the bootstrap requests have used up the budget. That no 0x29 turns up among the
    // answers shows that both kinds of request draw on the same budget.
    bench.from(makeDatagram(0xE4, 0x21, encodeKadRequest(2, idOf(3), bench.kad->nodeId)));
    const auto got = bench.answers();
    EXPECT_EQ(opcodes(got), std::vector<uint8_t>(Kad::answersPerAddress, 0x09));
    KadBootstrapResponse response;
    ASSERT_TRUE(decodeKadBootstrapResponse(std::string_view(got[0]).substr(2), response));
    EXPECT_EQ(response.id, bench.kad->nodeId);
    EXPECT_EQ(response.version, 8);
    EXPECT_EQ(response.tcpPort, bench.node->tcpPort());
    // Another address has a budget of its own.
    bench.from(makeDatagram(0xE4, 0x01, ""), &other);
    EXPECT_EQ(opcodes(bench.answers(&other)), std::vector<uint8_t>{0x09});
}

TEST(KadNodeTest, RateGateCountsPerAddressAndInAllWithinTheirWindows)
{
    // The numbers are two per address within one second and three in all within ten seconds; the
    // two empty members are the gate's records of past answers.
    KadRateGate gate{kSecond, 2, 10 * kSecond, 3, {}, {}};
    struct Step {
        uint32_t address;
        int64_t at;
        bool allowed;
    };
    // Traced through: address 1 passes at 0 and 1 and is refused at 2. At one second the entry of
    // 0 is exactly a window old and no longer counts, and the refusal left no entry, so it passes
    // again. That makes three in all, so address 2 is refused on its first try, until at ten
    // seconds the entry of 0 leaves the overall window too.
    const Step steps[] = {
        {1, 0, true}, {1, 1, true}, {1, 2, false},  // two per address per second
        {1, kSecond, true},  // the first has left the address window
        {2, kSecond, false},  // three in ten seconds in all
        {2, 10 * kSecond, true},  // the first has left the overall window
    };
    for (const Step& s : steps)
        EXPECT_EQ(gate.allow(s.address, s.at), s.allowed) << s.address << " at " << s.at;
    // The last allowed answer is ten seconds old by now, outside both windows, so no address may
    // keep an entry. Without this the record would grow with each new sender.
    gate.forgetOld(20 * kSecond);
    EXPECT_TRUE(gate.recent.empty());
}

TEST(KadNodeTest, HellosAddTheSenderUnlessItIsUdpFirewalledAndAreAlwaysAnswered)
{
    KadBench bench;
    const std::string id = idOf(0x42, 9);
    // The last flag of the hello says that the sender is UDP-firewalled. It gets its answer but no
    // place in the table.
    bench.from(makeDatagram(0xE4, 0x11, encodeKadHello(id, 4711, 8, false, false, true)));
    auto got = bench.answers();
    ASSERT_EQ(opcodes(got), std::vector<uint8_t>{0x19});
    KadHello hello;
    ASSERT_TRUE(decodeKadHello(std::string_view(got[0]).substr(2), hello));
    EXPECT_EQ(hello.id, bench.kad->nodeId);
    // The node describes itself in its hello, and until a check succeeds it counts as firewalled.
    EXPECT_TRUE(hello.tcpFirewalled);
    EXPECT_EQ(bench.kad->routingTable.contactCount(), 0u);

    bench.from(makeDatagram(0xE4, 0x11, encodeKadHello(id, 4711, 8, false, false, false)));
    EXPECT_EQ(opcodes(bench.answers()), std::vector<uint8_t>{0x19});
    const auto known = bench.kad->knownContact(bench.peerEndpoint());
    EXPECT_EQ(known.id, id);
    // The TCP port comes out of the hello itself; the UDP port is the one the datagram came from.
    EXPECT_EQ(known.tcpPort, 4711);
    EXPECT_EQ(bench.kad->routingTable.closest(id, 1, false).size(), 1u);  // verified
}

TEST(KadNodeTest, AnswersCountOnlyWhenAskedForAndAHelloResponseGetsItsAck)
{
    KadBench bench;
    const std::string id = idOf(0x42, 9);
    const KadContact listed = KadContact{idOf(0x50), "127.0.0.1", 30001, 4662, 8, 0};
    const std::string bootstrapAnswer = encodeKadBootstrapResponse(id, 4711, 8, {listed});
    // Neither answer was asked for, so both must leave the table as it is. The second even
    // requests an ack and still gets none.
    bench.from(makeDatagram(0xE4, 0x09, bootstrapAnswer));
    bench.from(makeDatagram(0xE4, 0x19, encodeKadHello(id, 4711, 8, true, false, true)));
    EXPECT_TRUE(bench.answers().empty());
    EXPECT_EQ(bench.kad->routingTable.contactCount(), 0u);

    // Records a request as if the node had sent it to the peer, so that the next answer with this
    // opcode is accepted. The kind stays bootstrap even for the hello response 0x19; the opcode is
    // what the answer has to fit. The time is in seconds, as in the routing table.
    auto expect = [&](uint8_t opcode) {
        bench.kad->pendingRequests.add(KadPendingRequest{bench.peerEndpoint(), contactAt(id, bench.peer->port()),
                                                         KadRequestKind::bootstrap, opcode, {}, steadyNow() / kSecond});
    };
    expect(0x09);
    bench.from(makeDatagram(0xE4, 0x09, bootstrapAnswer));
    // Two contacts: the sender of the answer and the one it listed.
    EXPECT_EQ(bench.kad->routingTable.contactCount(), 2u);
    EXPECT_EQ(bench.kad->routingTable.closest(idOf(0x50), 0, false).size(), 1u);  // the sender only is verified
    EXPECT_EQ(bench.capture.count("ED2K: Kad bootstrap from 127.0.0.1 gave 1 contacts"), 1u);

    // Not added (UDP-firewalled), still acknowledged as it asks.
    expect(0x19);
    bench.from(makeDatagram(0xE4, 0x19, encodeKadHello(idOf(0x60), 4711, 8, true, false, true)));
    const auto got = bench.answers();
    EXPECT_EQ(got, std::vector<std::string>{makeDatagram(0xE4, 0x22, encodeKadHelloAck(bench.kad->nodeId))});
    // The response came from the same endpoint under the id 0x60. Finding the old id here shows
    // that it neither joined the table nor replaced the contact already known at that address.
    EXPECT_EQ(bench.kad->knownContact(bench.peerEndpoint()).id, id);
}

TEST(KadNodeTest, FirewallChecksConnectOnlyForKnownNodesAndRarelyButAlwaysGetTheAddress)
{
    KadBench bench;
    auto& io = bench.engine->ioContext();
    tcp::acceptor listener(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    // Lets accept return at once with an error while no connection is there, so the wait below can
    // go on running the node's io context.
    listener.non_blocking(true);
    const uint16_t port = listener.local_endpoint().port();
    const std::string request = makeDatagram(0xE4, 0x53, encodeKadFirewallCheck(port, std::string(16, 'u'), 1));
    const std::string addressAnswer = makeDatagram(0xE4, 0x58, encodeKadAddress("127.0.0.1"));

    // The peer is not in the routing table yet. It learns its address, but the node makes no
    // connection to the port it named, so an unknown sender cannot direct connections at will.
    bench.from(request);
    EXPECT_EQ(bench.answers(), std::vector<std::string>{addressAnswer});
    EXPECT_EQ(bench.node->clientCount(), 0u);
    EXPECT_EQ(bench.capture.count("ED2K: Kad firewall check from 127.0.0.1:" + std::to_string(bench.peer->port())
                                  + " not acted on"),
              1u);

    bench.kad->routingTable.add(contactAt(idOf(0x31), bench.peer->port()), true, steadyNow() / kSecond);
    bench.from(request);
    EXPECT_EQ(bench.answers(), std::vector<std::string>{addressAnswer});
    // The check from a known node must lead to a real TCP connection to the port named in the
    // request. The earlier refusal did not use up the address's turn, or nothing would arrive
    // here.
    tcp::socket accepted(io);
    EXPECT_TRUE(test::runUntil(io, [&] {
        boost::system::error_code ec;
        listener.accept(accepted, ec);
        return !ec;
    }, std::chrono::seconds(30)));

    // Once in ten minutes per address.
    bench.from(request);
    EXPECT_EQ(bench.answers(), std::vector<std::string>{addressAnswer});
    // Counts over the whole test: one refusal for the unknown sender and one for the repeat.
    EXPECT_EQ(bench.capture.count("not acted on"), 2u);
}

TEST(KadNodeTest, FirewallCheckAnswersCountOnlyFromTheNodesAsked)
{
    KadBench bench;
    const uint32_t loopback = parseIpv4("127.0.0.1");
    bench.from(makeDatagram(0xE4, 0x58, encodeKadAddress("198.51.100.1")));
    bench.from(makeDatagram(0xE4, 0x59, ""));
    bench.answers();
    EXPECT_TRUE(bench.kad->observedAddresses.empty());
    EXPECT_TRUE(bench.kad->tcpFirewalled);
    EXPECT_FALSE(bench.node->publicAddress());
    EXPECT_FALSE(bench.kad->confirmTcpPortOpen(loopback));

    bench.kad->firewallCheckers.insert(loopback);
    bench.from(makeDatagram(0xE4, 0x58, encodeKadAddress("0.0.0.0")));
    bench.from(makeDatagram(0xE4, 0x58, encodeKadAddress("198.51.100.1")));
    bench.from(makeDatagram(0xE4, 0x59, ""));
    bench.answers();
    EXPECT_EQ(bench.kad->observedAddresses, std::set<std::string>{"198.51.100.1"});
    // The reported address also reaches the network object as the node's public address, which was
    // unset before.
    EXPECT_EQ(bench.node->publicAddress(), parseIpv4("198.51.100.1"));
    EXPECT_FALSE(bench.kad->tcpFirewalled);
    EXPECT_EQ(bench.capture.count("ED2K: Kad reports our TCP port open"), 1u);
    Json status = Json::object();
    bench.kad->writeStatus(status);
    EXPECT_EQ(status["kadFirewalled"], false);
    EXPECT_EQ(status["kadObservedAddressCount"], "1");
}

TEST(KadNodeTest, TheHourlyFirewallCheckAsksFourNodesAndDecidesAfterNinetySeconds)
{
    KadBench bench;
    std::vector<std::unique_ptr<Peer>> checkers;
    const int64_t t0 = steadyNow();
    for (int i = 0; i < 5; ++i) {
        checkers.push_back(std::make_unique<Peer>(bench.engine->ioContext()));
        bench.kad->routingTable.add(contactAt(idOf(static_cast<uint8_t>(0x10 * (i + 1))), checkers.back()->port()),
                                    true, t0 / kSecond);
    }
    // Time is passed in, so the test runs through an hour of checks without waiting.
    bench.kad->tick(t0);
    EXPECT_EQ(bench.kad->firewallCheckStarted, t0);
    // The set holds addresses and not endpoints, so the four nodes asked on loopback leave a
    // single entry.
    EXPECT_EQ(bench.kad->firewallCheckers, std::set<uint32_t>{parseIpv4("127.0.0.1")});
    size_t asked = 0;
    EXPECT_TRUE(test::runUntil(bench.engine->ioContext(), [&] {
        // Starts again from zero on each pass because received keeps its datagrams. Opcodes other
        // than 0x53 do not count, whatever else a tick sends.
        asked = 0;
        for (auto& peer : checkers) {
            peer->poll();
            for (const auto& d : peer->received)
                asked += opcodes({d}) == std::vector<uint8_t>{0x53};
        }
        return asked == 4;
    }, std::chrono::seconds(30)));

    // Still firewalled at exactly 90 s; an open flag turns closed just after.
    bench.kad->tcpFirewalled = false;
    // The limit is exclusive: the verdict falls only once more than ninety seconds have passed.
    // The flag was set by hand, without a confirmation, so it does not survive that verdict.
    bench.kad->tick(t0 + 90 * kSecond);
    EXPECT_FALSE(bench.kad->tcpFirewalled);
    bench.kad->tick(t0 + 90 * kSecond + 1);
    EXPECT_TRUE(bench.kad->tcpFirewalled);
    EXPECT_EQ(bench.capture.count("ED2K: Kad reports our TCP port closed"), 1u);

    // A confirmation from an asked node holds for the rest of the hour.
    EXPECT_TRUE(bench.kad->confirmTcpPortOpen(parseIpv4("127.0.0.1")));
    bench.kad->tick(t0 + 1000 * kSecond);
    EXPECT_FALSE(bench.kad->tcpFirewalled);
    // The check is still the one started at t0; a tick at 1000 seconds starts no new one. The next
    // begins at exactly 3600 seconds.
    EXPECT_EQ(bench.kad->firewallCheckStarted, t0);
    bench.kad->tick(t0 + 3600 * kSecond);
    EXPECT_EQ(bench.kad->firewallCheckStarted, t0 + 3600 * kSecond);  // the next check
}

TEST(KadNodeTest, BootstrapAsksRoutersInTurnButEachAtMostEveryThirtySeconds)
{
    KadBench bench;
    Peer first(bench.engine->ioContext());
    Peer second(bench.engine->ioContext());
    bench.kad->routingTable.addRouter(contactAt(idOf(0x71), first.port()));
    bench.kad->routingTable.addRouter(contactAt(idOf(0x72), second.port()));
    // Waits for at least the expected number but returns everything received, so a surplus request
    // that has already arrived fails the comparison too.
    auto requests = [&](Peer& router, size_t expected) {
        EXPECT_TRUE(test::runUntil(bench.engine->ioContext(), [&] {
            router.poll();
            return router.received.size() >= expected;
        }, std::chrono::seconds(30)));
        return router.received;
    };
    const int64_t t0 = steadyNow();
    bench.kad->tick(t0);
    // One second later both routers were asked too recently, so this tick sends them nothing; at
    // 31 seconds both are due again. That makes two requests each from three ticks.
    bench.kad->tick(t0 + kSecond);
    bench.kad->tick(t0 + 31 * kSecond);
    EXPECT_EQ(requests(first, 2), std::vector<std::string>(2, makeDatagram(0xE4, 0x01, "")));
    EXPECT_EQ(requests(second, 2), std::vector<std::string>(2, makeDatagram(0xE4, 0x01, "")));
    // The cursor is further on than the four requests sent, since it also moves past routers that
    // are skipped for having been asked too recently.
    EXPECT_EQ(bench.kad->routerCursor, 9u);
    EXPECT_EQ(bench.kad->pendingRequests.size(), 2u);  // the first two timed out at the last tick
}

TEST(KadNodeTest, PackedAndObfuscatedDatagramsAreReadAndAnswersUseTheSendersKey)
{
    KadBench bench;
    const std::string hello = encodeKadHello(idOf(0x42), 4711, 8, false, false, false);
    std::string packed;
    ASSERT_TRUE(deflatePacked(packed, hello + std::string(200, '\0')));
    // A hello with 200 bytes too many does not decode: ignored.
    bench.from(makeDatagram(0xE5, 0x11, packed));
    std::string bomb;
    ASSERT_TRUE(deflatePacked(bomb, hello + std::string(70000, '\0')));
    // Small when packed, but 70000 bytes and more when unpacked, which is beyond what a UDP
    // datagram can hold. It must be dropped without an answer.
    bench.from(makeDatagram(0xE5, 0x11, bomb));
    ASSERT_TRUE(deflatePacked(packed, hello));
    // 0xE5 marks a packed payload; the opcode itself stays readable. This is the only one of the
    // three that gets an answer, and it puts the peer in the table, where its key is kept later.
    bench.from(makeDatagram(0xE5, 0x11, packed));
    EXPECT_EQ(opcodes(bench.answers()), std::vector<uint8_t>{0x19});
    // The two datagrams refused above are dropped quietly, unlike a handler that throws.
    EXPECT_EQ(bench.capture.count("bad Kad packet"), 0u);

    // Node-id mode: the peer gives us its verify key, which keys our answers
    // from then on (receiver-key mode).
    const uint32_t loopback = parseIpv4("127.0.0.1");
    const uint32_t peerKey = 0x12345678;
    const std::string ping = makeDatagram(0xE4, 0x60, "");
    EXPECT_FALSE(bench.kad->tryObfuscated(loopback, bench.peer->port(),
                                          encryptKadWithNodeId(ping, idOf(0xEE), 7, 0, peerKey)));
    EXPECT_TRUE(bench.kad->tryObfuscated(loopback, bench.peer->port(),
                                         encryptKadWithNodeId(ping, bench.kad->nodeId, 7, 0, peerKey)));
    EXPECT_EQ(bench.kad->knownContact(bench.peerEndpoint()).udpKey, peerKey);
    // The key depends on the node's secret and the peer's address, so the node can work it out
    // again for each sender, and the test can do the same. One that is off by one is refused
    // below.
    const uint32_t ourKey = kadVerifyKey(bench.kad->udpKeySecret, "127.0.0.1");
    EXPECT_TRUE(bench.kad->tryObfuscated(loopback, bench.peer->port(),
                                         encryptKadWithReceiverKey(ping, ourKey, peerKey, 9)));
    EXPECT_FALSE(bench.kad->tryObfuscated(loopback, bench.peer->port(),
                                          encryptKadWithReceiverKey(ping, ourKey + 1, peerKey, 9)));
    // answers() cannot be used here: it waits for a plain pong at the end, and the last one comes
    // encrypted. Two of the four datagrams were accepted, so two pongs are due.
    std::vector<std::string> got;
    EXPECT_TRUE(test::runUntil(bench.engine->ioContext(), [&] {
        bench.peer->poll();
        return bench.peer->received.size() >= 2;
    }, std::chrono::seconds(30)));
    got = bench.peer->received;
    ASSERT_EQ(got.size(), 2u);
    // The first answer went before the key was known; the second uses it.
    EXPECT_EQ(got[0], makeDatagram(0xE4, 0x61, encodeU16(bench.peer->port())));
    auto opened = decryptKadWithReceiverKey(got[1], peerKey);
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->datagram, makeDatagram(0xE4, 0x61, encodeU16(bench.peer->port())));
    // The node sends its own verify key along, which lets the peer write to it in receiver-key
    // mode, and returns the peer's key as proof that it knows it.
    EXPECT_EQ(opened->senderVerifyKey, ourKey);
    EXPECT_EQ(opened->receiverVerifyKey, peerKey);
}

TEST(KadNodeTest, ContactsOfVersionSixAndLaterGetNodeIdObfuscation)
{
    KadBench bench;
    const std::string id = idOf(0x33);
    bench.kad->sendToContact(contactAt(id, bench.peer->port(), 6), 0x60, "");
    bench.kad->sendToContact(contactAt(id, bench.peer->port(), 5), 0x60, "");
    // An address that does not parse must neither throw nor send anything; the count of two below
    // leaves no room for a third datagram.
    bench.kad->sendToContact(KadContact{id, "not an address", bench.peer->port(), 1, 8, 0}, 0x60, "");
    EXPECT_TRUE(test::runUntil(bench.engine->ioContext(), [&] {
        bench.peer->poll();
        return bench.peer->received.size() >= 2;
    }, std::chrono::seconds(30)));
    const auto got = bench.peer->received;
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(static_cast<uint8_t>(got[0][0]), kadNodeIdMarker);
    // The contact's id is the key, so only a receiver that knows its own id can open the datagram.
    auto opened = decryptKadWithNodeId(got[0], id);
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->datagram, makeDatagram(0xE4, 0x60, ""));
    EXPECT_EQ(opened->senderVerifyKey, kadVerifyKey(bench.kad->udpKeySecret, "127.0.0.1"));
    EXPECT_EQ(got[1], makeDatagram(0xE4, 0x60, ""));
}

// The hello is cut off in the middle of a tag, so decoding throws. The exception has to end inside
// the packet handler: it becomes one log line, and the node goes on to answer the closing ping.
// The explicit length 6 keeps the zero bytes, at which a plain C string would end.
TEST(KadNodeTest, AHandlerThatThrowsIsLoggedWithOpcodeAndSender)
{
    KadBench bench;
    // One option tag announced, cut short inside its value.
    std::string hello = idOf(0x42) + encodeU16(4662) + std::string("\x08\x01\x83\xF2\x00\x00", 6);
    bench.from(makeDatagram(0xE4, 0x11, hello));
    EXPECT_TRUE(bench.answers().empty());
    EXPECT_EQ(bench.capture.count("ED2K: bad Kad packet 0x11 from 127.0.0.1: "), 1u);
}

TEST(KadNodeTest, NodeListsBecomeRoutersAndBadOnesAreWarnedAbout)
{
    KadBench bench;
    // Builds a list in memory: three 32-bit words, the last of them the number of contacts, then
    // each contact followed by nine more bytes.
    auto nodesDat = [](const std::vector<std::pair<std::string, std::string>>& contacts) {
        std::string bytes = encodeU32(0) + encodeU32(2) + encodeU32(static_cast<uint32_t>(contacts.size()));
        for (const auto& [id, address] : contacts)
            bytes += writeKadContact(KadContact{id, address, 4672, 4662, 8, 0}) + std::string(8, '\0') + "\x01";
        return bytes;
    };
    const std::string good = bench.dir / "nodes.dat";
    const std::string bad = bench.dir / "bad.dat";
    {
        // Each stream is a temporary that closes at the end of its statement, so both files are
        // complete on disk before they are imported.
        std::ofstream(good, std::ios::binary) << nodesDat({{idOf(1), "198.51.100.2"}, {idOf(2), "198.51.100.3"}});
        std::ofstream(bad, std::ios::binary) << "not a node list";
    }
    bench.kad->importNodes(good);
    // The second import finds the same two nodes again and adds none; the router count stays at
    // two.
    bench.kad->importNodes(good);
    bench.kad->importNodes(bad);
    // A missing file is only logged, with a different message from the one for a file that is not
    // a node list.
    bench.kad->importNodes(bench.dir / "missing.dat");
    EXPECT_EQ(bench.capture.count("ED2K: 2 Kad nodes in " + good + ", 2 new"), 1u);
    EXPECT_EQ(bench.capture.count("ED2K: 2 Kad nodes in " + good + ", 0 new"), 1u);
    EXPECT_EQ(bench.capture.count("ED2K: " + bad + " is not a nodes.dat file"), 1u);
    EXPECT_EQ(bench.capture.count("ED2K: cannot read the Kad node list " + (bench.dir / "missing.dat")), 1u);
    Json status = Json::object();
    bench.kad->writeStatus(status);
    EXPECT_EQ(status["kadRouterCount"], "2");
}

TEST(KadNodeTest, SearchToleranceAndPrivateAddresses)
{
    // a is all zero, so the distance is simply b's first word, read with its lowest byte first.
    // 0x01000000 is the largest distance still accepted, and one more is refused.
    std::string a(16, '\0');
    std::string b = a;
    b[3] = 0x01;  // 0x01000000
    EXPECT_TRUE(withinSearchTolerance(a, b));
    b[0] = 0x01;  // 0x01000001
    EXPECT_FALSE(withinSearchTolerance(a, b));
    const std::pair<const char*, bool> addresses[] = {
        {"10.1.2.3", true}, {"127.0.0.1", true}, {"172.16.0.1", true}, {"172.31.255.255", true},
        {"172.32.0.1", false}, {"192.168.1.5", true}, {"192.169.0.1", false}, {"198.51.100.1", false},
        {"not an address", false}, {"", false},
    };
    for (const auto& [text, expected] : addresses)
        EXPECT_EQ(isPrivateAddress(text), expected) << text;
}

}  // namespace
}  // namespace tulvo::ed2k
