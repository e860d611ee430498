// The server session: the merge into its list with its order, rules and
// cap, and, against a server played by the test on loopback, the round robin
// and its limit of three attempts, the back-off, the login and
// the ID change, what the status shows, and the two ways a connection ends.
#include "ed2k/server_session.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/options.h"
#include "ed2k/connection.h"
#include "ed2k/ed2k_task.h"
#include "ed2k/network.h"
#include "engine/engine.h"
#include "support/run_until.h"
#include "support/temp_dir.h"

namespace tulvo::ed2k {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// Nanoseconds, the unit of steadyNow(), tick() and retryAt.
constexpr int64_t second = 1'000'000'000;

// A port nobody listens on: connections to it are refused at once.
uint16_t closedPort(asio::io_context& io)
{
    // Port 0 lets the system pick a free port. The acceptor closes on return, so nobody is
    // listening by the time the number is used.
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    return acceptor.local_endpoint().port();
}

// The server's side: every accepted connection and the packets it read.
struct TestServer {
    explicit TestServer(asio::io_context& io) : acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0))
    {
        // Runs after all members are initialised, so alive already exists here although it is
        // declared below the acceptor.
        asio::co_spawn(io, accept(this, alive), asio::detached);
    }
    ~TestServer()
    {
        // Drops the only lasting strong reference first. Coroutines that resume later, when the
        // io_context runs again, find their weak pointer expired and leave without touching this
        // object.
        alive.reset();
        for (auto& c : connections)
            c->close();
    }

    static asio::awaitable<void> accept(TestServer* self, std::shared_ptr<char> token)
    {
        // A coroutine's parameters live as long as its frame, so holding on to the token would
        // keep alive from ever expiring. It is swapped for a weak pointer before the first wait.
        std::weak_ptr<char> alive = token;
        token.reset();
        for (;;) {
            boost::system::error_code ec;
            tcp::socket socket = co_await self->acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
            // Has to come straight after the wait and before any use of self, which may have been
            // destroyed in the meantime.
            if (alive.expired() || ec)
                co_return;
            auto connection = std::make_shared<Connection>(std::move(socket));
            connection->allowLargeFrames();
            self->connections.push_back(connection);
            asio::co_spawn(self->acceptor.get_executor(), read(self, alive, connection), asio::detached);
        }
    }

    // Taking the connection by shared_ptr keeps it valid across the wait, even when the server and
    // its vector are gone.
    static asio::awaitable<void> read(TestServer* self, std::weak_ptr<char> alive, std::shared_ptr<Connection> c)
    {
        try {
            for (;;) {
                Packet packet = co_await c->readPacket();
                if (alive.expired())
                    co_return;
                self->packets.push_back(packet);
            }
        } catch (const std::exception&) {
        }
        // An exception from readPacket() is the normal way out of the loop, whether the peer
        // closed or we did, so it is swallowed and counted only while the server still exists.
        if (!alive.expired())
            ++self->ended;
    }

    // Counts over all connections since the server started, so tests wait for running totals
    // rather than for a new packet.
    size_t count(uint8_t opcode) const
    {
        return std::count_if(packets.begin(), packets.end(), [&](const Packet& p) { return p.opcode == opcode; });
    }
    // The pointer leads into the packets vector and may dangle once another packet arrives; use it
    // before running the io_context again. Null if no such packet was read.
    const Packet* last(uint8_t opcode) const
    {
        for (auto it = packets.rbegin(); it != packets.rend(); ++it)
            if (it->opcode == opcode)
                return &*it;
        return nullptr;
    }
    // Goes to the connection accepted last and needs at least one, which is why the tests wait for
    // a login before sending.
    void send(uint8_t opcode, const std::string& payload) { connections.back()->send(0xE3, opcode, payload); }

    tcp::acceptor acceptor;
    std::shared_ptr<char> alive = std::make_shared<char>();
    std::vector<std::shared_ptr<Connection>> connections;
    std::vector<Packet> packets;
    int ended = 0;
};

class Ed2kServerSession : public ::testing::Test {
protected:
    Ed2kServerSession()
    {
        // State goes to a temporary directory, and the ports are set to 0, so tests must ask the
        // node for the port in use, as the login test does with tcpPort().
        auto options = std::make_shared<Options>();
        options->set("state-dir", dir.path());
        options->set("ed2k-listen-port", "0");
        options->set("ed2k-udp-listen-port", "0");
        options->set("ed2k-port-mapping", "false");
        engine = std::make_unique<Engine>(options);
        node = &network(*engine);
        session().searchActive = [] { return true; };  // something to do without a download
    }

