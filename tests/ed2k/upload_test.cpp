// The upload side: the upload queue's ranks, credit modifiers, slot budgets
// and silent waiters; credits kept across runs of the node; and a peer
// client serving a real connection: part requests and their limits, plain
// and packed pieces with their credit, parts we do not share, queue ranks,
// multipackets, source exchange and UDP reasks.
#include "ed2k/upload_queue.h"

#include <gtest/gtest.h>

#include <cmath>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "ed2k/connection.h"
#include "ed2k/ed2k_state_store.h"
#include "ed2k/messages.h"
#include "ed2k/network.h"
#include "ed2k/packing.h"
#include "ed2k/peer_client.h"
#include "ed2k_fixtures.h"

namespace tulvo::ed2k {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;
using fixtures::Bench;
using fixtures::linkOf;
using fixtures::patternBytes;
using fixtures::writeFile;

constexpr uint64_t kMiB = 1'048'576;

// The low 16 bits of `n` go into the first two bytes, so numbers below 65,536 give distinct hashes
// of the required 16 bytes.
std::string hashOf(int n)
{
    std::string hash(16, '\x11');
    hash[0] = static_cast<char>(n);
    hash[1] = static_cast<char>(n >> 8);
    return hash;
}

// Queue tests: clients that are already connecting take a slot without any
// traffic, so the queue's own decisions show alone.
struct QueueBench {
    QueueBench() : node(network(*bench.engine)), queue(node.uploadQueue()), task(bench.task(linkOf("q", "q", false)))
    {
    }

    std::shared_ptr<PeerClient> client(int n, const std::string& hash = {})
    {
        // Each of its own address (10.x.y.z, wire order), so that no
        // address or network holds more than its share of the queue.
        auto c = std::make_shared<PeerClient>(node, 10u | static_cast<uint32_t>(n + 1) << 8, 4662);
        c->userHash = hash.empty() ? hashOf(n) : hash;
        // A plain pointer: the bench's own `task` has to outlive the use of its clients.
        c->uploadTask = task.get();
        c->connecting = true;
        return c;
    }

