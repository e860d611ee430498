// The peer client's hello and its reading, merging a peer known under its
// user hash, and the node's listening side: an obfuscated hello through the
// TCP listener and client datagrams through the UDP socket.
#include "ed2k/peer_client.h"

#include <gtest/gtest.h>

#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/options.h"
#include "ed2k/connection.h"
#include "ed2k/ed2k_task.h"
#include "ed2k/messages.h"
#include "ed2k/network.h"
#include "ed2k/obfuscation.h"
#include "ed2k/part_sink.h"
#include "ed2k_fixtures.h"
#include "engine/engine.h"
#include "engine/work_pool.h"
#include "support/run_until.h"
#include "support/temp_dir.h"

namespace tulvo::ed2k {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;
using test::TempDir;

const uint32_t kPeer = parseIpv4("198.51.100.9");

// A hello as a peer would send it, with chosen features.
std::string peerHello(const std::string& hash, uint32_t id, uint16_t port, const Endpoint& server,
                      const PeerFeatures& features, bool withSizeByte = true)
{
    // The size byte is the 0x10 in front of the 16-byte hash. A hello has it; the answer to a
    // hello starts with the hash itself.
    return encodeHello(hash, id, port, server, "peer", features, withSizeByte);
}

TEST(Ed2kClientHello, OurHelloCarriesTheOptionWordsAndReadsBackAsOurFeatures)
{
    // Declared before the engine, so the directory is removed only after the engine is gone.
    TempDir dir;
    auto engine = fixtures::makeNodeEngine(dir);
    Network& node = network(*engine);
    auto ours = node.getClient(kPeer, 4662, 0);
    const std::string hello = ours->helloPayload(true);
    ASSERT_EQ(hello[0], '\x10');
    EXPECT_EQ(hello.substr(1, 16), node.userHash());
    // The last six bytes are the server's address, four bytes, and port, two.
    EXPECT_EQ(hello.substr(hello.size() - 6), std::string(6, '\0'));  // no server

    std::vector<Tag> tags;
    // The tag list starts after 23 bytes: size byte 1, hash 16, client ID 4, port 2. Taking off 29
    // leaves out the six server bytes at the end as well.
    ASSERT_TRUE(parseTagList(std::string_view(hello).substr(23, hello.size() - 29), tags));
    // The tags that follow the name, in the order they are sent. The 0xF9 value repeats the UDP
    // port in both 16-bit halves: 4672 would give 0x12401240, which is 4672 * 65537.
    const std::pair<uint8_t, uint64_t> expected[] = {
        {0x11, 0x3C}, {0xF9, node.udpPort() * 65537ull}, {0xFB, 0x03060000}, {0xFA, 0x30103202}, {0xFE, 0x5B8},
        {0xEF, 1},
    };
    ASSERT_EQ(tags.size(), 7u);
    EXPECT_EQ(tags[0].nameId, 0x01);
    EXPECT_EQ(tags[0].text, "tulvex");
    for (size_t i = 0; i < std::size(expected); ++i) {
        EXPECT_EQ(tags[i + 1].nameId, expected[i].first);
        EXPECT_EQ(tags[i + 1].integer, expected[i].second);
    }

    // The other port makes this a second client, so what the checks below find was read from the
    // hello and not left from building it.
    auto reader = node.getClient(kPeer, 4663, 0);
    reader->applyHello(hello, true);
    const PeerFeatures defaults;
    EXPECT_EQ(encodeMiscOptions1(reader->peerFeatures), encodeMiscOptions1(defaults));
    EXPECT_EQ(encodeMiscOptions2(reader->peerFeatures), encodeMiscOptions2(defaults));
    EXPECT_EQ(reader->udpPort, node.udpPort());
    EXPECT_EQ(reader->cryptOptions, 3);  // supports and requests
    EXPECT_EQ(reader->userHash, node.userHash());
}

TEST(Ed2kClientHello, WhatAHelloChangesAndWhatItLeaves)
{
    TempDir dir;
    auto engine = fixtures::makeNodeEngine(dir);
    Network& node = network(*engine);
    const std::string hash(16, 'p');
    // Every client starts with this server, so a hello that names no usable one must leave it in
    // place.
    const Endpoint knownServer{"203.0.113.5", 4661, 0, {}};
    struct Case {
        const char* name;
        uint32_t address;
        bool weOpened;
        std::string hello;
        uint32_t clientId;
        uint16_t tcpPort;
        Endpoint server;
    };
    // 5 is a low ID and is kept as sent. 0x7F000001 is in the range of high IDs, which stand for
    // an address: the address the client is known by replaces it, and only a client without one
    // keeps the value from the hello.
    const Case cases[] = {
        {"server 0.0.0.0 is no server", kPeer, false,
         peerHello(hash, 5, 5000, {"0.0.0.0", 4661, 0, {}}, {}), 5, 5000, knownServer},
        {"server port 0 is no server", kPeer, false, peerHello(hash, 5, 5000, {"203.0.113.9", 0, 0, {}}, {}), 5,
         5000, knownServer},
        {"a server is kept", kPeer, false, peerHello(hash, 5, 5000, {"203.0.113.9", 7000, 0, {}}, {}), 5, 5000,
         {"203.0.113.9", 7000, 0, {}}},
        {"a high ID becomes the known address", kPeer, false, peerHello(hash, 0x7F000001, 5000, {}, {}), kPeer,
         5000, knownServer},
        {"a high ID stays without an address", 0, false, peerHello(hash, 0x7F000001, 5000, {}, {}), 0x7F000001,
         5000, knownServer},
        {"port 0 keeps ours", kPeer, false, peerHello(hash, 5, 0, {}, {}), 5, 4662, knownServer},
        {"our own connection keeps our port", kPeer, true, peerHello(hash, 5, 5000, {}, {}), 5, 4662,
         knownServer},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new client for each case, so that no port, ID or server carries over from the case
        // before.
        PeerClient client(node, c.address, 4662);
        client.server = knownServer;
        // On a connection we opened, the port is the one we already had for the peer, so the 5000
        // in the hello does not replace it.
        client.outgoing = c.weOpened;
        client.applyHello(c.hello, true);
        EXPECT_EQ(client.clientId, c.clientId);
        EXPECT_EQ(client.tcpPort, c.tcpPort);
        EXPECT_EQ(client.server, c.server);
    }

    // Without option tags no capability is assumed, and the crypt options stay.
    PeerClient bare(node, kPeer, 4662);
    // A value that differs from 0 and from the 3 our own hello leads to, so either overwriting it
    // or clearing it would show.
    bare.cryptOptions = 5;
    // A complete hello of 33 bytes: size byte, hash, ID, port, a tag count of 0 and an all-zero
    // server.
    const std::string empty = std::string("\x10", 1) + hash + encodeU32(5) + encodeU16(4662) + encodeU32(0) +
                              std::string(6, '\0');
    bare.applyHello(empty, true);
    EXPECT_EQ(encodeMiscOptions1(bare.peerFeatures), 0u);
    EXPECT_EQ(encodeMiscOptions2(bare.peerFeatures), 0u);
    EXPECT_EQ(bare.udpPort, 0);
    EXPECT_EQ(bare.cryptOptions, 5);
    // Twenty bytes end inside the client ID, which takes bytes 17 to 20 counted from 0. A cut
    // hello throws; it is not read as far as it goes.
    EXPECT_THROW(bare.applyHello(empty.substr(0, 20), true), ProtocolError);

    // An eMule info without the option word clears what the hello set.
    PeerClient info(node, kPeer, 4662);
    info.applyHello(peerHello(hash, 5, 5000, {}, {}), true);
    // The value must be set first, or finding it 0 after the info would prove nothing.
    ASSERT_EQ(info.peerFeatures.multiPacket, 1);
    // Two leading bytes, then a tag count of 1 and the single tag 0x21 with the UDP port. The word
    // of options is left out on purpose of the case: its absence means that none of its features
    // is there.
    std::string muleInfo = std::string("\x3C\x01", 2) + encodeU32(1) + uint32Tag(0x21, 4672);
    info.dispatch(Packet{0xC5, 0x01, muleInfo});
    EXPECT_EQ(info.peerFeatures.multiPacket, 0);
    EXPECT_EQ(info.peerFeatures.aichVersion, 0);
    EXPECT_EQ(info.peerFeatures.unicode, 0);
    EXPECT_EQ(info.peerFeatures.largeFiles, 1);  // from the second word, untouched
    EXPECT_EQ(info.udpPort, 4672);

    // An OS info (protocol byte 0xFF) says nothing of capabilities: the hello's stay.
    PeerClient os(node, kPeer, 4662);
    os.applyHello(peerHello(hash, 5, 5000, {}, {}), true);
    // Kept for comparison: the OS info below carries 4672 in the same tag as the eMule info did,
    // and here it must not be taken over.
    const uint16_t udpPort = os.udpPort;
    std::string osInfo = std::string("\x3C\xFF", 2) + encodeU32(1) + uint32Tag(0x21, 4672);
    os.dispatch(Packet{0xC5, 0x01, osInfo});
    EXPECT_EQ(os.peerFeatures.multiPacket, 1);
    EXPECT_EQ(os.udpPort, udpPort);
}

TEST(Ed2kClientDownload, ShortBlockMessagesEndTheConnectionAndShortRanksAreIgnored)
{
    TempDir dir;
    auto engine = fixtures::makeNodeEngine(dir);
    // One client serves all cases, so a message that ends in an error must not leave a state or a
    // rank behind for the next.
    PeerClient client(network(*engine), kPeer, 4662);
    struct Case {
        const char* name;
        uint8_t protocol;
        uint8_t opcode;
        size_t size;
        const char* error;  // nullptr: ignored
    };
    // Each bad block message is one byte short of its fixed head. After the 16-byte hash, a plain
    // part has two offsets, of 4 or 8 bytes each: 24 or 32 in all. A packed one has an offset and
    // a 4-byte length: 24 or 28. The last case is long enough, but its client has no task to give
    // the bytes to.
    const Case cases[] = {
        {"32-bit part of 23 bytes", 0xE3, 0x46, 23, "Bad part"},
        {"64-bit part of 31 bytes", 0xC5, 0xA2, 31, "Bad part"},
        {"32-bit packed part of 23 bytes", 0xC5, 0x40, 23, "Bad compressed part"},
        {"64-bit packed part of 27 bytes", 0xC5, 0xA1, 27, "Bad compressed part"},
        {"queue rank of 3 bytes", 0xE3, 0x5C, 3, nullptr},
        {"queue ranking of 1 byte", 0xC5, 0x60, 1, nullptr},
        {"32-bit part without a task", 0xE3, 0x46, 24, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string error;
        try {
            // The filler is not zero, so a rank read from a message that is too short would show
            // up in queueRank.
            client.dispatch(Packet{c.protocol, c.opcode, std::string(c.size, '\x01')});
        } catch (const ProtocolError& e) {
            error = e.what();
        }
        EXPECT_EQ(error, c.error ? c.error : "");
        EXPECT_EQ(client.downloadState, DownloadState::None);
        EXPECT_EQ(client.queueRank, 0);
    }
}

// A source with the whole file that sends every block the moment it is asked
// for: a peer faster than our disk. It answers the hello without option tags,
// so it is asked plainly, and counts the bytes it was asked for.
struct FastSource {
    std::string data;
    std::string fileHash;
    // Counts every request, repeats included. It equals the size of the file only when each byte
    // was asked for exactly once.
    uint64_t requestedBytes = 0;
    bool repeatFirstPiece = false;  // each block's first piece goes out twice
    uint32_t piece = 10240;
    // LastFirst sends neighbouring pieces from the end backwards, so the received bytes stay one
    // growing range. EveryOtherFirst leaves a gap after each piece until the second half of the
    // block comes.
    enum class Order { Forward, LastFirst, EveryOtherFirst } order = Order::Forward;
};

// The pieces a block goes out in, in the source's order.
std::vector<std::pair<uint32_t, uint32_t>> piecesOf(const FastSource& source, uint32_t begin, uint32_t end)
{
    // The last piece is cut at the block's end. An unused slot of a request has begin equal to end
    // and gives no pieces.
    std::vector<std::pair<uint32_t, uint32_t>> pieces;
    for (uint32_t at = begin; at < end; at += source.piece)
        pieces.emplace_back(at, std::min<uint32_t>(end, at + source.piece));
    if (source.order == FastSource::Order::LastFirst)
        std::reverse(pieces.begin(), pieces.end());
    // Pieces 0, 2, 4 and so on go first, then 1, 3, 5, each group in rising order. A full block in
    // 4096-byte pieces has 45 of them: 23 with gaps between, then the 22 that fill the gaps.
    if (source.order == FastSource::Order::EveryOtherFirst)
        std::stable_partition(pieces.begin(), pieces.end(),
                              [&](const auto& p) { return (p.first - begin) / source.piece % 2 == 0; });
    return pieces;
}

// Serves one connection until reading or sending fails. The acceptor is held by reference and must
// outlive the coroutine; the source is shared, which also keeps the hash used below alive.
asio::awaitable<void> serveFast(tcp::acceptor& acceptor, std::shared_ptr<FastSource> source)
{
    auto connection = std::make_shared<Connection>(co_await acceptor.async_accept(asio::use_awaitable));
    connection->allowLargeFrames();
    const std::string& hash = source->fileHash;
    try {
        for (;;) {
            const Packet p = co_await connection->readPacket();
            // Other protocol bytes are skipped without an answer. The whole download can be served
            // with the plain 0xE3 messages below.
            if (p.protocol != 0xE3)
                continue;
            if (p.opcode == 0x01) {
                // The tag count of 0 is what makes the downloader assume no capabilities, so it
                // asks with plain 32-bit requests and expects unpacked parts.
                connection->send(0xE3, 0x4C, std::string(16, 's') + encodeU32(0x7F000001) + encodeU16(4662) +
                                                 encodeU32(0) + std::string(6, '\0'));
            } else if (p.opcode == 0x58) {
                connection->send(0xE3, 0x59, hash + encodeU16(5) + "f.bin");
            } else if (p.opcode == 0x4F) {
                connection->send(0xE3, 0x50, hash + encodeU16(0));  // complete
            } else if (p.opcode == 0x54) {
                connection->send(0xE3, 0x55, {});
            } else if (p.opcode == 0x47) {
                // After the hash come three 32-bit begins and then three ends: begins at 16, 20
                // and 24, ends at 28, 32 and 36. A request for fewer blocks leaves the other slots
                // without a range.
                for (size_t i = 0; i < 3; ++i) {
                    const uint32_t begin = loadU32(std::string_view(p.payload).substr(16 + 4 * i, 4));
                    const uint32_t end = loadU32(std::string_view(p.payload).substr(28 + 4 * i, 4));
                    // The comparison keeps an empty slot at 0 and the unsigned subtraction from
                    // wrapping around.
                    source->requestedBytes += end > begin ? end - begin : 0;
                    for (const auto& [at, to] : piecesOf(*source, begin, end)) {
                        // The copy is sent directly after the original and is identical to it, so
                        // only the counting of bytes is put to the test, not their content.
                        const int copies = source->repeatFirstPiece && at == begin ? 2 : 1;
                        for (int copy = 0; copy < copies; ++copy)
                            connection->send(0xE3, 0x46, hash + encodeU32(at) + encodeU32(to) +
                                                             source->data.substr(at, to - at));
                    }
                }
            }
        }
    } catch (const std::exception&) {
        // the download ended the connection
    }
}

// Serves the source's data on the acceptor and starts its download, with
// part hashes in the link (no hash set to ask); none if it does not begin.
std::shared_ptr<Ed2kTask> downloadFrom(fixtures::Bench& b, tcp::acceptor& acceptor,
                                       const std::shared_ptr<FastSource>& source)
{
    Ed2kLink link = fixtures::linkOf("f.bin", source->data, true);
    // Set before the coroutine is started, since it answers with this hash.
    source->fileHash = link.fileHash;
    asio::co_spawn(b.engine->ioContext(), serveFast(acceptor, source), asio::detached);
    auto task = b.task(std::move(link));
    b.engine->add(task);
    // No source is known yet at this point. The callers add it themselves, after they have set up
    // what the download is to meet.
    if (!b.runUntil([&] { return task->state == Ed2kTask::State::Downloading; }))
        return nullptr;
    return task;
}

TEST(Ed2kClientDownload, RequestsWaitWhileTheReceivedBytesAreNotWritten)
{
    fixtures::Bench b(OptionPairs{{"seed-time", "0"}, {"ed2k-listen-port", "0"}, {"ed2k-udp-listen-port", "0"}});
    auto source = std::make_shared<FastSource>();
    // The file has to be clearly larger than the sink's bound plus three blocks. Otherwise all of
    // it could be asked for before the limit shows.
    source->data = fixtures::patternBytes(3 * partSize, 11);
    tcp::acceptor acceptor(b.engine->ioContext(), tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    auto task = downloadFrom(b, acceptor, source);
    ASSERT_TRUE(task);

    // Every pool thread waits: no write finishes until they are let go, as
    // with a disk far slower than the peer.
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    // One waiting job for each thread leaves none for writes. The jobs hold the shared future by
    // value, so they do not depend on this scope. The file was opened before, as the task is
    // already downloading.
    for (int i = 0; i < WorkPool::kThreads; ++i)
        b.engine->workPool().post([released] { released.wait(); });
    // Lets the threads go exactly once: by the call further down, or by the destructor when a
    // failed ASSERT leaves the test early. A second set_value would throw, which in a destructor
    // ends the program, hence the flag.
    struct LetGo {
        std::promise<void>& release;
        bool done = false;
        void now()
        {
            if (!done)
                release.set_value();
            done = true;
        }
        ~LetGo() { now(); }
    } letGo{release};

    task->addSource(Endpoint{"127.0.0.1", acceptor.local_endpoint().port(), 0, {}}, 0, Endpoint{}, originLink);
    ASSERT_EQ(task->clients.size(), 1u);
    const auto client = task->clients.front();
    // Two ways to stop: everything was asked for, which the checks below then reject, or the
    // client is still transferring with no block pending, which means that it is holding its
    // requests back.
    ASSERT_TRUE(b.runUntil([&] {
        return source->requestedBytes >= source->data.size() ||
               (client->downloadState == DownloadState::Transferring && client->pendingBlocks.empty());
    }));
    // The lower limit shows that requests did not stop too early. The upper one allows for a last
    // request sent just below the bound: it names up to three blocks, 552,960 bytes.
    EXPECT_GE(source->requestedBytes, PartSink::bound);
    EXPECT_LE(source->requestedBytes, PartSink::bound + 3 * blockSize)
        << "asked for more than the writes allow";

    // Once the writes go on, so do the requests, to the end of the file.
    letGo.now();
    // The cast reaches Task::state(), which is hidden in Ed2kTask by its own member named state.
    ASSERT_TRUE(b.runUntil([&] { return static_cast<const Task&>(*task).state() == TaskState::Complete; }));
    // The pause must not lead to a block being asked for again.
    EXPECT_EQ(source->requestedBytes, source->data.size());
    std::ifstream in(b.downloads / "f.bin", std::ios::binary);
    const std::string written((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Compared inside EXPECT_TRUE, since EXPECT_EQ would print both contents of 29 MB on a
    // mismatch.
    EXPECT_TRUE(written == source->data);
}

// Bytes a source sends twice count once toward their block: counted twice,
// the block ended before its last piece came, that piece was refused as
// unrequested and asked for again.
TEST(Ed2kClientDownload, APieceSentTwiceDoesNotEndItsBlockBeforeItsLastBytes)
{
    fixtures::Bench b(OptionPairs{{"seed-time", "0"}, {"ed2k-listen-port", "0"}, {"ed2k-udp-listen-port", "0"}});
    auto source = std::make_shared<FastSource>();
    // Five full blocks and one of 1000 bytes. The short one is a single piece, so there the whole
    // block arrives twice.
    source->data = fixtures::patternBytes(5 * blockSize + 1000, 12);
    // A full block is 18 pieces of 10,240 bytes. With the repeat counted, 184,320 would be reached
    // after piece 17, with the last one still on its way.
    source->repeatFirstPiece = true;
    tcp::acceptor acceptor(b.engine->ioContext(), tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    auto task = downloadFrom(b, acceptor, source);
    ASSERT_TRUE(task);
    task->addSource(Endpoint{"127.0.0.1", acceptor.local_endpoint().port(), 0, {}}, 0, Endpoint{}, originLink);
    ASSERT_TRUE(b.runUntil([&] { return static_cast<const Task&>(*task).state() == TaskState::Complete; }));
    EXPECT_EQ(source->requestedBytes, source->data.size()) << "bytes were asked for twice";
    std::ifstream in(b.downloads / "f.bin", std::ios::binary);
    const std::string written((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_TRUE(written == source->data);
}

// A block may come in any order in pieces of kilobytes, as peers send it;
// one scattered in tiny pieces with gaps shuts its source out before what
// records the block's bytes grows with every piece.
TEST(Ed2kClientDownload, ABlockInScatteredTinyPiecesShutsItsSourceOut)
{
    struct Case {
        const char* name;
        uint32_t piece;
        FastSource::Order order;
        bool completes;
    };
    // What matters is how many separate ranges a block falls into on the way: one with the last
    // piece first, 23 with 4 KiB pieces, and 1440 with 64-byte pieces, half of the block's 2880.
    const Case cases[] = {
        {"10 KiB pieces, the last first", 10240, FastSource::Order::LastFirst, true},
        {"4 KiB pieces, every other one first", 4096, FastSource::Order::EveryOtherFirst, true},
        {"64-byte pieces, every other one first", 64, FastSource::Order::EveryOtherFirst, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fixtures::Bench b(OptionPairs{{"seed-time", "0"}, {"ed2k-listen-port", "0"}, {"ed2k-udp-listen-port", "0"}});
        auto source = std::make_shared<FastSource>();
        source->data = fixtures::patternBytes(5 * blockSize + 1000, 13);
        source->piece = c.piece;
        source->order = c.order;
        tcp::acceptor acceptor(b.engine->ioContext(), tcp::endpoint(asio::ip::address_v4::loopback(), 0));
        auto task = downloadFrom(b, acceptor, source);
        ASSERT_TRUE(task);
        task->addSource(Endpoint{"127.0.0.1", acceptor.local_endpoint().port(), 0, {}}, 0, Endpoint{}, originLink);
        ASSERT_EQ(task->clients.size(), 1u);
        // Taken before the run, because a source that is shut out need not stay in the task's
        // list.
        const auto client = task->clients.front();
        // Ends on either outcome: the file is complete, or the client has been separated from its
        // task. The checks below tell which of them was expected.
        ASSERT_TRUE(b.runUntil([&] {
            return static_cast<const Task&>(*task).state() == TaskState::Complete || client->task == nullptr;
        }));
        if (!c.completes) {
            EXPECT_NE(static_cast<const Task&>(*task).state(), TaskState::Complete);
            // Three blocks are one request's worth, so the source was not asked a second time.
            EXPECT_LE(source->requestedBytes, 3 * blockSize) << "asked again after the first blocks";
            continue;
        }
        EXPECT_EQ(source->requestedBytes, source->data.size()) << "bytes were asked for twice";
        std::ifstream in(b.downloads / "f.bin", std::ios::binary);
        const std::string written((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_TRUE(written == source->data);
    }
}

// The strings are taken by value because the caller's temporaries are gone before the coroutine
// runs on. answer and done are references, so the caller has to keep them until done is set.
asio::awaitable<void> dialAndGreet(uint16_t port, std::string peerHash, std::string ourHash, std::string hello,
                                   Packet& answer, bool& done)
{
    auto executor = co_await asio::this_coro::executor;
    tcp::socket socket(executor);
    co_await socket.async_connect({asio::ip::address_v4::loopback(), port}, asio::use_awaitable);
    auto connection = std::make_shared<Connection>(std::move(socket));
    // The handshake is keyed with the user hash of the side being dialled, here the node's. An
    // empty hash skips it and the hello goes out plain.
    if (!peerHash.empty())
        co_await connection->clientHandshake(peerHash);
    connection->send(0xE3, 0x01, hello);
    answer = co_await connection->readPacket();
    // Set only after the answer is stored. If dialling or reading throws, it stays false and the
    // waiting test runs into its time limit.
    done = true;
    (void)ourHash;
}

TEST(Ed2kListener, ObfuscatedHelloIsAnsweredAndMovesToTheClientKnownByItsHash)
{
    TempDir dir;
    auto engine = fixtures::makeNodeEngine(dir);
    Network& node = network(*engine);
    ASSERT_NE(node.tcpPort(), 0);
    const std::string peerHash = randomBytes(16);
    // A source known from a link with the peer's user hash, elsewhere in the map.
    auto known = node.getClient(kPeer, 4662, 0);
    // The connection comes from loopback while this client has another address, so the hash in the
    // hello is the only thing that can lead to it.
    known->userHash = peerHash;

    for (bool obfuscated : {true, false}) {
        SCOPED_TRACE(obfuscated ? "obfuscated" : "plain");
        Packet answer;
        bool done = false;
        PeerFeatures features;
        asio::co_spawn(engine->ioContext(),
                       dialAndGreet(node.tcpPort(), obfuscated ? node.userHash() : std::string(), peerHash,
                                    peerHello(peerHash, 0, 4662, {}, features), answer, done),
                       asio::detached);
        ASSERT_TRUE(test::runUntil(engine->ioContext(), [&] { return done; }, std::chrono::seconds(60)));
        EXPECT_EQ(answer.protocol, 0xE3);
        EXPECT_EQ(answer.opcode, 0x4C);
        // The node's answer has no size byte in front of the hash.
        EXPECT_EQ(answer.payload.substr(0, 16), node.userHash());
        ASSERT_TRUE(known->connection);
        EXPECT_EQ(known->connection->obfuscated(), obfuscated);
        EXPECT_TRUE(known->helloDone);
    }
}

TEST(Ed2kListener, ClientDatagramsReachTheClientByAddressAndPortPlainOrObfuscated)
{
    TempDir dir;
    auto engine = fixtures::makeNodeEngine(dir);
    Network& node = network(*engine);
    ASSERT_NE(node.udpPort(), 0);
    udp::socket sender(engine->ioContext(), udp::endpoint(asio::ip::address_v4::loopback(), 0));
    const uint32_t loopback = parseIpv4("127.0.0.1");
    auto client = node.getClient(loopback, 4662, 0);
    // Datagrams are matched by the sender's UDP port, which the system chose when the socket was
    // bound.
    client->udpPort = sender.local_endpoint().port();
    auto stranger = node.getClient(loopback, 4663, 0);
    // Same address, next port: a lookup by address alone could pick this client instead.
    stranger->udpPort = static_cast<uint16_t>(client->udpPort + 1);

    const std::string queueFull = makeDatagram(0xC5, 0x93, "");
    // The obfuscated form, as a peer builds it for our user hash.
    std::string key = md5(node.userHash() + encodeU32(loopback) + std::string(1, '\x5B') + "\x07\x08");
    Rc4State state;
    rc4Init(state, reinterpret_cast<const uint8_t*>(key.data()), key.size());
    // The encrypted part starts with the sync value, by which the receiver recognises a right key,
    // then a padding length of 0 and the plain datagram.
    std::string body = encodeU32(datagramSyncValue) + std::string(1, '\0') + queueFull;
    rc4Crypt(state, body.size(), reinterpret_cast<uint8_t*>(body.data()), reinterpret_cast<uint8_t*>(body.data()));
    // The first byte and the two key bytes stay unencrypted, since they are needed before anything
    // can be decrypted.
    const std::string obfuscated = std::string("\x02\x07\x08", 3) + body;

    for (const std::string& datagram : {queueFull, obfuscated}) {
        // Set again for each datagram, so the second round cannot pass on the 0 left by the first.
        client->udpReaskSent = 12345;
        stranger->udpReaskSent = 12345;
        sender.send_to(asio::buffer(datagram), udp::endpoint(asio::ip::address_v4::loopback(), node.udpPort()));
        ASSERT_TRUE(test::runUntil(engine->ioContext(), [&] { return client->udpReaskSent == 0; },
                                   std::chrono::seconds(60)));
        EXPECT_EQ(stranger->udpReaskSent, 12345);
    }
}

}  // namespace
}  // namespace tulvo::ed2k