    ServerSession& session() { return node->serverSession(); }
    asio::io_context& io() { return engine->ioContext(); }

    ServerEntry loopback(uint16_t port, const char* name = "")
    {
        ServerEntry entry;
        entry.host = "127.0.0.1";
        entry.port = port;
        entry.name = name;
        return entry;
    }

    std::vector<std::string> order()
    {
        std::vector<std::string> keys;
        for (const ServerState& s : session().servers())
            keys.push_back(serverKey(s.entry));
        return keys;
    }

    static ServerEntry server(const char* host, uint16_t port, const char* name = "")
    {
        ServerEntry e;
        e.host = host;
        e.port = port;
        e.name = name;
        return e;
    }

    // Drives the engine's own io_context, on which the test server's coroutines run too, so both
    // sides advance only inside this call.
    bool runUntil(const std::function<bool()>& done) { return test::runUntil(io(), done, std::chrono::seconds(60)); }

    // Declared before the engine so that it is destroyed after it, keeping the state directory in
    // place while the engine shuts down.
    test::TempDir dir;
    std::unique_ptr<Engine> engine;
    Network* node = nullptr;
};

TEST_F(Ed2kServerSession, PreferredServersComeFirstAndKnownOnesStayInPlace)
{
    session().addServers({server("p1", 1)}, true);
    // The entries with an empty host or port 0 are dropped, leaving n1 and n2.
    session().addServers({server("n1", 1), server("n2", 1), server("", 1), server("z", 0)}, false);
    session().addServers({server("p2", 1)}, true);
    session().addServers({server("n3", 1)}, false);
    // Already known, so n1 keeps its place behind p2 and only gains the preferred mark. New
    // preferred servers go after the earlier preferred ones, as p2 did, ahead of n1.
    session().addServers({server("n1", 1)}, true);
    EXPECT_EQ(order(), (std::vector<std::string>{"p1:1", "p2:1", "n1:1", "n2:1", "n3:1"}));
    EXPECT_TRUE(session().findServer("n1:1")->preferred);
    EXPECT_FALSE(session().findServer("n2:1")->preferred);
}

TEST_F(Ed2kServerSession, ANamedEntryReplacesTheFieldsButNotTheFailureRecord)
{
    ServerEntry first = server("192.0.2.1", 4661, "old");
    first.users = 5;
    session().addServers({first}, false);
    ServerState* state = session().findServer("192.0.2.1:4661");
    // Set by hand so the merges below have a record they could wrongly reset. The pointer stays in
    // use across both, since they name a listed server and add no entry.
    state->failures = 3;
    state->retryAt = 99;
    state->obfuscationFailed = true;

    session().addServers({server("192.0.2.1", 4661)}, false);
    EXPECT_EQ(state->entry.name, "old");
    EXPECT_EQ(state->entry.users, 5u);

    // With a name the entry is replaced as a whole, not field by field: users falls from 5 to 0
    // because the new entry does not give it. The nameless entry above changed nothing.
    ServerEntry renamed = server("192.0.2.1", 4661, "new");
    renamed.tcpObfuscationPort = 4663;
    session().addServers({renamed}, false);
    EXPECT_EQ(state->entry.name, "new");
    EXPECT_EQ(state->entry.users, 0u);
    EXPECT_EQ(state->entry.tcpObfuscationPort, 4663);
    EXPECT_EQ(state->failures, 3);
    EXPECT_EQ(state->retryAt, 99);
    EXPECT_TRUE(state->obfuscationFailed);
}

TEST_F(Ed2kServerSession, TheListStopsGrowingAtItsCapExceptForNamedServers)
{
    std::vector<ServerEntry> many;
    // The port is part of the key, so one host yields 1200 distinct servers. The number must not
    // be lower than maxServerCount, or the cap is never reached.
    for (int i = 0; i < 1200; ++i)
        many.push_back(server("h", static_cast<uint16_t>(i + 1)));
    session().addServers(many, false);
    EXPECT_EQ(session().servers().size(), maxServerCount);
    session().addServers({server("extra", 1)}, false);
    EXPECT_EQ(session().servers().size(), maxServerCount);
    // A preferred server is let in above the cap, and no other is removed to make room, hence the
    // size of one more.
    session().addServers({server("named", 1)}, true);
    EXPECT_EQ(session().servers().size(), maxServerCount + 1);
    EXPECT_EQ(order().front(), "named:1");
}