    // Declared first because node, queue and task are initialized from it, in this order; it is
    // also destroyed last, after the task is let go.
    Bench bench;
    Network& node;
    UploadQueue& queue;
    std::shared_ptr<Ed2kTask> task;
};

TEST(Ed2kUploadQueue, SlotsGoFirstThenRanksByWaitingTimesCredit)
{
    QueueBench b;
    std::vector<std::shared_ptr<PeerClient>> c;
    for (int i = 0; i < 6; ++i)
        c.push_back(b.client(i + 1));
    for (int i = 0; i < 3; ++i) {
        // The answer 0 means a slot was given, anything above is the place in line counted from 1.
        // The bench leaves the slot count alone, and three clients fit.
        EXPECT_EQ(b.queue.requestUpload(c[i], i * kSecond), 0) << "client " << i;
        EXPECT_EQ(c[i]->uploadState, UploadState::Slot);
    }
    EXPECT_EQ(b.queue.requestUpload(c[3], 10 * kSecond), 1);
    EXPECT_EQ(b.queue.requestUpload(c[4], 20 * kSecond), 2) << "waited less";
    EXPECT_EQ(b.queue.requestUpload(c[3], 30 * kSecond), 1) << "asking again keeps the place";
    EXPECT_EQ(b.queue.requestUpload(c[0], 30 * kSecond), 0) << "a slot holder asking again";
    EXPECT_EQ(b.queue.waitingCount(), 2u);

    // 4 MiB received from c[5], nothing sent: √6 ≈ 2.449 times the waiting time.
    b.queue.addDownloaded(c[5]->userHash, 4 * kMiB);
    // The modifier here is the square root of the MiB received plus 2: 4 + 2 = 6.
    EXPECT_NEAR(b.queue.creditModifier(c[5]->userHash), std::sqrt(6.0), 1e-9);
    // It has just arrived, so its waiting time is zero and the modifier has nothing to multiply
    // yet: last of three.
    EXPECT_EQ(b.queue.requestUpload(c[5], 100 * kSecond), 3);
    // c[5] waited less, but only the ones that waited about 2.449 times as
    // long are ahead: at 150 s c[3] has 140, c[4] 130, c[5] 2.449 × 50 = 122.5;
    // at 200 s c[3] has 190, c[4] 180, c[5] 244.9.
    EXPECT_EQ(b.queue.queueRank(*c[5], 150 * kSecond), 3);
    // The order is worked out for the time passed in, so a rank can change although nobody joined
    // or left.
    EXPECT_EQ(b.queue.queueRank(*c[5], 200 * kSecond), 1);
    EXPECT_EQ(b.queue.queueRank(*c[3], 200 * kSecond), 2);
    b.queue.remove(*c[5]);
    EXPECT_EQ(b.queue.queueRank(*c[5], 300 * kSecond), 0) << "not waiting";

    // A slot holder leaving gives its slot to the best waiter.
    b.queue.remove(*c[1]);
    // Removing a holder hands the slot on within the same call; no tick is needed. c[3] has waited
    // since 10 s and c[4] since 20 s, so c[3] gets it and c[4] moves up to first.
    EXPECT_EQ(c[1]->uploadState, UploadState::None);
    EXPECT_EQ(c[3]->uploadState, UploadState::Slot);
    EXPECT_EQ(b.queue.queueRank(*c[4], 300 * kSecond), 1);
}

TEST(Ed2kUploadQueue, CreditModifierAndWhoseCreditIsKept)
{
    QueueBench b;
    struct Case {
        const char* name;
        uint64_t downloaded, uploaded;
        double modifier;
    };
    // Below 1 MiB received the modifier is 1. Above that it is the smaller of twice received over
    // sent and the root of the MiB received plus 2, held between 1 and 10. For 100 MiB each way
    // the ratio gives 2 and the root about 10.1, so 2 holds; with nothing sent only the root
    // counts, and 10.1 is cut to 10.
    const Case cases[] = {
        {"nothing known", 0, 0, 1.0},
        {"under 1 MiB received counts nothing, whatever was sent", kMiB - 1, 0, 1.0},
        {"100 MiB each way: the ratio 2 holds", 100 * kMiB, 100 * kMiB, 2.0},
        {"100 MiB received, nothing sent: capped at 10", 100 * kMiB, 0, 10.0},
        {"1 MiB received, 4 MiB sent: 0.5 raised to 1", kMiB, 4 * kMiB, 1.0},
        {"4 MiB received, nothing sent: √6", 4 * kMiB, 0, std::sqrt(6.0)},
    };
    int n = 0;
    for (const Case& c : cases) {
        // A fresh hash for each case, since credit adds up per hash and one case would otherwise
        // carry over into the next.
        const std::string hash = hashOf(100 + n++);
        b.queue.addDownloaded(hash, c.downloaded);
        b.queue.addUploaded(hash, c.uploaded);
        EXPECT_NEAR(b.queue.creditModifier(hash), c.modifier, 1e-9) << c.name;
    }
    const size_t kept = b.queue.creditCount();
    // Both calls must drop such a hash without creating an entry, so the count is compared and not
    // the modifier.
    for (const std::string& hash : {std::string(), std::string(15, 'x'), std::string(16, '\0'), b.node.userHash()}) {
        b.queue.addUploaded(hash, 5 * kMiB);
        b.queue.addDownloaded(hash, 5 * kMiB);
    }
    EXPECT_EQ(b.queue.creditCount(), kept) << "empty, short, zero and our own hashes earn nothing";
}

TEST(Ed2kUploadQueue, TheWaitingListHoldsFiveThousand)
{
    QueueBench b;
    // With one slot, client 0 holds it and the 5,000 that follow are all waiters.
    b.queue.setSlots(1);
    std::vector<std::shared_ptr<PeerClient>> clients;
    clients.push_back(b.client(0));
    EXPECT_EQ(b.queue.requestUpload(clients.back(), 0), 0);
    for (int i = 1; i <= 5000; ++i) {
        clients.push_back(b.client(i));
        b.queue.requestUpload(clients.back(), i);
    }
    ASSERT_EQ(b.queue.waitingCount(), 5000u);
    auto late = b.client(6000);
    // The client turned away hears 5000, the length of the full line. It cannot be told 0, because
    // that answer means a slot.
    EXPECT_EQ(b.queue.requestUpload(late, 9000), 5000);
    EXPECT_EQ(b.queue.waitingCount(), 5000u);
    EXPECT_EQ(b.queue.queueRank(*late, 9000), 0) << "told a rank, never queued";
}

TEST(Ed2kUploadQueue, SlotsEndAtTheirByteBudgetWhileOthersWaitAndAtTheirHourAlways)
{
    struct Case {
        const char* name;
        uint64_t bytes;
        int64_t age;
        bool endsAlone;
        bool endsWithWaiter;
    };
    // The two limits differ at their edges. The byte budget is used up on reaching 9,748,480, and
    // then matters only if someone waits; the hour must be exceeded, so exactly 3,600 s still
    // keeps the slot and one clock unit more ends it.
    const Case cases[] = {
        {"9,748,479 bytes keep the slot", 9'748'479, 10 * kSecond, false, false},
        {"9,748,480 bytes end it while another waits", 9'748'480, 10 * kSecond, false, true},
        {"an hour keeps it", 0, 3600 * kSecond, false, false},
        {"a little over an hour ends it, alone or not", 0, 3600 * kSecond + 1, true, true},
    };
    for (const Case& c : cases) {
        for (const bool withWaiter : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (withWaiter ? ", another waiting" : ", alone"));
            QueueBench b;
            b.queue.setSlots(1);
            auto holder = b.client(1);
            // The slot starts at time 0, so `age` in the tick below is also the age of the slot.
            ASSERT_EQ(b.queue.requestUpload(holder, 0), 0);
            // Set by hand in place of a real transfer of that many bytes.
            holder->slotBytes = c.bytes;
            // Ending the slot empties what the peer asked of it.
            holder->uploadRequests.emplace_back(0, 1);
            auto waiter = b.client(2);
            if (withWaiter)
                ASSERT_EQ(b.queue.requestUpload(waiter, c.age), 1);
            // Limits are checked in the tick and not when bytes are counted, so nothing has ended
            // before this call.
            b.queue.tick(c.age);
            const bool ends = withWaiter ? c.endsWithWaiter : c.endsAlone;
            // The emptied request list is the sign that a slot ended. The state alone would not
            // tell, because a lone holder gets its slot back in the same tick.
            EXPECT_EQ(holder->uploadRequests.empty(), ends);
            if (!withWaiter) {
                EXPECT_EQ(holder->uploadState, UploadState::Slot) << "nobody else wants it: given again";
                continue;
            }
            EXPECT_EQ(holder->uploadState == UploadState::Slot, !ends);
            EXPECT_EQ(waiter->uploadState == UploadState::Slot, ends);
            if (ends) {
                // The old holder is not dropped: it joins the line itself, at the time its slot
                // ended.
                EXPECT_EQ(b.queue.queueRank(*holder, c.age), 1) << "back in line";
                EXPECT_EQ(b.queue.queueRank(*holder, c.age + 10 * kSecond), 1);
                // Its waiting time starts again: a newcomer of 1 s earlier would be ahead.
                auto other = b.client(3);
                // Asked one second before the old holder was put back, so at `age` + 10 s it has
                // waited 11 s against 10 s and stands ahead. Had the old holder kept its first
                // request time, it would still be first.
                b.queue.requestUpload(other, c.age - kSecond);
                EXPECT_EQ(b.queue.queueRank(*holder, c.age + 10 * kSecond), 2);
            }
        }
    }
}

TEST(Ed2kUploadQueue, SilentWaitersWithoutAConnectionGoAfterAnHour)
{
    QueueBench b;
    b.queue.setSlots(1);
    auto holder = b.client(1);
    auto silent = b.client(2);
    auto touched = b.client(3);
    auto connected = b.client(4);
    // Its slot is younger than an hour at every tick below, and it holds
    // it: its call-back got through.
    b.queue.requestUpload(holder, 1000 * kSecond);
    holder->slotPending = false;
    // All three ask at 1 s, so an hour of silence is up at 3,601 s for a client that is neither
    // touched nor connected.
    for (const auto& c : {silent, touched, connected}) {
        b.queue.requestUpload(c, kSecond);
        c->uploadState = UploadState::Waiting;
    }
    tcp::socket socket(b.bench.engine->ioContext());
    // Opened but connected to nobody: a connection object with an open socket is enough for this
    // rule, and no traffic is needed.
    socket.open(tcp::v4());
    connected->connection = std::make_shared<Connection>(std::move(socket));
    // Being heard from at 1,000 s restarts the count, so at the last tick this client has been
    // silent for about 2,601 s only.
    b.queue.touch(*touched, 1000 * kSecond);

    // Exactly 3,600 s of silence. As with the age of a slot, the limit must be exceeded, which the
    // next tick does by two clock units.
    b.queue.tick(3601 * kSecond);
    EXPECT_EQ(b.queue.waitingCount(), 3u) << "an hour is not yet too long";
    b.queue.tick(3601 * kSecond + 2);
    EXPECT_EQ(b.queue.queueRank(*silent, 3602 * kSecond), 0);
    // The client's own state is reset as well, so it does not go on believing that it stands in
    // line.
    EXPECT_EQ(silent->uploadState, UploadState::None);
    EXPECT_NE(b.queue.queueRank(*touched, 3602 * kSecond), 0);
    EXPECT_NE(b.queue.queueRank(*connected, 3602 * kSecond), 0) << "an open connection is never silent";
    connected->connection.reset();
}

