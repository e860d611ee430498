// Frames, the writer and the watchdog of a peer connection over real
// loopback sockets, the three obfuscation handshakes against their other
// side, and obfuscated client datagrams built from the public layout.
#include "ed2k/connection.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "ed2k/messages.h"
#include "ed2k/obfuscation.h"
#include "ed2k/packing.h"
#include "support/run_until.h"

namespace tulvo::ed2k {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// Two ends of one loopback TCP connection.
std::pair<tcp::socket, tcp::socket> socketPair(asio::io_context& io)
{
    tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    tcp::socket a(io), b(io);
    a.connect(acceptor.local_endpoint());
    acceptor.accept(b);
    return {std::move(a), std::move(b)};
}

// Runs a coroutine to its end; the exception text, or empty on success.
template <typename T>
std::string runToEnd(asio::io_context& io, asio::awaitable<T> work, T* result = nullptr)
{
    bool done = false;
    std::string error;
    asio::co_spawn(io, std::move(work), [&](std::exception_ptr e, T value) {
        done = true;
        if (e) {
            try {
                std::rethrow_exception(e);
            } catch (const std::exception& ex) {
                error = ex.what();
            }
        } else if (result) {
            *result = std::move(value);
        }
    });
    EXPECT_TRUE(test::runUntil(io, [&] { return done; }, std::chrono::seconds(60)));
    return error;
}

std::string runToEnd(asio::io_context& io, asio::awaitable<void> work)
{
    bool done = false;
    std::string error = "not finished";
    asio::co_spawn(io, std::move(work), [&](std::exception_ptr e) {
        done = true;
        error.clear();
        if (e) {
            try {
                std::rethrow_exception(e);
            } catch (const std::exception& ex) {
                error = ex.what();
            }
        }
    });
    EXPECT_TRUE(test::runUntil(io, [&] { return done; }, std::chrono::seconds(60)));
    return error;
}

std::string header(uint8_t protocol, uint32_t length, uint8_t opcode)
{
    return std::string(1, static_cast<char>(protocol)) + encodeU32(length) + std::string(1, static_cast<char>(opcode));
}

TEST(Ed2kConnection, FramesAreReadOrRefusedByTheirHeader)
{
    std::string packedBig;
    ASSERT_TRUE(deflatePacked(packedBig, std::string(0x200001, 'z')));
    std::string packedSmall;
    ASSERT_TRUE(deflatePacked(packedSmall, std::string(5000, 'q')));
    struct Case {
        const char* name;
        std::string bytes;
        bool helloDone;
        std::string error;
        uint8_t protocol;
        size_t payloadSize;
    };
    const Case cases[] = {
        {"length 1 is an empty payload", header(0xE3, 1, 0x4C), false, "", 0xE3, 0},
        {"length 0", header(0xE3, 0, 0x4C), false, "Bad packet header", 0, 0},
        {"unknown protocol", header(0x12, 5, 0x4C), false, "Bad packet header", 0, 0},
        {"8 MiB payload after the hello", header(0xC5, 0x800001, 0x01) + std::string(0x800000, 'x'), true, "",
         0xC5, 0x800000},
        {"beyond 8 MiB", header(0xC5, 0x800002, 0x01), true, "Packet too large", 0, 0},
        {"64 KiB before the hello", header(0xE3, 0x10000, 0x01) + std::string(0xFFFF, 'x'), false, "", 0xE3,
         0xFFFF},
        {"above 64 KiB before the hello", header(0xE3, 0x10001, 0x01), false, "Packet too large", 0, 0},
        {"packed arrives as eMule", header(0xD4, static_cast<uint32_t>(packedSmall.size() + 1), 0x40) + packedSmall,
         false, "", 0xC5, 5000},
        {"packed beyond 2 MiB", header(0xD4, static_cast<uint32_t>(packedBig.size() + 1), 0x40) + packedBig, true,
         "Bad packed packet", 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        asio::io_context io;
        auto [near, far] = socketPair(io);
        auto connection = std::make_shared<Connection>(std::move(near));
        if (c.helloDone)
            connection->allowLargeFrames();
        // Written while the reader runs: 8 MiB do not fit a socket buffer.
        asio::async_write(far, asio::buffer(c.bytes), [](boost::system::error_code, size_t) {});
        Packet packet;
        std::string error = runToEnd(io, connection->readPacket(), &packet);
        EXPECT_EQ(error, c.error);
        if (c.error.empty()) {
            EXPECT_EQ(packet.protocol, c.protocol);
            EXPECT_EQ(packet.payload.size(), c.payloadSize);
        }
    }
}

TEST(Ed2kConnection, ALongFrameHoldsWhatArrivedAndTheLargestGoesPastTheBudget)
{
    asio::io_context io;
    auto [near, far] = socketPair(io);
    auto waiting = std::make_shared<Connection>(std::move(near));
    waiting->allowLargeFrames();
    asio::write(far, asio::buffer(header(0xC5, 0x800001, 0x01) + std::string(1000, 'a')));
    std::string waitingError = "running";
    asio::co_spawn(io, waiting->readPacket(), [&](std::exception_ptr e, Packet) { waitingError = e ? "failed" : ""; });
    // While it waits for more, it holds the 1,000 bytes and no inbox.
    ASSERT_TRUE(test::runUntil(io, [] { return partialFrameBytes() == 1000u; }))
        << "8 MiB announced, 1,000 bytes there: " << partialFrameBytes();
    waiting->close();
    ASSERT_TRUE(test::runUntil(io, [&] { return waitingError != "running"; }));
    EXPECT_EQ(partialFrameBytes(), 0u) << "a frame cut short gives its bytes back";

    // Five frames of 6 MiB, 5 MiB of each sent: each buffer holds 6 MiB, and
    // 10 MiB while it grows from 4 MiB, each inbox up to 64 KiB: five are
    // more than the budget takes and four are not.
    constexpr int count = 5;
    const std::string body = header(0xC5, 0x600001, 0x01) + std::string(0x500000, 'b');
    std::vector<tcp::socket> senders;
    senders.reserve(count);  // their writes hold them where they are
    std::vector<std::shared_ptr<Connection>> readers;
    std::vector<std::string> errors(count, "running");
    std::vector<size_t> sizes(count, 0);
    for (int i = 0; i < count; ++i) {
        auto [a, b] = socketPair(io);
        readers.push_back(std::make_shared<Connection>(std::move(a)));
        readers.back()->allowLargeFrames();
        senders.push_back(std::move(b));
        asio::async_write(senders.back(), asio::buffer(body), [](boost::system::error_code, size_t) {});
        asio::co_spawn(io, readers.back()->readPacket(), [&, i](std::exception_ptr e, Packet packet) {
            errors[i].clear();
            if (e) {
                try {
                    std::rethrow_exception(e);
                } catch (const std::exception& ex) {
                    errors[i] = ex.what();
                }
            }
            sizes[i] = packet.payload.size();
        });
    }
    auto ended = [&] { return static_cast<int>(std::count_if(errors.begin(), errors.end(), [](const auto& e) {
        return e != "running";
    })); };
    ASSERT_TRUE(test::runUntil(io, [&] { return ended() == 1; }, std::chrono::seconds(60)));
    const auto dropped = std::find_if(errors.begin(), errors.end(), [](const auto& e) { return e != "running"; });
    EXPECT_EQ(*dropped, "Partly received frames over budget");
    EXPECT_LE(partialFrameBytes(), partialFrameBudget);
    // The others get the rest of their frames and deliver them whole.
    const std::string rest(0x100000, 'b');
    for (int i = 0; i < count; ++i)
        if (errors[i] == "running")
            asio::async_write(senders[i], asio::buffer(rest), [](boost::system::error_code, size_t) {});
    ASSERT_TRUE(test::runUntil(io, [&] { return ended() == count; }, std::chrono::seconds(60)));
    for (int i = 0; i < count; ++i) {
        if (errors.begin() + i == dropped)
            continue;
        EXPECT_EQ(errors[i], "") << i;
        EXPECT_EQ(sizes[i], 0x600000u) << i;
    }
    // A delivered frame counts until its connection's next read: the
    // owner holds it meanwhile.
    EXPECT_LE(partialFrameBytes(), partialFrameBudget);
    for (auto& reader : readers)
        reader->close();
    readers.clear();
    EXPECT_TRUE(test::runUntil(io, [] { return partialFrameBytes() == 0u; })) << "closed: nothing is held";
}

TEST(Ed2kConnection, QueuedFramesLeaveInOrderAndClosingStopsEverything)
{
    asio::io_context io;
    auto [near, far] = socketPair(io);
    auto connection = std::make_shared<Connection>(std::move(near));
    connection->send(0xE3, 0x01, "first");
    connection->send(0xC5, 0x02, std::string(100000, 'b'));
    std::string expected = encodeFrame(0xE3, 0x01, "first") + encodeFrame(0xC5, 0x02, std::string(100000, 'b'));
    std::string got(expected.size(), '\0');
    bool read = false;
    asio::async_read(far, asio::buffer(got), [&](boost::system::error_code, size_t) { read = true; });
    EXPECT_EQ(runToEnd(io, connection->waitForSpace(0)), "");
    ASSERT_TRUE(test::runUntil(io, [&] { return read; }));
    EXPECT_EQ(got, expected);

    connection->close();
    connection->close();
    connection->send(0xE3, 0x01, "after");
    EXPECT_EQ(connection->queuedBytes(), 0u);
    EXPECT_NE(runToEnd(io, connection->waitForSpace(1 << 20)), "");
}

// Block bytes go out from their owner's buffer, between frames copied into
// the queue, including ones queued after a write stopped halfway through an
// entry; each owner is let go once its bytes are written.
TEST(Ed2kConnection, LentBodiesLeaveInOrderAmongCopiedFramesAndTheirOwnersAreLetGo)
{
    asio::io_context io;
    auto [near, far] = socketPair(io);
    auto connection = std::make_shared<Connection>(std::move(near));
    std::string expected;
    std::vector<std::weak_ptr<const std::string>> owners;
    // The far end reads nothing yet: the kernel's buffers fill and writes stop part way.
    for (int round = 0; round < 3; ++round) {
        for (int i = 0; i < 20; ++i) {
            const std::string head = "h" + std::to_string(round * 20 + i);
            if (i % 3 == 2) {
                connection->send(0xE3, 0x01, head);
                expected += encodeFrame(0xE3, 0x01, head);
                continue;
            }
            auto body = std::make_shared<const std::string>(30000, static_cast<char>('a' + i));
            connection->send(0xE3, 0x46, head, *body, body);
            expected += encodeFrame(0xE3, 0x46, head + *body);
            owners.push_back(body);
        }
        io.poll();
    }
    EXPECT_GT(connection->queuedBytes(), 0u) << "nothing was left waiting: no write stopped part way";
    std::string got(expected.size(), '\0');
    bool read = false;
    asio::async_read(far, asio::buffer(got), [&](boost::system::error_code, size_t) { read = true; });
    ASSERT_TRUE(test::runUntil(io, [&] { return read; }));
    EXPECT_TRUE(got == expected);
    EXPECT_EQ(connection->queuedBytes(), 0u);
    EXPECT_TRUE(std::all_of(owners.begin(), owners.end(), [](const auto& owner) { return owner.expired(); }));
}

TEST(Ed2kConnection, APeerThatNeverReadsIsClosedBeforeItsUnreadFramesPassTheCap)
{
    asio::io_context io;
    auto [near, far] = socketPair(io);
    auto connection = std::make_shared<Connection>(std::move(near));
    const std::string block(60000, 'x');
    size_t mostQueued = 0;
    // The far end never reads: the kernel's buffers fill, then our queue.
    for (int i = 0; i < 2000 && connection->isOpen(); ++i) {
        connection->send(0xE3, 0x01, block);
        mostQueued = std::max(mostQueued, connection->queuedBytes());
        io.poll();
    }
    EXPECT_FALSE(connection->isOpen());
    EXPECT_LE(mostQueued, size_t{4} << 20);
}

// Answers copied for peers that never read share the budget of received
// frames: under the 4 MiB cap each, ten such peers would hold more than it
// allows, so the ones holding most are closed and the total stays within
// it; block bytes lent from their owner's buffer are not counted twice.
TEST(Ed2kConnection, UnreadAnswersOfAllPeersStayWithinTheBudget)
{
    asio::io_context io;
    auto busy = asio::make_work_guard(io);  // polls run what was posted, however idle
    constexpr int count = 10;
    constexpr size_t eachQueue = size_t{7} << 19;  // 3.5 MiB
    std::vector<tcp::socket> readers;  // never read
    std::vector<std::shared_ptr<Connection>> connections;
    const std::string answer(60000, 'x');
    size_t mostHeld = 0;
    for (int i = 0; i < count; ++i) {
        auto [near, far] = socketPair(io);
        readers.push_back(std::move(far));
        connections.push_back(std::make_shared<Connection>(std::move(near)));
        Connection& connection = *connections.back();
        while (connection.isOpen() && connection.queuedBytes() < eachQueue) {
            connection.send(0xE3, 0x01, answer);
            io.poll();
            mostHeld = std::max(mostHeld, partialFrameBytes());
        }
    }
    EXPECT_LE(mostHeld, partialFrameBudget);
    const auto open = std::count_if(connections.begin(), connections.end(), [](const auto& c) { return c->isOpen(); });
    EXPECT_LT(open, count) << "nobody gave way: unsent answers are not counted";
    EXPECT_GE(open, count - 3) << "more were closed than the budget needed";

    // Lent bodies are their owner's: a peer may leave more of them unread.
    auto [near, far] = socketPair(io);
    auto lender = std::make_shared<Connection>(std::move(near));
    auto body = std::make_shared<const std::string>(60000, 'y');
    const size_t before = partialFrameBytes();
    for (int i = 0; i < 40; ++i)
        lender->send(0xE3, 0x46, "head", *body, body);
    EXPECT_TRUE(lender->isOpen());
    EXPECT_EQ(partialFrameBytes() - before, 40u * 10) << "only the frames' heads are copied";

    for (auto& connection : connections)
        connection->close();
    lender->close();
    EXPECT_EQ(partialFrameBytes(), 0u) << "closed: nothing is held";
}

TEST(Ed2kConnection, IdleConnectionIsClosedUnderAWaitingRead)
{
    asio::io_context io;
    auto [near, far] = socketPair(io);
    auto connection = std::make_shared<Connection>(std::move(near));
    connection->setTimeout(1);
    const auto start = std::chrono::steady_clock::now();
    Packet packet;
    EXPECT_NE(runToEnd(io, connection->readPacket(), &packet), "");
    EXPECT_FALSE(connection->isOpen());
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
}

TEST(Ed2kConnection, PlainIncomingConnectionKeepsItsFirstFrame)
{
    asio::io_context io;
    auto [near, far] = socketPair(io);
    auto connection = std::make_shared<Connection>(std::move(near));
    asio::write(far, asio::buffer(encodeFrame(0xE3, 0x01, "hello")));
    EXPECT_EQ(runToEnd(io, connection->incomingHandshake(std::string(16, 'h'))), "");
    EXPECT_FALSE(connection->obfuscated());
    Packet packet;
    EXPECT_EQ(runToEnd(io, connection->readPacket(), &packet), "");
    EXPECT_EQ(packet.opcode, 0x01);
    EXPECT_EQ(packet.payload, "hello");
}

TEST(Ed2kObfuscation, MarkerAndPaddingFollowTheirRules)
{
    for (int n = 0; n < 4000; ++n) {
        uint8_t marker = markerByte();
        EXPECT_TRUE(marker != 0xC5 && marker != 0xD4 && marker != 0xE3 && marker != 0xE4 && marker != 0xE5);
        std::string padding = randomPadding();
        ASSERT_FALSE(padding.empty());
        EXPECT_LE(static_cast<uint8_t>(padding[0]), 15);
        EXPECT_EQ(padding.size(), 1u + static_cast<uint8_t>(padding[0]));
    }
}

TEST(Ed2kObfuscation, Rc4AndKeysMatchPublishedValues)
{
    // The published RC4 test vector: key "Key", plaintext "Plaintext".
    Rc4State state;
    rc4Init(state, reinterpret_cast<const uint8_t*>("Key"), 3);
    std::string text = "Plaintext";
    rc4Crypt(state, text.size(), reinterpret_cast<uint8_t*>(text.data()), reinterpret_cast<uint8_t*>(text.data()));
    EXPECT_EQ(text, std::string("\xBB\xF3\x16\xE8\xD9\x40\xAF\x0A\xD3", 9));
    EXPECT_EQ(md5(""), std::string("\xd4\x1d\x8c\xd9\x8f\x00\xb2\x04\xe9\x80\x09\x98\xec\xf8\x42\x7e", 16));
    EXPECT_EQ(keyFromHash(std::string(15, 'a'), requesterMagic, "abcd"), "");
    EXPECT_EQ(keyFromSecret(std::string(95, 'a'), requesterMagic), "");
    EXPECT_EQ(keyFromHash(std::string(16, 'a'), requesterMagic, "abcd"),
              md5(std::string(16, 'a') + "\x22" "abcd"));

    // Both sides of a Diffie-Hellman exchange reach one secret.
    const std::string a = randomBytes(16), b = randomBytes(16);
    const std::string two(1, '\2');
    EXPECT_EQ(dhModExp(dhModExp(two, a), b), dhModExp(dhModExp(two, b), a));
    EXPECT_EQ(dhModExp(two, a).size(), 96u);
}

// The sending side of an obfuscated client datagram, from the public layout:
// marker, two key bytes, then RC4 over sync value, padding length, padding
// and packet, keyed by MD5(receiver hash, sender address, 91, key bytes).
std::string obfuscatedDatagram(const std::string& receiverHash, uint32_t sender, const std::string& packet,
                               uint8_t padding, bool discard = false)
{
    std::string key = md5(receiverHash + encodeU32(sender) + std::string(1, '\x5B') + "\x11\x22");
    Rc4State state;
    rc4Init(state, reinterpret_cast<const uint8_t*>(key.data()), key.size());
    if (discard) {
        uint8_t scratch[1024] = {};
        rc4Crypt(state, sizeof scratch, scratch, scratch);
    }
    std::string body = encodeU32(0x395F2EC1) + std::string(1, static_cast<char>(padding)) +
                       std::string(padding, 'p') + packet;
    rc4Crypt(state, body.size(), reinterpret_cast<uint8_t*>(body.data()), reinterpret_cast<uint8_t*>(body.data()));
    return std::string("\x01\x11\x22", 3) + body;
}

TEST(Ed2kObfuscation, ClientDatagramsAreReadWithoutAKeystreamDiscard)
{
    const std::string hash(16, '\x42');
    const uint32_t sender = parseIpv4("198.51.100.2");
    const std::string packet = makeDatagram(0xC5, 0x91, std::string("\x05\x00", 2));
    struct Case {
        const char* name;
        std::string datagram;
        uint32_t from;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {"valid with padding", obfuscatedDatagram(hash, sender, packet, 3), sender, packet},
        {"nine bytes, no padding", obfuscatedDatagram(hash, sender, "\xC5", 0), sender, std::string("\xC5")},
        {"nine bytes, padding one", obfuscatedDatagram(hash, sender, "", 1), sender, std::nullopt},
        {"keystream with a discard", obfuscatedDatagram(hash, sender, packet, 3, true), sender, std::nullopt},
        {"another sender", obfuscatedDatagram(hash, sender, packet, 0), sender + 1, std::nullopt},
        {"no sender address", obfuscatedDatagram(hash, sender, packet, 0), 0, std::nullopt},
        {"plain packet", packet + "0123456789", sender, std::nullopt},
        {"eight bytes", std::string(8, '\x01'), sender, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(deobfuscateDatagram(c.datagram, hash, c.from), c.expected);
    }
}

TEST(Ed2kObfuscation, TwoPeersExchangeHellosThroughTheClientHandshake)
{
    asio::io_context io;
    auto [near, far] = socketPair(io);
    const std::string acceptorHash = randomBytes(16);
    auto connecting = std::make_shared<Connection>(std::move(near));
    auto accepting = std::make_shared<Connection>(std::move(far));
    bool accepted = false;
    std::string acceptError = "running";
    asio::co_spawn(io, accepting->incomingHandshake(acceptorHash), [&](std::exception_ptr e) {
        accepted = true;
        acceptError = e ? "failed" : "";
    });
    EXPECT_EQ(runToEnd(io, connecting->clientHandshake(acceptorHash)), "");
    ASSERT_TRUE(test::runUntil(io, [&] { return accepted; }));
    EXPECT_EQ(acceptError, "");
    EXPECT_TRUE(connecting->obfuscated());
    EXPECT_TRUE(accepting->obfuscated());

    PeerFeatures ours;
    const std::string hello = encodeHello(randomBytes(16), 0, 4662, {}, "tulvex", ours, true);
    connecting->send(0xE3, 0x01, hello);
    Packet received;
    EXPECT_EQ(runToEnd(io, accepting->readPacket(), &received), "");
    EXPECT_EQ(received.opcode, 0x01);
    EXPECT_EQ(received.payload, hello);
    accepting->send(0xE3, 0x4C, hello.substr(1));
    EXPECT_EQ(runToEnd(io, connecting->readPacket(), &received), "");
    EXPECT_EQ(received.opcode, 0x4C);
    EXPECT_EQ(received.payload, hello.substr(1));
}

TEST(Ed2kObfuscation, ClientHandshakeWithTheWrongHashFails)
{
    asio::io_context io;
    auto [near, far] = socketPair(io);
    auto connecting = std::make_shared<Connection>(std::move(near));
    auto accepting = std::make_shared<Connection>(std::move(far));
    std::string acceptError = "running";
    asio::co_spawn(io, accepting->incomingHandshake(std::string(16, 'a')), [&](std::exception_ptr e) {
        try {
            if (e)
                std::rethrow_exception(e);
            acceptError = "";
        } catch (const std::exception& ex) {
            acceptError = ex.what();
        }
    });
    asio::co_spawn(io, connecting->clientHandshake(std::string(16, 'b')), asio::detached);
    ASSERT_TRUE(test::runUntil(io, [&] { return acceptError != "running"; }));
    EXPECT_EQ(acceptError, "Incoming obfuscation handshake failed");
}

// The server's side of the Diffie-Hellman handshake, answering with the
// public value given (or its own when empty).
asio::awaitable<void> fakeServer(tcp::socket& socket, std::string forcedPublic, bool& keyed)
{
    uint8_t head[97];
    co_await asio::async_read(socket, asio::buffer(head), asio::use_awaitable);
    uint8_t paddingLength = 0;
    co_await asio::async_read(socket, asio::buffer(&paddingLength, 1), asio::use_awaitable);
    std::string skip(paddingLength, '\0');
    co_await asio::async_read(socket, asio::buffer(skip), asio::use_awaitable);
    const std::string clientPublic(reinterpret_cast<const char*>(head + 1), 96);
    const std::string exponent = randomBytes(16);
    const std::string ours = forcedPublic.empty() ? dhModExp(std::string(1, '\2'), exponent) : forcedPublic;
    const std::string secret = dhModExp(clientPublic, exponent);
    Rc4State sendState = rc4StreamKey(keyFromSecret(secret, serverMagic));
    Rc4State receiveState = rc4StreamKey(keyFromSecret(secret, requesterMagic));
    std::string hidden = encodeU32(streamSyncValue) + std::string("\0\0\x02pp", 5);
    rc4Crypt(sendState, hidden.size(), reinterpret_cast<uint8_t*>(hidden.data()),
             reinterpret_cast<uint8_t*>(hidden.data()));
    co_await asio::async_write(socket, asio::buffer(ours + hidden), asio::use_awaitable);
    uint8_t answer[6];
    co_await asio::async_read(socket, asio::buffer(answer), asio::use_awaitable);
    rc4Crypt(receiveState, 6, answer, answer);
    keyed = loadU32(std::string_view(reinterpret_cast<const char*>(answer), 4)) == streamSyncValue && answer[4] == 0;
}

TEST(Ed2kObfuscation, ServerHandshakeAgreesOnKeysAndRefusesTrivialValues)
{
    std::string prime(dhPrime());
    std::string primeMinusOne = prime;
    primeMinusOne.back() = static_cast<char>(primeMinusOne.back() - 1);
    std::string one(96, '\0');
    one.back() = 1;
    struct Case {
        const char* name;
        std::string serverPublic;
        std::string error;
    };
    const Case cases[] = {
        {"a real exchange", "", ""},
        {"zero", std::string(96, '\0'), "Server obfuscation handshake failed"},
        {"one", one, "Server obfuscation handshake failed"},
        {"p-1", primeMinusOne, "Server obfuscation handshake failed"},
        {"p", prime, "Server obfuscation handshake failed"},
        {"above p", std::string(96, '\xFF'), "Server obfuscation handshake failed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        asio::io_context io;
        auto [near, far] = socketPair(io);
        auto connection = std::make_shared<Connection>(std::move(near));
        bool keyed = false;
        asio::co_spawn(io, fakeServer(far, c.serverPublic, keyed), asio::detached);
        EXPECT_EQ(runToEnd(io, connection->serverHandshake()), c.error);
        if (c.error.empty()) {
            ASSERT_TRUE(test::runUntil(io, [&] { return keyed; }));
        }
    }
}

}  // namespace
}  // namespace tulvo::ed2k