TEST_F(Ed2kServerSession, OneAttemptATickAtMostThreeAndFailuresBackOff)
{
    const ServerEntry x = loopback(closedPort(io())), y = loopback(closedPort(io())), z = loopback(closedPort(io()));
    session().addServers({x, y, z}, false);
    // One fixed time for all ticks, so the outcome does not depend on how fast the test runs.
    const int64_t now = steadyNow();
    // The io_context does not run between these ticks, so no attempt can finish: the count climbs
    // to 1, 2, 3, and the fourth tick, with all three servers pending, adds nothing.
    for (size_t expected : {1u, 2u, 3u, 3u}) {
        session().tick(now);
        EXPECT_EQ(session().pendingAttempts(), expected);
    }
    ASSERT_TRUE(runUntil([&] {
        for (const ServerState& s : session().servers())
            if (s.failures != 1)
                return false;
        return true;
    }));
    EXPECT_EQ(session().pendingAttempts(), 0u);
    for (const ServerState& s : session().servers()) {
        // A first failure waits 60 s, counted from when the refusal came in, slightly after now;
        // the upper bound leaves room for that.
        const int64_t wait = s.retryAt - now;
        EXPECT_GE(wait, 60 * second);
        EXPECT_LT(wait, 90 * second);
    }
    // Nobody is eligible before the back-off ends; then the round robin goes on after Z, with X.
    session().tick(now + 30 * second);
    EXPECT_EQ(session().pendingAttempts(), 0u);
    // Every retryAt lies below now + 90 s, so all three servers are eligible again, yet a single
    // tick starts just one.
    session().tick(now + 100 * second);
    ASSERT_EQ(session().pendingAttempts(), 1u);
    session().stop();
    // Lets the stopped attempt unwind first; checked earlier, the failure count would prove
    // nothing. X keeps the 1 from its refusal.
    runUntil([&] { return session().pendingAttempts() == 0; });
    EXPECT_EQ(session().findServer(serverKey(x))->failures, 1) << "a stopped attempt counts no failure";
}

TEST_F(Ed2kServerSession, NothingStartsWithoutADownloadOrASearch)
{
    // Replaces the fixture's search that is always active; no task is added either, so there is no
    // reason to connect.
    session().searchActive = [] { return false; };
    session().addServers({loopback(closedPort(io()))}, false);
    session().tick(steadyNow());
    EXPECT_EQ(session().pendingAttempts(), 0u);
}