TEST(Ed2kUploadQueue, OneAddressAndOnePublicNetworkHoldTheirShareOfTheLine)
{
    struct Case {
        const char* name;
        const char* first;  // the crowd's addresses count up from here
        uint32_t step;  // added to the last octet for each member
        size_t waiting;  // of the crowd of 60
    };
    // Step 0 gives all 60 members one address. Step 1 counts the last octet up from .1 to .60,
    // which stays within one /24. The expected numbers come from the queue's own constants, so the
    // test follows them if they change.
    const Case cases[] = {
        {"one address: four wait, the others are told a rank", "198.51.100.7", 0, UploadQueue::waitersPerAddress},
        {"one public /24: thirty-two wait", "198.51.100.1", 1, UploadQueue::waitersPerNetwork},
        {"a private /24 is one household, not one stranger", "192.168.7.1", 1, 60},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QueueBench b;
        b.queue.setSlots(1);
        ASSERT_EQ(b.queue.requestUpload(b.client(0), 0), 0);
        std::vector<std::shared_ptr<PeerClient>> crowd;
        for (uint32_t i = 0; i < 60; ++i) {
            auto member = b.client(static_cast<int>(i) + 1);
            // Replaces the address from `client()`, which would put each member in a network of
            // its own. The last octet is the top byte of the address, hence the shift by 24.
            member->address = parseIpv4(c.first) + ((c.step * i) << 24);
            crowd.push_back(member);
            // A member beyond the share also gets a number above 0, so the answer does not tell it
            // that it was left out; `waitingCount` and `queueRank` below do.
            EXPECT_NE(b.queue.requestUpload(member, kSecond), 0) << "never a slot: the one slot is held";
        }
        EXPECT_EQ(b.queue.waitingCount(), c.waiting);
        size_t told = 0;
        for (const auto& member : crowd)
            told += b.queue.queueRank(*member, 2 * kSecond) == 0 ? 1 : 0;
        // Rank 0 means not in line. For one address that is 56 of the 60, for the public network
        // 28, for the private one none.
        EXPECT_EQ(told, 60 - c.waiting) << "those beyond the share are not in line";
        auto stranger = b.client(100);
        // The stranger ranks right behind the crowd members that were let in: place 5, 33 and 61
        // in the three cases.
        EXPECT_EQ(b.queue.requestUpload(stranger, 3 * kSecond), c.waiting + 1) << "someone else still gets in";
    }
}

TEST(Ed2kUploadQueue, AWaiterBeingCalledBackCostsNoSlotAndCallsAreBounded)
{
    QueueBench b;
    b.queue.setSlots(1);
    // Without a connection, a slot given means calling the peer back first.
    auto called = b.client(1);
    ASSERT_EQ(b.queue.requestUpload(called, 0), 0);
    // The answer is 0 and the slot counts as given, but until the call gets through it is only
    // pending.
    ASSERT_TRUE(called->slotPending);
    auto next = b.client(2);
    // The pending slot leaves the real one free, yet `next` has no connection either and would
    // need a second call while one slot allows one call. It waits at place 1.
    EXPECT_EQ(b.queue.requestUpload(next, kSecond), 1) << "no more calls at once than slots";
    EXPECT_FALSE(next->slotPending);

    // A peer on an open connection takes the slot the call does not hold.
    auto& io = b.bench.engine->ioContext();
    // Port 0 lets the system pick a free port. Connecting before accepting works on one thread
    // because a listening socket queues the finished connection.
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    tcp::socket ours(io);
    ours.connect(acceptor.local_endpoint());
    // Held to the end of the test: letting go of this end would close the connection that makes
    // `present` reachable.
    tcp::socket theirs = acceptor.accept();
    auto present = b.client(3);
    present->connection = std::make_shared<Connection>(std::move(ours));
    present->helloDone = true;
    // It passes `next`, which asked earlier, because it can be served at once while `next` would
    // first have to be called.
    EXPECT_EQ(b.queue.requestUpload(present, 2 * kSecond), 0);
    EXPECT_EQ(present->uploadState, UploadState::Slot);
    EXPECT_FALSE(present->slotPending);
    EXPECT_EQ(b.queue.queueRank(*next, 2 * kSecond), 1);

    // The call fails and the peer leaves the line; the next is called once
    // the slot is free.
    b.queue.remove(*called);
    // The call is over, but the slot itself is now taken by `present`, so there is no reason to
    // call `next` yet.
    EXPECT_FALSE(next->slotPending) << "the one slot is held";
    b.queue.remove(*present);
    // Removing the last holder starts the call to the next in line within `remove`, again without
    // a tick.
    EXPECT_TRUE(next->slotPending);
    // A client with a pending slot has left the waiting line and is not counted there.
    EXPECT_EQ(b.queue.waitingCount(), 0u);
    present->connection->close();
    present->connection.reset();
}

TEST(Ed2kUploadQueue, CreditsAreStoredAtShutdownAndLoadedAtStart)
{
    // Stays alive through the whole test, because the second run below uses its state directory.
    fixtures::Bench first;
    const std::string peer = hashOf(7);
    {
        Network& node = network(*first.engine);
        node.uploadQueue().addUploaded(peer, 1000);
        node.uploadQueue().addDownloaded(peer, 2000);
        // Our own hash earns nothing, so one entry and not two is expected in the store.
        node.uploadQueue().addUploaded(node.userHash(), 1000);
        bool done = false;
        node.shutdown([&] { done = true; });
        // The loop is never run here: with nothing left to wait for, shutdown calls back before it
        // returns.
        ASSERT_TRUE(done);
    }
    // Read through a separate store on the same file, so the credits must have been written and
    // not just kept by the node.
    Ed2kStateStore store(storeFilePath(*first.engine));
    const std::vector<CreditEntry> stored = store.loadCredits();
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].userHash, peer);
    EXPECT_EQ(stored[0].uploaded, 1000u);
    EXPECT_EQ(stored[0].downloaded, 2000u);

    // The next run starts from what was stored and only adds to it.
    auto options = std::make_shared<Options>();
    // The same state directory as the first run is what carries the credits over. Ports of 0 take
    // any free one, and port mapping is off so the test does not touch a router.
    options->apply({{"enable-rpc", "true"}, {"state-dir", first.state.path()}, {"ed2k-listen-port", "0"},
                    {"ed2k-udp-listen-port", "0"}, {"ed2k-port-mapping", "false"}});
    Engine engine(options);
    Network& node = network(engine);
    Json status = Json::object();
    node.status(status);
    // Counts are reported as strings, hence the comparison with "1".
    EXPECT_EQ(status["peerCreditCount"], "1");
    EXPECT_EQ(status["uploadingPeerCount"], "0");
    EXPECT_EQ(status["waitingUploadPeerCount"], "0");
    node.uploadQueue().addUploaded(peer, 5);
    // 1,000 loaded plus 5 added. A total that started from zero would show 5, and saving it would
    // wipe out the older credit.
    EXPECT_EQ(node.uploadQueue().credits().at(0).uploaded, 1005u);
}