TEST_F(Ed2kServerSession, LoginIdChangeStatusAndTheEndOfALoggedInConnection)
{
    TestServer server(io());
    const ServerEntry entry = loopback(server.acceptor.local_endpoint().port(), "listed name");
    const std::string key = serverKey(entry);
    session().addServers({entry}, true);
    // A made-up past, so that the reset to 0 on the ID change can be seen.
    session().findServer(key)->failures = 2;
    session().tick(steadyNow());
    ASSERT_TRUE(runUntil([&] { return server.count(0x01) == 1; }));
    const Packet* login = server.last(0x01);
    EXPECT_EQ(login->payload, encodeLoginRequest(node->userHash(), 0, node->tcpPort(), "tulvex"));

    Json status = Json::object();
    session().writeStatus(status);
    // A login that is sent but not yet answered does not count as connected, and callbacks are
    // refused at this stage too.
    EXPECT_EQ(status.dump(), R"({"serverCount":"1","connectedServerCount":"0"})");
    EXPECT_FALSE(session().requestCallback(1234, Endpoint{}));

    // Sent ahead of the ID change on the same connection, so once the offer below shows that the
    // ID was handled, the user and file numbers are in as well.
    server.send(0x34, encodeU32(12) + encodeU32(34));
    // The highest low ID; 0x01000000, sent later, is the first high one.
    server.send(0x40, encodeU32(0x00FFFFFF) + encodeU32(0x01));
    ASSERT_TRUE(runUntil([&] { return server.count(0x15) == 1; }));
    EXPECT_TRUE(session().loggedIn());
    EXPECT_EQ(session().findServer(key)->failures, 0);
    // With no tasks the offer is just a count of zero, but it still goes out once after login.
    EXPECT_EQ(server.last(0x15)->payload, encodeU32(0));
    EXPECT_EQ(node->clientId(), 0x00FFFFFFu);
    EXPECT_EQ(node->currentServer(), (Endpoint{"127.0.0.1", entry.port, 0, ""}));
    // With a low ID of our own nobody can be asked to call us.
    EXPECT_FALSE(session().requestCallback(1234, Endpoint{}));

    status = Json::object();
    session().writeStatus(status);
    EXPECT_EQ(status["serverName"], "listed name");
    EXPECT_EQ(status["lowId"], true);
    EXPECT_EQ(status["serverUsers"], "12");
    EXPECT_EQ(status["serverFiles"], "34");

    // A high ID: callbacks go to our server, not to a peer's other one.
    server.send(0x41, std::string(16, '\1') + encodeU32(0) + encodeU16(0) + encodeU32(0));
    server.send(0x40, encodeU32(0x01000000) + encodeU32(0));
    // Waiting for the new ID covers the identification too, as that was sent before it.
    ASSERT_TRUE(runUntil([&] { return session().clientId() == 0x01000000u; }));
    EXPECT_EQ(session().findServer(key)->entry.name, "") << "an identification without a name clears it";
    EXPECT_TRUE(session().requestCallback(77, Endpoint{}));
    // An endpoint with the default host and one naming our server are both accepted, one naming
    // another server is not. So two requests arrive, the last for 78.
    EXPECT_TRUE(session().requestCallback(78, Endpoint{"127.0.0.1", entry.port, 0, ""}));
    EXPECT_FALSE(session().requestCallback(79, Endpoint{"192.0.2.1", 4661, 0, ""}));
    ASSERT_TRUE(runUntil([&] { return server.count(0x1C) == 2; }));
    EXPECT_EQ(server.last(0x1C)->payload, encodeU32(78));
    EXPECT_EQ(server.count(0x15), 1u) << "a second ID change offers nothing";

    // Three bytes of ID change end the connection; logged in before, so no failure counts.
    const int64_t before = steadyNow();
    server.send(0x40, "abc");
    ASSERT_TRUE(runUntil([&] { return !session().loggedIn(); }));
    const ServerState* state = session().findServer(key);
    EXPECT_EQ(state->failures, 0);
    // With failures still at 0, the pause is about 30 s instead of the 60 s that follow a first
    // failure.
    EXPECT_GE(state->retryAt - before, 30 * second);
    EXPECT_LT(state->retryAt - before, 40 * second);
    EXPECT_EQ(node->currentServer().host, "0.0.0.0");
}

TEST_F(Ed2kServerSession, OffersCarryVerifiedFilesAndSourcesAreAskedTwoATick)
{
    struct File {
        char hashByte;
        uint64_t size;
        Ed2kTask::State state;
        bool verified;
    };
    // In hash order: a 5 GiB download, a shared file, one with nothing
    // verified (not offered) and one still checking (neither offered nor asked).
    const File files[] = {
        {'\x01', uint64_t{5} << 30, Ed2kTask::State::Downloading, true},
        {'\x02', 4294967295u, Ed2kTask::State::Sharing, true},
        {'\x03', 1000, Ed2kTask::State::Downloading, false},
        {'\x04', 2000, Ed2kTask::State::Checking, true},
    };
    std::vector<std::shared_ptr<Ed2kTask>> tasks;
    for (const File& f : files) {
        Ed2kLink link;
        link.name = std::string("file-") + char('0' + f.hashByte);
        link.size = f.size;
        link.fileHash = std::string(16, f.hashByte);
        // The task count so far gives each task its own number, starting at 0x200.
        auto task = std::make_shared<Ed2kTask>(*engine, 0x200 + tasks.size(), std::make_shared<Options>(), std::move(link));
        task->state = f.state;
        // One verified part is enough for a file to be offered; the 5 GiB download is far from
        // complete.
        if (f.verified)
            task->parts.markVerified(0);
        node->addTask(*task, task->link.fileHash);
        tasks.push_back(task);
    }

    TestServer server(io());
    session().addServers({loopback(server.acceptor.local_endpoint().port())}, false);
    session().tick(steadyNow());
    ASSERT_TRUE(runUntil([&] { return server.count(0x01) == 1; }));
    server.send(0x40, encodeU32(0x01000000) + encodeU32(0x01));
    ASSERT_TRUE(runUntil([&] { return server.count(0x15) == 1; }));
    // 5 GiB is 0x140000000, so the size is split into a low tag 0x40000000 and a high tag 1, three
    // tags with the name. File 2 fits 32 bits and needs two. The ID and port fields hold FC bytes
    // for the download and FB bytes for the shared file.
    const std::string expected = encodeU32(2)
        + std::string(16, '\x01') + encodeU32(0xFCFCFCFC) + encodeU16(0xFCFC) + encodeU32(3) + stringTag(0x01, "file-1")
        + uint32Tag(0x02, 0x40000000) + uint32Tag(0x3A, 1)
        + std::string(16, '\x02') + encodeU32(0xFBFBFBFB) + encodeU16(0xFBFB) + encodeU32(2) + stringTag(0x01, "file-2")
        + uint32Tag(0x02, 0xFFFFFFFF);
    EXPECT_EQ(server.last(0x15)->payload, expected);

    // The next ticks ask for the two downloading files, in hash order, and not again.
    ASSERT_TRUE(runUntil([&] { return server.count(0x19) == 2; }));
    // No tick is called by hand here: the engine's own ticks, run by runUntil, send the requests.
    // File 3 is asked for although nothing of it was verified, since asking depends on the state,
    // not on verified parts.
    EXPECT_EQ(server.packets[server.packets.size() - 2].payload, encodeSourceRequest(std::string(16, '\x01'), uint64_t{5} << 30));
    EXPECT_EQ(server.last(0x19)->payload, encodeSourceRequest(std::string(16, '\x03'), 1000));
    // 1100 s later: offered again (over 600 s), not asked.
    const int64_t asked = steadyNow();
    session().tick(asked + 1100 * second);
    ASSERT_TRUE(runUntil([&] { return server.count(0x15) == 2; }));
    EXPECT_EQ(server.count(0x19), 2u);
    // No file was asked for again at 1100 s and both are at 1201 s, so the repeat interval lies
    // between the two.
    session().tick(asked + 1201 * second);
    ASSERT_TRUE(runUntil([&] { return server.count(0x19) == 4; }));

    // A download that goes is offered no more.
    node->removeTask(*tasks[1], tasks[1]->link.fileHash);
    EXPECT_TRUE(session().offerPending());
    // The node was given the tasks by reference, so they are taken out before the vector releases
    // them. tasks[1] is removed a second time here, which removeTask has to tolerate.
    for (auto& task : tasks)
        node->removeTask(*task, task->link.fileHash);
}

TEST_F(Ed2kServerSession, AConnectionLostBeforeTheIdChangeIsAFailure)
{
    TestServer server(io());
    const ServerEntry entry = loopback(server.acceptor.local_endpoint().port());
    session().addServers({entry}, false);
    session().tick(steadyNow());
    ASSERT_TRUE(runUntil([&] { return server.count(0x01) == 1; }));
    // The login has arrived but no ID change was sent, so this end counts as a failure, unlike the
    // loss after login in the test above.
    server.connections.back()->close();
    ASSERT_TRUE(runUntil([&] { return session().findServer(serverKey(entry))->failures == 1; }));
    EXPECT_FALSE(session().loggedIn());
}

TEST_F(Ed2kServerSession, ServersMayNotSteerUsAtUnusableAddresses)
{
    // Callbacks to loopback or "this network", and malformed ones, make no client.
    for (const std::string& payload : {encodeU32(parseIpv4("127.0.0.1")) + encodeU16(22),
                                       encodeU32(parseIpv4("0.0.0.5")) + encodeU16(4662),
                                       encodeU32(parseIpv4("198.51.100.9")) + encodeU16(4662) + "abcd"})
        session().handleMessage(Packet{0xE3, 0x35, payload});
    // handleMessage() was called directly, without a connection, so the result can be checked at
    // once. The third payload has a usable address but is 10 bytes long, which fits neither
    // callback form.
    EXPECT_EQ(node->clientCount(), 0u);

    // The count byte must match the four addresses below. Bad addresses are then skipped one by
    // one, and the good one is still added.
    std::string list(1, '\4');
    for (const char* address : {"198.51.100.7", "0.1.2.3", "239.1.1.1", "255.255.255.255"})
        list += encodeU32(parseIpv4(address)) + encodeU16(4661);
    session().handleMessage(Packet{0xE3, 0x32, list});
    ASSERT_EQ(session().servers().size(), 1u);
    EXPECT_EQ(serverKey(session().servers()[0].entry), "198.51.100.7:4661");
}

}  // namespace
}  // namespace tulvo::ed2k