// --- a peer client serving one real connection

// Shares a file and connects a client to a test peer over loopback; the
// peer's side collects every packet. Unwired, the test hands packets to the
// client itself and the hello counts as done; wired, the client reads its
// connection as with any peer and the peer says hello first.
struct UploadBench {
    // What a test may vary. A filled `onDisk` makes the file on disk differ from the one the link
    // describes, which is how a damaged part is made; `wired` picks one of the two ways to connect
    // described above.
    struct Setup {
        std::string onDisk;  // empty: the file's own bytes
        bool partHashes = false;
        bool wired = false;
        OptionPairs options;
    };

    UploadBench(const std::string& data, Setup setup)
        : bench(withPorts(setup.options)), node(network(*bench.engine)), data(data)
    {
        // Written before the task is added, so the file is already there for the engine to check.
        // The link is made from `data` and not from `onDisk`, so its hashes describe the undamaged
        // bytes.
        writeFile(bench.downloads / "shared.bin", setup.onDisk.empty() ? data : setup.onDisk);
        link = linkOf("shared.bin", data, setup.partHashes);
        task = bench.task(link);
        bench.engine->add(task);
        auto& io = bench.engine->ioContext();
        tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
        tcp::socket ours(io);
        ours.connect(acceptor.local_endpoint());
        tcp::socket theirs = acceptor.accept();
        // The client is known under an invented public address although the socket runs over
        // loopback; the address only names it.
        client = node.getClient(parseIpv4("198.51.100.30"), 4662, 0);
        peer = std::make_shared<Connection>(std::move(theirs));
        peer->allowLargeFrames();
        // Reading starts before anything is sent, so `inbox` also holds the answers to the hello.
        asio::co_spawn(io, collect(peer, inbox), asio::detached);
        if (setup.wired) {
            client->acceptConnection(std::make_shared<Connection>(std::move(ours)), false);
            peer->send(0xE3, 0x01, encodeHello(peerHash, 0, 4662, {}, "peer", PeerFeatures{}, true));
            // A failure is only recorded, because the ASSERT macros cannot be used in a
            // constructor. Tests check `hello` before they go on.
            hello = await(0xE3, 0x4C) != nullptr;
        } else {
            client->userHash = peerHash;
            client->connection = std::make_shared<Connection>(std::move(ours));
            client->helloDone = true;
            // No hello is exchanged on this path, so what the peer would have announced in it is
            // filled in by hand.
            client->peerFeatures.compressionVersion = 1;
            hello = true;
        }
    }
    explicit UploadBench(const std::string& data) : UploadBench(data, Setup{}) {}

    // Adds the settings all these tests share to those a test asks for. Port 0 takes any free
    // port, so benches and parallel runs do not collide.
    static OptionPairs withPorts(OptionPairs more)
    {
        more.push_back({"ed2k-listen-port", "0"});
        more.push_back({"ed2k-udp-listen-port", "0"});
        more.push_back({"seed-ratio", "0"});
        return more;
    }

    // Shared with the reading coroutine, which may outlive the test's frame.
    struct Inbox {
        std::vector<Packet> packets;
        bool closed = false;
    };

    // Static, with the pointers taken by value: a coroutine copies its parameters into its own
    // frame, so both objects live as long as the reading does and nothing refers to the bench.
    static asio::awaitable<void> collect(std::shared_ptr<Connection> from, std::shared_ptr<Inbox> into)
    {
        try {
            for (;;)
                into->packets.push_back(co_await from->readPacket());
        } catch (const std::exception&) {
            // The end of the connection shows as an exception. It is turned into a flag, so waits
            // on this inbox can stop early instead of running to their time limit.
            into->closed = true;
        }
    }

    bool runUntil(const std::function<bool()>& done) { return bench.runUntil(done); }

    // Dispatches as the connection's reader would: an error ends the connection.
    std::string dispatch(uint8_t protocol, uint8_t opcode, const std::string& payload)
    {
        // The text of the error is handed back for the test to compare, and is empty when the
        // packet was taken.
        try {
            client->dispatch(Packet{protocol, opcode, payload});
        } catch (const std::exception& e) {
            return e.what();
        }
        return {};
    }

    // The first packet with this opcode from index on, waiting for it.
    const Packet* await(uint8_t protocol, uint8_t opcode, size_t from = 0)
    {
        // The result points into the inbox's vector. A packet that arrives later can move the
        // vector's contents, so use the result before the loop runs again.
        const Packet* found = nullptr;
        runUntil([&] {
            for (size_t i = from; i < inbox->packets.size(); ++i)
                if (inbox->packets[i].protocol == protocol && inbox->packets[i].opcode == opcode) {
                    found = &inbox->packets[i];
                    return true;
                }
            // A closed connection brings nothing more, so the wait ends and `found` stays null.
            return inbox->closed;
        });
        return found;
    }

    bool shared()
    {
        // One verified part is enough. A file with a damaged part does not have to reach the
        // Sharing state for its good parts to be served.
        return runUntil([&] { return task->state == Ed2kTask::State::Sharing || task->hasVerifiedPart(); });
    }

    // Returns void because of the ASSERT macros, which leave only this function when they fail and
    // not the test that called it.
    void grantSlot()
    {
        ASSERT_TRUE(hello);
        ASSERT_TRUE(shared());
        // The peer asks for a slot (0x54) and hears that it has one (0x55). The state changes
        // inside the call, while the answer has to travel, so it is waited for separately.
        ASSERT_EQ(dispatch(0xE3, 0x54, link.fileHash), "");
        ASSERT_EQ(client->uploadState, UploadState::Slot);
        ASSERT_TRUE(await(0xE3, 0x55));
    }

    // Sends as the peer and waits for the client's answer of that opcode.
    const Packet* ask(uint8_t protocol, uint8_t opcode, const std::string& payload, uint8_t answerProtocol,
                      uint8_t answerOpcode)
    {
        // Taken before sending, so an earlier packet with the same opcode is not mistaken for this
        // answer.
        const size_t mark = inbox->packets.size();
        peer->send(protocol, opcode, payload);
        return await(answerProtocol, answerOpcode, mark);
    }

    // First member, so it is built before and destroyed after the node reference, task, client and
    // connection that depend on its engine.
    Bench bench;
    Network& node;
    std::string data;
    Ed2kLink link;
    std::shared_ptr<Ed2kTask> task;
    std::shared_ptr<PeerClient> client;
    std::shared_ptr<Connection> peer;
    std::shared_ptr<Inbox> inbox = std::make_shared<Inbox>();
    bool hello = false;
    const std::string peerHash = std::string(16, '\x42');
};

std::string request32(const std::string& hash, std::vector<PartRange> ranges)
{
    // The last argument chooses the form with 32-bit offsets, which is enough for the small files
    // here.
    return encodePartRequest(hash, ranges, false);
}

TEST(Ed2kUpload, PartRequestsAreCheckedAndHeldOnce)
{
    UploadBench b(patternBytes(1'200'000, 5));
    b.grantSlot();
    // Nothing runs the loop until the test lets the engine's loop run.
    struct Case {
        const char* name;
        std::vector<PartRange> ranges;
        const char* error;
        size_t held;
    };
    // The cases build on each other, since `held` counts what the client keeps from all requests
    // so far. The refused ones leave the first range in place, so the count goes 1, 1, 1, 1, 2.
    // The third range is 1,152,961 - 600,000 = 552,961 bytes long, one more than allowed, and
    // still lies inside the file.
    const Case cases[] = {
        {"552,960 bytes are the most one range may ask", {{0, 552'960}}, "", 1},
        {"the same range again is held once", {{0, 552'960}, {0, 552'960}}, "", 1},
        {"552,961 bytes are refused", {{600'000, 1'152'961}}, "Bad part request", 1},
        {"one byte past the end is refused", {{1'000'000, 1'200'001}}, "Bad part request", 1},
        {"a range ending at the end is taken", {{1'000'000, 1'200'000}}, "", 2},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(b.dispatch(0xE3, 0x47, request32(b.link.fileHash, c.ranges)), c.error) << c.name;
        EXPECT_EQ(b.client->uploadRequests.size(), c.held) << c.name;
    }
    // A peer asking ever more ranges ahead gets a bounded list, never one
    // that grows (and is searched) with each request.
    for (int64_t at = 0; at < 100; ++at)
        EXPECT_EQ(b.dispatch(0xE3, 0x47, request32(b.link.fileHash, {{at, at + 1}, {at + 1, at + 3}, {at, at + 4}})),
                  "");
    // The loop asked for 300 different ranges. Those beyond the limit were dropped without an
    // error, so a peer that asks too far ahead keeps its connection.
    EXPECT_EQ(b.client->uploadRequests.size(), PeerClient::mostHeldRanges);
    // Makes room again. With a full list, the unchanged count below would prove nothing about the
    // two requests that follow.
    b.client->uploadRequests.resize(2);
    // The 32-bit form is 40 bytes long: a 16-byte hash, three begins and three ends of 4 bytes
    // each. This is one byte short.
    EXPECT_EQ(b.dispatch(0xE3, 0x47, std::string(39, '\0')), "Bad part request");
    EXPECT_EQ(b.dispatch(0xE3, 0x47, request32(hashOf(3), {{0, 100}})), "") << "another file is ignored";
    EXPECT_EQ(b.client->uploadRequests.size(), 2u);
}

TEST(Ed2kUpload, PlainPiecesCarryTheirOffsetsAndCreditEveryByte)
{
    const std::string data = patternBytes(100'000, 9);  // does not pack
    UploadBench b(data);
    b.grantSlot();
    const size_t mark = b.inbox->packets.size();
    ASSERT_EQ(b.dispatch(0xE3, 0x47, request32(b.link.fileHash, {{1000, 31'000}})), "");
    std::string got;
    std::vector<size_t> pieces;
    // The task counts bytes as they are sent, which can be before the peer has read them. The
    // second wait below is for their arrival.
    ASSERT_TRUE(b.runUntil([&] { return b.task->uploadLength() == 30'000 || b.inbox->closed; }));
    ASSERT_TRUE(b.runUntil([&] {
        // The condition runs many times and reads the inbox from `mark` each time, so what it
        // gathered before must be cleared or bytes would be counted twice.
        got.clear();
        pieces.clear();
        for (size_t i = mark; i < b.inbox->packets.size(); ++i) {
            const Packet& p = b.inbox->packets[i];
            if (p.protocol != 0xE3 || p.opcode != 0x46)
                continue;
            EXPECT_EQ(p.payload.substr(0, 16), b.link.fileHash);
            // A plain piece has 16 bytes of file hash, 4 of begin, 4 of end and then the data,
            // hence the 24 subtracted below.
            const uint32_t from = loadU32(p.payload.substr(16, 4));
            const uint32_t to = loadU32(p.payload.substr(20, 4));
            // Each piece has to start where the one before it ended, so a gap, an overlap or a
            // changed order fails here.
            EXPECT_EQ(from, 1000 + got.size());
            EXPECT_EQ(to - from, p.payload.size() - 24);
            got += p.payload.substr(24);
            pieces.push_back(p.payload.size() - 24);
        }
        return got.size() >= 30'000 || b.inbox->closed;
    }));
    EXPECT_EQ(got, data.substr(1000, 30'000));
    // 30,000 bytes go out in pieces of at most 10,240: two full ones and the remaining 9,520.
    EXPECT_EQ(pieces, (std::vector<size_t>{10'240, 10'240, 9'520}));
    EXPECT_EQ(b.client->slotBytes, 30'000u);
    // The slot's budget and the peer's credit are separate counters, and both must take in the
    // file bytes sent, without the 24-byte headers.
    EXPECT_EQ(b.node.uploadQueue().credits().at(0).uploaded, 30'000u);
    EXPECT_TRUE(b.client->uploadRequests.empty());
}

TEST(Ed2kUpload, ABlockAskedAgainJustAfterItWentOutIsNotSentTwice)
{
    const std::string data = patternBytes(100'000, 9);  // does not pack
    UploadBench b(data);
    b.grantSlot();
    ASSERT_EQ(b.dispatch(0xE3, 0x47, request32(b.link.fileHash, {{0, 30'000}})), "");
    // The loop ends once the list is empty, so from here the first block has gone out completely.
    ASSERT_TRUE(b.runUntil([&] { return !b.client->uploadLoopRunning || b.inbox->closed; }));
    ASSERT_EQ(b.client->slotBytes, 30'000u);
    // Written before the block arrived, the peer's next request names it again.
    ASSERT_EQ(b.dispatch(0xE3, 0x47, request32(b.link.fileHash, {{0, 30'000}, {30'000, 40'000}})), "");
    // Only 30,000 to 40,000 is new. The first range is dropped when it is asked for and not when
    // it is sent, so it never enters the list.
    EXPECT_EQ(b.client->uploadRequests.size(), 1u);
    ASSERT_TRUE(b.runUntil([&] { return !b.client->uploadLoopRunning || b.inbox->closed; }));
    EXPECT_EQ(b.client->slotBytes, 40'000u);
    EXPECT_EQ(b.task->uploadLength(), 40'000) << "the seed ratio counts each byte once";

    // A later slot may send it again.
    b.node.uploadQueue().remove(*b.client);
    // What went out is remembered for one slot only. Leaving the queue ends that slot, and the
    // same range is accepted again below.
    ASSERT_EQ(b.client->uploadState, UploadState::None);
    b.grantSlot();
    ASSERT_EQ(b.dispatch(0xE3, 0x47, request32(b.link.fileHash, {{0, 30'000}})), "");
    EXPECT_EQ(b.client->uploadRequests.size(), 1u);
}

TEST(Ed2kUpload, ALoopLeftOnAReplacedConnectionDoesNotHoldUpTheNewOne)
{
    const std::string data = patternBytes(100'000, 4);
    UploadBench b(data);
    b.grantSlot();
    // The overall limit holds the first loop between pieces.
    RateLimiter& limiter = b.node.uploadLimiter();
    // With no tokens and one byte per second coming in, the loop gets its first piece out and then
    // waits far longer than the test lasts.
    limiter.rate = 1;
    limiter.tokens = 0;
    ASSERT_EQ(b.dispatch(0xE3, 0x47, request32(b.link.fileHash, {{0, 20'000}})), "");
    // Some bytes have left on the old connection, so the loop is under way and not merely started.
    ASSERT_TRUE(b.runUntil([&] { return b.client->slotBytes > 0 || b.inbox->closed; }));
    ASSERT_TRUE(b.client->uploadLoopRunning);

    // Another connection to the same peer takes over (one we opened
    // completing after the peer's own came in); the slot stays.
    auto& io = b.bench.engine->ioContext();
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    tcp::socket ours(io);
    ours.connect(acceptor.local_endpoint());
    auto theirs = std::make_shared<Connection>(acceptor.accept());
    theirs->allowLargeFrames();
    // An inbox of its own, so bytes that reach the new connection cannot be confused with those
    // sent on the old one.
    auto got = std::make_shared<UploadBench::Inbox>();
    asio::co_spawn(io, UploadBench::collect(theirs, got), asio::detached);
    b.client->acceptConnection(std::make_shared<Connection>(std::move(ours)), false);
    // The slot belongs to the client and not to a connection, so changing the connection must not
    // cost the peer its place.
    ASSERT_EQ(b.client->uploadState, UploadState::Slot);

    // The peer asks again for what it lacks; the new connection gets it.
    limiter.rate = 0;
    // A rate of 0 lifts the limit. The range is the one already begun on the old connection; it
    // must be neither dropped as a repeat nor left to the loop still waiting there.
    ASSERT_EQ(b.dispatch(0xE3, 0x47, request32(b.link.fileHash, {{0, 20'000}})), "");
    std::string sent;
    ASSERT_TRUE(b.runUntil([&] {
        sent.clear();
        for (const Packet& p : got->packets)
            if (p.protocol == 0xE3 && p.opcode == 0x46)
                sent += p.payload.substr(24);
        return sent.size() >= 20'000 || got->closed;
    }));
    // Compared inside EXPECT_TRUE so that a failure prints a byte count and not 20,000 bytes of
    // binary data.
    EXPECT_TRUE(sent == data.substr(0, 20'000)) << "the new connection got " << sent.size() << " bytes";
}

TEST(Ed2kUpload, PackedBlocksGoInPiecesOfTheWholeAndCreditInProportion)
{
    // Four letters: packs to about a quarter, several pieces long.
    std::string data = patternBytes(400'000, 4);
    // Keeps two random-looking bits of each byte, which is why eight bits pack to about two: the
    // 300,000 bytes asked for shrink to roughly 75,000, enough for several pieces.
    for (char& c : data)
        c = "acgt"[static_cast<uint8_t>(c) & 3];
    UploadBench b(data);
    b.grantSlot();
    const size_t mark = b.inbox->packets.size();
    ASSERT_EQ(b.dispatch(0xE3, 0x47, request32(b.link.fileHash, {{100'000, 400'000}})), "");
    std::string packed;
    std::vector<size_t> pieces;
    uint32_t total = 0;
    bool plain = false;
    ASSERT_TRUE(b.runUntil([&] {
        packed.clear();
        pieces.clear();
        for (size_t i = mark; i < b.inbox->packets.size(); ++i) {
            const Packet& p = b.inbox->packets[i];
            plain = plain || (p.protocol == 0xE3 && p.opcode == 0x46);
            if (p.protocol != 0xC5 || p.opcode != 0x40)
                continue;
            EXPECT_EQ(loadU32(p.payload.substr(16, 4)), 100'000u) << "every piece names the block's begin";
            // In a packed piece these four bytes hold the length of the whole packed block and not
            // an end offset, so the receiver knows when it has all of it.
            total = loadU32(p.payload.substr(20, 4));
            packed += p.payload.substr(24);
            pieces.push_back(p.payload.size() - 24);
        }
        return (total != 0 && packed.size() >= total) || b.inbox->closed;
    }));
    EXPECT_FALSE(plain) << "sent plain";
    ASSERT_GT(pieces.size(), 2u);
    EXPECT_EQ(total, packed.size());
    for (size_t i = 0; i + 1 < pieces.size(); ++i)
        EXPECT_EQ(pieces[i], 10'240u);
    // All pieces but the last are full: the block is packed once as a whole and then cut, not
    // packed piece by piece.
    EXPECT_EQ(pieces.back(), packed.size() - 10'240 * (pieces.size() - 1));
    std::string unpacked;
    // The joined pieces form one packed stream of 300,000 file bytes; a single piece could not be
    // unpacked by itself.
    ASSERT_TRUE(inflatePacked(unpacked, packed, 300'000));
    EXPECT_EQ(unpacked, data.substr(100'000));
    EXPECT_EQ(b.client->slotBytes, 300'000u) << "credited as the file bytes they stand for";
}

TEST(Ed2kUpload, ARangeTouchingAPartWeDoNotShareClosesTheConnectionUnsent)
{
    // Part 0 damaged on disk, part 1 verified by its part hash.
    const std::string data = patternBytes(partSize + 50'000, 6);
    std::string onDisk = data;
    // One changed byte is enough to make the hash of part 0 fail, and it leaves part 1 as the link
    // describes it.
    onDisk[5] ^= 0x55;
    // Part hashes are needed here: with only the hash of the whole file, the damage could not be
    // pinned to part 0 and no part could be shared. Wired, because the test watches the client
    // close a real connection.
    UploadBench b(data, {onDisk, true, true, {}});
    ASSERT_TRUE(b.hello);
    ASSERT_TRUE(b.shared());
    EXPECT_EQ(b.task->partBitmap(), (std::vector<bool>{false, true}));
    ASSERT_TRUE(b.ask(0xE3, 0x54, b.link.fileHash, 0xE3, 0x55));

    const size_t mark = b.inbox->packets.size();
    // First a range wholly inside the good part, to show that this peer is being served before the
    // refusal is tested.
    b.peer->send(0xE3, 0x47, request32(b.link.fileHash, {{partSize, partSize + 1000}}));
    const Packet* inside = b.await(0xE3, 0x46, mark);
    ASSERT_TRUE(inside);
    EXPECT_EQ(inside->payload.substr(24), data.substr(partSize, 1000));

    const size_t before = b.inbox->packets.size();
    // 100 bytes on each side of the border. The half in part 1 could be served, but a range is
    // taken or refused as a whole.
    b.peer->send(0xE3, 0x47, request32(b.link.fileHash, {{partSize - 100, partSize + 100}}));
    ASSERT_TRUE(b.runUntil([&] { return b.inbox->closed; }));
    for (size_t i = before; i < b.inbox->packets.size(); ++i)
        EXPECT_FALSE(b.inbox->packets[i].opcode == 0x46 || b.inbox->packets[i].opcode == 0x40) << "nothing of it is sent";
    // The peer sees the close in its inbox; the client clears its own connection separately, so
    // that is waited for too.
    ASSERT_TRUE(b.runUntil([&] { return !b.client->hasConnection(); }));
    EXPECT_EQ(b.client->uploadState, UploadState::None) << "the slot went back to the queue";
    EXPECT_EQ(b.node.uploadQueue().activeCount(), 0u);
}

TEST(Ed2kUpload, QueueRanksInTheFormThePeerReadsAndARepeatedRequestKeepsTheSlot)
{
    UploadBench b(patternBytes(5000, 1), {{}, false, true, {{"ed2k-upload-slots", "1"}}});
    ASSERT_TRUE(b.hello);
    ASSERT_TRUE(b.shared());
    ASSERT_TRUE(b.ask(0xE3, 0x54, b.link.fileHash, 0xE3, 0x55));
    const size_t mark = b.inbox->packets.size();
    // `ask` only accepts a packet that came after its own request, so this 0x55 is a second answer
    // and not the first one found again.
    ASSERT_TRUE(b.ask(0xE3, 0x54, b.link.fileHash, 0xE3, 0x55)) << "asked again while holding it";
    // Asking again must neither put the holder in line behind itself nor take a second slot.
    EXPECT_EQ(b.node.uploadQueue().waitingCount(), 0u);
    EXPECT_EQ(b.node.uploadQueue().activeCount(), 1u);
    (void)mark;

    // Two waiting clients: one announcing multipackets, one an old client.
    struct Case {
        const char* name;
        bool modern;
        uint8_t protocol, opcode;
        std::string payload;
    };
    // The first waiter gets rank 1 as two bytes followed by ten zero bytes. It is still in line
    // when the second asks, so the old client gets rank 2, as four bytes.
    const Case cases[] = {
        {"an eMule peer gets the 12-byte ranking", true, 0xC5, 0x60, encodeU16(1) + std::string(10, '\0')},
        {"an old peer gets the 4-byte rank", false, 0xE3, 0x5C, encodeU32(2)},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto waiter = b.node.getClient(parseIpv4("198.51.100.40"), static_cast<uint16_t>(5000 + n++), 0);
        waiter->userHash = hashOf(50 + n);
        waiter->peerFeatures.multiPacket = c.modern ? 1 : 0;
        waiter->peerFeatures.kadVersion = 0;
        auto& io = b.bench.engine->ioContext();
        tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
        tcp::socket ours(io);
        ours.connect(acceptor.local_endpoint());
        auto theirs = std::make_shared<Connection>(acceptor.accept());
        auto got = std::make_shared<UploadBench::Inbox>();
        asio::co_spawn(io, UploadBench::collect(theirs, got), asio::detached);
        waiter->connection = std::make_shared<Connection>(std::move(ours));
        waiter->helloDone = true;
        // Handed over directly, since nothing reads from a connection that was set by hand. The
        // answer still travels over the socket to `got`.
        waiter->dispatch(Packet{0xE3, 0x54, b.link.fileHash});
        EXPECT_EQ(waiter->uploadState, UploadState::Waiting);
        ASSERT_TRUE(b.runUntil([&] { return !got->packets.empty() || got->closed; }));
        ASSERT_FALSE(got->packets.empty());
        EXPECT_EQ(got->packets[0].protocol, c.protocol);
        EXPECT_EQ(got->packets[0].opcode, c.opcode);
        EXPECT_EQ(got->packets[0].payload, c.payload);
        waiter->connection->close();
        // Only the connection goes; the client keeps its place in line, which the rank of the next
        // case depends on.
        waiter->connection.reset();
    }
}

TEST(Ed2kUpload, MultipacketsAnswerWhatTheyKnowAndNotForUnsharedFiles)
{
    UploadBench b(patternBytes(partSize + 1000, 2), {{}, false, true, {}});
    ASSERT_TRUE(b.hello);
    ASSERT_TRUE(b.shared());
    // A multipacket is a file hash followed by sub-requests. For a file we do not share, the
    // sub-requests are not answered one by one: a single 0x48 names the hash.
    const Packet* unshared = b.ask(0xC5, 0x92, hashOf(9) + "\x4F", 0xE3, 0x48);
    ASSERT_TRUE(unshared);
    EXPECT_EQ(unshared->payload, hashOf(9));

    // Name (with its part status and source count), status, then an unknown
    // sub-request that ends the reading before the second status.
    std::string request = b.link.fileHash + "\x58" + encodeU16(0) + encodeU16(0) + "\x4F" + "\x9E" + "\x77" + "\x4F";
    const Packet* answer = b.ask(0xC5, 0x92, request, 0xC5, 0x93);
    ASSERT_TRUE(answer);
    // The name is sent with its length, 10 for "shared.bin". The part status is a count of 0 with
    // no bitmap after it, the protocol's short way to say the whole file is there. The last 0x4F
    // of the request has no second status here.
    const std::string expected = b.link.fileHash + "\x59" + encodeU16(10) + "shared.bin" + "\x50" + encodeU16(0);
    EXPECT_EQ(answer->payload, expected);
    // A sub-request the client does not know is no protocol error; the connection stays open and
    // what was answered so far is sent.
    EXPECT_FALSE(b.inbox->closed);
    // Sizes in the extended form are skipped.
    answer = b.ask(0xC5, 0xA4, b.link.fileHash + encodeU64(partSize + 1000) + "\x4F", 0xC5, 0x93);
    ASSERT_TRUE(answer);
    // Had the 8-byte size not been skipped, its bytes would have been read as sub-requests and the
    // status would be missing.
    EXPECT_EQ(answer->payload, b.link.fileHash + "\x50" + encodeU16(0));
}

TEST(Ed2kUpload, SourceAnswersListOnlyPeersThatServeTheFile)
{
    QueueBench b;
    auto requester = b.client(1);
    // The requester's own state would qualify it for the list, so its absence from the answer
    // shows that it is left out for being the one who asks.
    requester->downloadState = DownloadState::Queued;
    struct Peer {
        const char* name;
        uint32_t address;
        uint32_t clientId;
        DownloadState state;
        int32_t failures;
        bool listed;
    };
    // Each row that is not listed breaks one condition: no address others can connect to, a
    // failure on record, or a state that does not yet show that the peer has the file.
    const Peer peers[] = {
        {"queued", parseIpv4("198.51.100.50"), 0, DownloadState::Queued, 0, true},
        {"transferring", parseIpv4("198.51.100.51"), 0, DownloadState::Transferring, 0, true},
        {"low ID", 0, 1234, DownloadState::Queued, 0, false},
        {"failing", parseIpv4("198.51.100.52"), 0, DownloadState::Queued, 1, false},
        {"asking", parseIpv4("198.51.100.53"), 0, DownloadState::Asking, 0, false},
        {"without the file", parseIpv4("198.51.100.54"), 0, DownloadState::NoFile, 0, false},
    };
    b.task->clients.push_back(requester);
    for (const Peer& p : peers) {
        auto c = std::make_shared<PeerClient>(b.node, p.address, 4662);
        // A peer with an address of its own has that address as its client ID; only the low ID row
        // brings a different number.
        c->clientId = p.clientId != 0 ? p.clientId : p.address;
        c->downloadState = p.state;
        c->failures = p.failures;
        c->userHash = hashOf(77);
        b.task->clients.push_back(c);
    }
    const std::string hash = b.task->link.fileHash;
    SourceList list;
    // The last argument chooses the answer form that `decodeSources2` reads, with the version
    // asked for in front of it. The 4 is the highest version accepted here; 5 throws below.
    ASSERT_TRUE(decodeSources2(PeerClient::collectSources(requester.get(), *b.task, 4, true), hash, list));
    std::vector<std::string> hosts;
    for (const SourceEntry& e : list.entries)
        hosts.push_back(e.source.host);
    EXPECT_EQ(hosts, (std::vector<std::string>{"198.51.100.50", "198.51.100.51"}));
    EXPECT_EQ(list.entries[0].userHash, hashOf(77));
    EXPECT_TRUE(PeerClient::collectSources(requester.get(), *b.task, 0, true).empty()) << "version 0 gets nothing";
    EXPECT_THROW(PeerClient::collectSources(requester.get(), *b.task, 5, true), ProtocolError);

    // At most 500.
    for (int i = 0; i < 600; ++i) {
        // Counts up the last octet. Going past 255 drops out of the 32-bit number without touching
        // the other octets, so addresses repeat, and the port that rises with `i` keeps the peers
        // distinct.
        auto c = std::make_shared<PeerClient>(b.node, parseIpv4("198.51.100.60") + (static_cast<uint32_t>(i) << 24),
                                              static_cast<uint16_t>(1000 + i));
        c->downloadState = DownloadState::Queued;
        b.task->clients.push_back(c);
    }
    ASSERT_TRUE(decodeSources(PeerClient::collectSources(requester.get(), *b.task, 1, false), hash, 1, list));
    // 602 peers qualify, the two from the table and these 600, and the answer stops at 500.
    EXPECT_EQ(list.entries.size(), 500u);
    // The task holds these clients and they refer to the node, so they are let go while the bench
    // is still whole.
    b.task->clients.clear();
}

TEST(Ed2kUpload, UdpReasksAreAnsweredByQueueState)
{
    UploadBench b(patternBytes(5000, 3), {{}, false, false, {{"ed2k-upload-slots", "1"}}});
    ASSERT_TRUE(b.shared());
    auto& io = b.bench.engine->ioContext();
    // Plays the peer's UDP side. The answers arrive here because the waiter's address is loopback
    // and its `udpPort` is set to this socket's port.
    udp::socket socket(io, udp::endpoint(asio::ip::address_v4::loopback(), 0));
    auto waiter = b.node.getClient(parseIpv4("127.0.0.1"), 4700, 0);
    waiter->udpPort = socket.local_endpoint().port();
    waiter->userHash = hashOf(60);
    waiter->uploadTask = b.task.get();
    waiter->connecting = true;  // takes a slot without traffic

    auto reask = [&](const std::string& fileHash) {
        // The datagram is handed straight to the client and only the answer crosses the network.
        waiter->handleDatagram(0x90, fileHash);
        if (!b.runUntil([&] { return socket.available() > 0; }))
            return std::string("no answer");
        std::string buffer(1024, '\0');
        udp::endpoint from;
        // A blocking read, which returns at once because the wait above saw data. `n` cuts the
        // buffer down to the datagram.
        const size_t n = socket.receive_from(asio::buffer(buffer), from);
        return buffer.substr(0, n);
    };
    // Not waiting (it is served or unknown to the queue): 0x93.
    EXPECT_EQ(reask(b.link.fileHash), makeDatagram(0xC5, 0x93, ""));
    EXPECT_EQ(reask(hashOf(8)), makeDatagram(0xC5, 0x92, "")) << "a file we do not share";
    b.client->uploadTask = b.task.get();
    // The other client takes the only slot, so the waiter has to stand in line at place 1 and
    // there is a rank to report.
    ASSERT_EQ(b.node.uploadQueue().requestUpload(b.client, steadyNow()), 0);
    b.node.uploadQueue().requestUpload(waiter, steadyNow());
    ASSERT_EQ(b.node.uploadQueue().queueRank(*waiter, steadyNow()), 1);
    waiter->peerFeatures.udpVersion = 3;
    // Up to this UDP version the answer holds the rank alone.
    EXPECT_EQ(reask(b.link.fileHash), makeDatagram(0xC5, 0x91, encodeU16(1)));
    waiter->peerFeatures.udpVersion = 4;
    // From version 4 on, the part status of the file comes before the rank; it is empty here
    // because the file is complete.
    EXPECT_EQ(reask(b.link.fileHash), makeDatagram(0xC5, 0x91, encodeReaskAck({}, 1)));
    b.node.uploadQueue().remove(*waiter);
}

}  // namespace
}  // namespace tulvo::ed2k
