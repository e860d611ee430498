// The node's lookups against scripted Kad peers on loopback: a keyword
// search walking to a peer and its answer reaching the search, answers
// without a pending request taken only from nodes the lookup searched,
// sources found for a download, time-outs, time limits and the end line,
// which downloads get source and publish lookups when, sources published to
// us and served back in small datagrams, and the routing state kept across a
// restart.
#include "ed2k/kad.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/ip/udp.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/options.h"
#include "core/text.h"
#include "ed2k/ed2k_state_store.h"
#include "ed2k/ed2k_task.h"
#include "ed2k/kad_packets.h"
#include "ed2k/kad_search.h"
#include "ed2k/md4.h"
#include "ed2k/network.h"
#include "ed2k/search_query.h"
#include "ed2k/search_service.h"
#include "engine/engine.h"
#include "kad_tags.h"
#include "support/log_capture.h"
#include "support/run_until.h"
#include "support/temp_dir.h"
#include "udp_peer.h"

namespace tulvo::ed2k {
namespace {

namespace asio = boost::asio;
using asio::ip::udp;


// A scripted Kad node: a UDP socket on loopback with an id of its own.
struct LookupPeer : UdpPeer {
    LookupPeer(asio::io_context& io, std::string id) : UdpPeer(io), id(std::move(id)) {}
    // Version 5: the node talks to it in plain datagrams.
    KadContact contact() const { return KadContact{id, "127.0.0.1", port(), 4662, 5, 0}; }
    Endpoint endpoint() const { return Endpoint{"127.0.0.1", port(), 0, {}}; }
    std::string id;
};

struct LookupBench {
    explicit LookupBench(const test::TempDir& state) : capture(state, log::Level::Debug)
    {
        auto options = std::make_shared<Options>();
        options->set("state-dir", state.path());
        options->set("ed2k-listen-port", "0");
        options->set("ed2k-udp-listen-port", "0");
        options->set("ed2k-port-mapping", "false");  // no UPnP search from unit tests
        engine = std::make_unique<Engine>(options);
        node = &network(*engine);
        kad = &node->kad();
    }

    std::unique_ptr<LookupPeer> peer(const std::string& id)
    {
        auto made = std::make_unique<LookupPeer>(engine->ioContext(), id);
        kad->routingTable.add(made->contact(), true, steadyNow() / kSecond);
        return made;
    }

    void from(LookupPeer& sender, uint8_t opcode, const std::string& payload)
    {
        kad->handlePacket(parseIpv4("127.0.0.1"), sender.port(), makeDatagram(0xE4, opcode, payload));
    }

    // The next datagram the node sends the peer.
    std::string next(LookupPeer& peer)
    {
        EXPECT_TRUE(test::runUntil(engine->ioContext(), [&] {
            peer.poll();
            return !peer.received.empty();
        }, std::chrono::seconds(30)));
        if (peer.received.empty())
            return {};
        std::string out = peer.received.front();
        peer.received.erase(peer.received.begin());
        return out;
    }

    // Everything the node sent the peer until now: a ping goes last and its pong ends the wait.
    std::vector<std::string> drain(LookupPeer& peer)
    {
        from(peer, 0x60, "");
        std::vector<std::string> out;
        for (;;) {
            std::string d = next(peer);
            if (d.empty() || static_cast<uint8_t>(d[1]) == 0x61)
                return out;
            out.push_back(d);
        }
    }

    test::LogCapture capture;
    std::unique_ptr<Engine> engine;
    Network* node = nullptr;
    Kad* kad = nullptr;
};

std::string lookupId(uint8_t first)
{
    std::string id(16, '\x11');
    id[3] = static_cast<char>(first);
    return id;
}

uint8_t opcodeOf(const std::string& datagram)
{
    return datagram.size() >= 2 ? static_cast<uint8_t>(datagram[1]) : 0;
}

const std::string fileHash = md4("the file");

// A keyword search whose lookup has walked to the peer and sent it 0x33.
struct KeywordSearch {
    explicit KeywordSearch(LookupBench& bench, LookupPeer& peer)
    {
        SearchQuery query;
        query.keyword = "Holiday Pictures";
        gid = bench.node->searchService().start(query, 600);
        target = kadIdFromHash(md4("pictures"));
        const std::string request = bench.next(peer);
        EXPECT_EQ(opcodeOf(request), 0x21);
        KadRequest decoded;
        EXPECT_TRUE(decodeKadRequest(request.substr(2), decoded));
        EXPECT_EQ(decoded.type, 2);
        EXPECT_EQ(decoded.target, target);
        EXPECT_EQ(decoded.receiverId, peer.id);
        // Loopback is private, so the filter lets the answering peer be searched at once.
        bench.from(peer, 0x29, encodeKadResponse(target, {}));
        const std::string search = bench.next(peer);
        EXPECT_EQ(opcodeOf(search), 0x33);
        EXPECT_EQ(search.substr(2), encodeKadKeywordSearch(target, 0));
    }

    Gid gid = 0;
    std::string target;
};

KadSearchEntry keywordEntry(const std::string& hash, const std::string& name)
{
    return KadSearchEntry{kadIdFromHash(hash), {textTag(0x01, name), intTag(0x02, 1000)}};
}

size_t resultCount(LookupBench& bench, Gid gid)
{
    return bench.node->searchService().results(gid).value()["results"].size();
}

// A download registered with the node as the engine's would be, in the
// state a case needs, without running.
struct Download {
    Download(LookupBench& bench, const std::string& name, Ed2kTask::State state, bool verified) : node(*bench.node)
    {
        Ed2kLink link;
        link.name = name;
        link.size = 1000;
        link.fileHash = md4(name);
        static Gid lastGid = 0x100;
        task = std::make_shared<Ed2kTask>(*bench.engine, ++lastGid, std::make_shared<Options>(), std::move(link));
        task->state = state;
        if (verified)
            task->parts.markVerified(0);
        node.addTask(*task, task->link.fileHash);
    }
    ~Download() { node.removeTask(*task, task->link.fileHash); }
    std::string target() const { return kadIdFromHash(task->link.fileHash); }

    Network& node;
    std::shared_ptr<Ed2kTask> task;
};

// The running source and publish lookups as "purpose file-name", sorted.
std::vector<std::string> fileLookups(LookupBench& bench)
{
    std::vector<std::string> out;
    for (const auto& [target, state] : bench.kad->lookups) {
        if (state.purpose != Kad::Purpose::source && state.purpose != Kad::Purpose::publish)
            continue;
        const Ed2kTask* task = bench.node->findTask(state.fileHash);
        out.push_back(std::string(state.purpose == Kad::Purpose::source ? "source " : "publish ") +
                      (task ? task->link.name : "?"));
    }
    std::sort(out.begin(), out.end());
    return out;
}

using Names = std::vector<std::string>;

TEST(KadLookups, KeywordSearchWalksToThePeerAndItsAnswerReachesTheSearch)
{
    test::TempDir dir;
    LookupBench bench(dir);
    auto peer = bench.peer(lookupId(1));
    KeywordSearch search(bench, *peer);
    bench.from(*peer, 0x3B,
               encodeKadSearchResults(peer->id, search.target, {keywordEntry(fileHash, "holiday pictures.zip")}));
    const Json results = bench.node->searchService().results(search.gid).value();
    ASSERT_EQ(results["results"].size(), 1u);
    EXPECT_EQ(results["results"][0]["hash"], toHex(fileHash));
    EXPECT_EQ(results["results"][0]["sourceNetwork"], "kad");
    EXPECT_NE(results["results"][0]["ed2kLink"].get<std::string>().find(toHex(fileHash)), std::string::npos);

    // The answer finished the lookup; it listens a few seconds more for the
    // rest of a split answer, then a tick ends it with its line.
    ASSERT_TRUE(bench.kad->lookups.at(search.target).lookup.done());
    const int64_t answeredAt = bench.kad->lookups.at(search.target).lastProgressAt;
    bench.kad->tick(answeredAt + 1 * kSecond);
    EXPECT_TRUE(bench.kad->lookups.contains(search.target));
    bench.kad->tick(answeredAt + 6 * kSecond);
    EXPECT_FALSE(bench.kad->lookups.contains(search.target));
    EXPECT_EQ(bench.capture.count(fmt::format(
                  "ED2K: Kad keyword lookup {} finished after", toHex(std::string_view(search.target).substr(0, 4)))),
              1u);
    EXPECT_NE(bench.capture.text().find("1 asked, 1 answered, 1 searched, 1 results"), std::string::npos);
}

TEST(KadLookups, AnswersWithoutARequestCountOnlyFromSearchedNodes)
{
    test::TempDir dir;
    LookupBench bench(dir);
    auto peer = bench.peer(lookupId(1));
    auto stranger = std::make_unique<LookupPeer>(bench.engine->ioContext(), lookupId(2));
    KeywordSearch search(bench, *peer);
    const auto answer = [&](LookupPeer& from, const std::string& hash) {
        bench.from(from, 0x3B, encodeKadSearchResults(from.id, search.target, {keywordEntry(hash, "pictures " + toHex(hash))}));
    };
    // A node the lookup never asked cannot push results in.
    answer(*stranger, md4("forged"));
    EXPECT_EQ(resultCount(bench, search.gid), 0u);
    // The asked node's answer in two datagrams: both count.
    answer(*peer, md4("one"));
    answer(*peer, md4("two"));
    EXPECT_EQ(resultCount(bench, search.gid), 2u);
    EXPECT_EQ(bench.kad->lookups.at(search.target).resultCount, 2u);
    // Once the lookup has ended, nothing more comes in.
    bench.kad->stopKeyword(search.gid);
    answer(*peer, md4("three"));
    EXPECT_EQ(resultCount(bench, search.gid), 2u);
}

TEST(KadLookups, KeywordStartNeedsAWordAndAContactAndTakesOverTheSameWord)
{
    test::TempDir dir;
    LookupBench bench(dir);
    SearchQuery shortWords;
    shortWords.keyword = "a bc";
    EXPECT_TRUE(bench.kad->startKeyword(7, shortWords));
    SearchQuery query;
    query.keyword = "pictures";
    EXPECT_FALSE(bench.kad->startKeyword(7, query));
    EXPECT_TRUE(bench.kad->lookups.empty());

    auto peer = bench.peer(lookupId(1));
    EXPECT_TRUE(bench.kad->startKeyword(7, query));
    EXPECT_TRUE(bench.kad->startKeyword(8, query));
    ASSERT_EQ(bench.kad->lookups.size(), 1u);
    EXPECT_EQ(bench.kad->lookups.begin()->second.searchGid, 8u);
    bench.kad->stopKeyword(7);
    EXPECT_EQ(bench.kad->lookups.size(), 1u);
    bench.kad->stopKeyword(8);
    EXPECT_TRUE(bench.kad->lookups.empty());
}

TEST(KadLookups, UnansweredQueriesTimeOutAndTheLookupExpires)
{
    test::TempDir dir;
    LookupBench bench(dir);
    auto peer = bench.peer(lookupId(1));
    SearchQuery query;
    query.keyword = "pictures";
    ASSERT_TRUE(bench.kad->startKeyword(7, query));
    EXPECT_EQ(opcodeOf(bench.next(*peer)), 0x21);
    const std::string target = kadIdFromHash(md4("pictures"));
    const int64_t start = bench.kad->lookups.at(target).startedAt;

    // Widening after 2 s without progress asks nobody new: the only candidate is asked.
    bench.kad->tick(start + 3 * kSecond);
    EXPECT_EQ(bench.kad->lookups.at(target).lookup.extra(), 1u);
    // After 8 s the query has failed, the peer counts one failure, and the
    // lookup, having no live candidate, is done.
    bench.kad->tick(start + 9 * kSecond);
    EXPECT_EQ(bench.capture.count("ED2K: Kad keyword lookup to 127.0.0.1 timed out"), 1u);
    EXPECT_TRUE(bench.kad->lookups.empty() || bench.kad->lookups.at(target).lookup.done());
    bench.kad->tick(start + 10 * kSecond);
    EXPECT_TRUE(bench.kad->lookups.empty());
    EXPECT_NE(bench.capture.text().find("1 asked, 0 answered, 0 searched, 0 results"), std::string::npos);
}

TEST(KadLookups, SourceAnswersReachTheDownloadOnlyForDirectSourcesAndWhileItDownloads)
{
    test::TempDir dir;
    LookupBench bench(dir);
    auto peer = bench.peer(lookupId(1));
    // The node's own ticks, which run while we wait for datagrams, start no refresh lookup of their own.
    bench.kad->routingTable.nextRefreshTarget(steadyNow() / kSecond);
    Download download(bench, "wanted.bin", Ed2kTask::State::Downloading, false);
    const std::string target = download.target();
    bench.kad->startLookup(Kad::Purpose::source, target, 1000, download.task->link.fileHash, 0);
    EXPECT_EQ(opcodeOf(bench.next(*peer)), 0x21);
    bench.from(*peer, 0x29, encodeKadResponse(target, {}));
    const std::string search = bench.next(*peer);
    ASSERT_EQ(opcodeOf(search), 0x34);
    EXPECT_EQ(search.substr(2), encodeKadSourceSearch(target, 0, 1000));

    // From here on the io loop does not run again, so nobody connects to these addresses.
    const auto source = [](const std::string& address, std::optional<uint64_t> type) {
        KadSearchEntry entry{md4(address), {intTag(0xFE, kadAddressValue(address)), intTag(0xFD, 4662)}};
        if (type)
            entry.tags.push_back(intTag(0xFF, *type));
        return entry;
    };
    // Firewalled (3) and untyped sources cannot be reached directly.
    bench.from(*peer, 0x3B, encodeKadSearchResults(peer->id, target, {source("10.0.0.1", 1), source("10.0.0.2", 4),
                                                                      source("10.0.0.3", 3), source("10.0.0.4", {})}));
    EXPECT_EQ(bench.capture.count("ED2K: Kad found 2 sources of wanted.bin"), 1u);
    // A later datagram of the same answer, without a pending request, counts too.
    bench.from(*peer, 0x3B, encodeKadSearchResults(peer->id, target, {source("10.0.0.5", 1)}));
    EXPECT_EQ(bench.capture.count("ED2K: Kad found 1 sources of wanted.bin"), 1u);
    EXPECT_EQ(download.task->clients.size(), 3u);
    EXPECT_EQ(bench.kad->lookups.at(target).resultCount, 5u);
    // A download that no longer downloads takes no sources.
    download.task->state = Ed2kTask::State::Sharing;
    bench.from(*peer, 0x3B, encodeKadSearchResults(peer->id, target, {source("10.0.0.6", 1)}));
    EXPECT_EQ(bench.capture.count("ED2K: Kad found"), 2u);
    EXPECT_EQ(download.task->clients.size(), 3u);
}

// A node splits a large answer over several datagrams, and a busy node may
// read the later ones after a tick: the finished lookup keeps taking them
// from the node it searched, a node's sources counted together against its
// cap, until the node has been silent a few seconds.
TEST(KadLookups, ALaterDatagramOfASplitSourceAnswerCountsAfterTheLookupFinished)
{
    test::TempDir dir;
    LookupBench bench(dir);
    auto peer = bench.peer(lookupId(1));
    bench.kad->routingTable.nextRefreshTarget(steadyNow() / kSecond);
    Download download(bench, "split.bin", Ed2kTask::State::Downloading, false);
    const std::string target = download.target();
    // As the scheduler would have marked it: the ticks below start no new lookup of the file.
    bench.kad->lastSourceLookup[download.task->link.fileHash] = steadyNow();
    bench.kad->startLookup(Kad::Purpose::source, target, 1000, download.task->link.fileHash, 0);
    EXPECT_EQ(opcodeOf(bench.next(*peer)), 0x21);
    bench.from(*peer, 0x29, encodeKadResponse(target, {}));
    ASSERT_EQ(opcodeOf(bench.next(*peer)), 0x34);
    // From here on the io loop does not run again, so nobody connects to these addresses.

    // Addresses numbered on from where the last datagram stopped.
    uint32_t numbered = 0;
    const auto datagram = [&](size_t count) {
        std::vector<KadSearchEntry> entries;
        for (size_t i = 0; i < count; ++i, ++numbered) {
            const std::string address = fmt::format("10.1.{}.{}", numbered / 200, 1 + numbered % 200);
            entries.push_back(
                {md4(address), {intTag(0xFF, 1), intTag(0xFE, kadAddressValue(address)), intTag(0xFD, 4662)}});
        }
        return encodeKadSearchResults(peer->id, target, entries);
    };
    bench.from(*peer, 0x3B, datagram(1200));
    EXPECT_EQ(bench.capture.count("ED2K: Kad found 1200 sources of split.bin"), 1u);
    ASSERT_TRUE(bench.kad->lookups.at(target).lookup.done()) << "the one searched node has answered";

    const struct {
        const char* name;
        int64_t tickAfter;  // seconds after the previous answer came
        size_t sent;        // entries in the next datagram, 0 for none
        const char* found;  // the line it gives, or null for none
        bool running;       // the lookup after the tick and the datagram
    } steps[] = {
        {"the second datagram after a tick", 1, 1200, "ED2K: Kad found 800 sources of split.bin", true},
        {"the third, the node's cap reached", 4, 10, "ED2K: Kad found 0 sources of split.bin", true},
        {"silence ends it", 6, 0, nullptr, false},
        {"a datagram after the end", 0, 10, nullptr, false},
    };
    for (const auto& step : steps) {
        const size_t linesBefore = bench.capture.count("ED2K: Kad found");
        if (bench.kad->lookups.contains(target))
            bench.kad->tick(bench.kad->lookups.at(target).lastProgressAt + step.tickAfter * kSecond);
        if (step.sent != 0)
            bench.from(*peer, 0x3B, datagram(step.sent));
        EXPECT_EQ(bench.kad->lookups.contains(target), step.running) << step.name;
        if (step.found)
            EXPECT_EQ(bench.capture.count(step.found), 1u) << step.name;
        else
            EXPECT_EQ(bench.capture.count("ED2K: Kad found"), linesBefore) << step.name;
    }
    EXPECT_EQ(bench.capture.count(fmt::format("ED2K: Kad source lookup {} finished after",
                                              toHex(std::string_view(target).substr(0, 4)))),
              1u);
    EXPECT_NE(bench.capture.text().find("1 asked, 1 answered, 1 searched, 2410 results"), std::string::npos)
        << bench.capture.text().substr(0, 4000);
}

TEST(KadLookups, LookupsThatNeverConvergeExpireAfterTheirPurposesLimit)
{
    const struct {
        Kad::Purpose purpose;
        const char* line;  // the target's first four bytes are 0a 1b 2c 3d
        int64_t limit;
    } cases[] = {
        {Kad::Purpose::source, "ED2K: Kad source lookup 0a1b2c3d expired after 46000 ms: 10 asked, 0 answered", 45},
        {Kad::Purpose::publish, "ED2K: Kad publish lookup 0a1b2c3d expired after 141000 ms: 10 asked, 0 answered", 140},
    };
    for (const auto& c : cases) {
        test::TempDir dir;
        LookupBench bench(dir);
        // Ten silent nodes: every tick fails the queries in flight and asks
        // the next ones, so the walk is still going when the limit comes.
        std::vector<std::unique_ptr<LookupPeer>> peers;
        for (uint8_t i = 1; i <= 10; ++i)
            peers.push_back(bench.peer(lookupId(i)));
        ASSERT_EQ(bench.kad->routingTable.contactCount(), 10u);
        const std::string target = std::string("\x0a\x1b\x2c\x3d", 4) + std::string(12, '\x11');
        bench.kad->startLookup(c.purpose, target, 1000, fileHash, 0);
        const int64_t start = bench.kad->lookups.at(target).startedAt;
        bench.kad->tick(start + (c.limit - 1) * kSecond);
        EXPECT_TRUE(bench.kad->lookups.contains(target)) << c.line;
        bench.kad->tick(start + (c.limit + 1) * kSecond);
        EXPECT_FALSE(bench.kad->lookups.contains(target)) << c.line;
        EXPECT_EQ(bench.capture.count(c.line), 1u) << bench.capture.text();
    }
}

TEST(KadLookups, SourceLookupsRepeatAfterTenMinutesWithoutAReachableClientAndAfterAnHourWithOne)
{
    const struct {
        const char* name;
        bool withClient;
        bool reached;
        int64_t pause;
    } cases[] = {{"no client", false, false, 600},
                 {"only a client that never answered", true, false, 600},
                 {"a client that answered", true, true, 3600}};
    for (const auto& c : cases) {
        test::TempDir dir;
        LookupBench bench(dir);
        auto peer = bench.peer(lookupId(1));
        Download download(bench, "wanted.bin", Ed2kTask::State::Downloading, false);
        std::shared_ptr<PeerClient> client;
        if (c.withClient) {
            client = bench.node->getClient(parseIpv4("10.0.0.1"), 4662, 0);
            client->attachDownload(download.task.get(), originKad);
            client->reached = c.reached;
            download.task->clients.push_back(client);
        }
        const int64_t start = steadyNow();
        const struct {
            int64_t after;
            Names lookups;
        } steps[] = {{0, {"source wanted.bin"}}, {c.pause, {}}, {c.pause + 1, {"source wanted.bin"}}};
        for (const auto& step : steps) {
            bench.kad->lookups.clear();  // the earlier lookups have ended
            bench.kad->scheduleLookups(start + step.after * kSecond);
            EXPECT_EQ(fileLookups(bench), step.lookups) << c.name << " after " << step.after << " s";
        }
        if (client)
            client->dropDownload();
    }
}

TEST(KadLookups, PublishLookupsEveryFiveHoursWhileNotFirewalledAndAfterTheSourceLookupOfTheSameFile)
{
    test::TempDir dir;
    LookupBench bench(dir);
    auto peer = bench.peer(lookupId(1));
    Download shared(bench, "shared.bin", Ed2kTask::State::Sharing, true);
    Download partial(bench, "partial.bin", Ed2kTask::State::Downloading, true);
    Download empty(bench, "empty.bin", Ed2kTask::State::Downloading, false);
    const int64_t start = steadyNow();
    const int64_t fiveHours = 18000;
    const struct {
        int64_t after;
        bool firewalled;
        Names lookups;
    } steps[] = {
        {0, true, {"source empty.bin", "source partial.bin"}},
        // Open now: what holds a verified part is published; the
        // downloading file's source lookup is not due yet.
        {1, false, {"publish partial.bin", "publish shared.bin"}},
        // Exactly five hours are not more than five hours.
        {1 + fiveHours, false, {"source empty.bin", "source partial.bin"}},
        {2 + fiveHours, false, {"publish partial.bin", "publish shared.bin"}},
        // Both lookups of partial.bin are due: its source lookup goes first,
        // its publish waits for a tick without a lookup for the same target.
        {3 + 2 * fiveHours, false, {"publish shared.bin", "source empty.bin", "source partial.bin"}},
        {4 + 2 * fiveHours, false, {"publish partial.bin"}},
        {5 + 3 * fiveHours, true, {"source empty.bin", "source partial.bin"}},
    };
    for (const auto& step : steps) {
        bench.kad->lookups.clear();  // the earlier lookups have ended
        bench.kad->tcpFirewalled = step.firewalled;
        bench.kad->scheduleLookups(start + step.after * kSecond);
        EXPECT_EQ(fileLookups(bench), step.lookups) << "after " << step.after << " s";
    }
}

TEST(KadLookups, AtMostFiveLookupsRunButKeywordSearchesStartRegardless)
{
    test::TempDir dir;
    LookupBench bench(dir);
    auto peer = bench.peer(lookupId(1));
    std::vector<std::unique_ptr<Download>> downloads;
    // With a client each that answered, so that their source lookups are
    // not due again within the hour.
    std::vector<std::shared_ptr<PeerClient>> clients;
    for (const char* name : {"a.bin", "b.bin", "c.bin", "d.bin", "e.bin", "f.bin"}) {
        downloads.push_back(std::make_unique<Download>(bench, name, Ed2kTask::State::Downloading, false));
        clients.push_back(
            bench.node->getClient(parseIpv4("10.0.0.1"), static_cast<uint16_t>(4000 + downloads.size()), 0));
        clients.back()->attachDownload(downloads.back()->task.get(), originKad);
        clients.back()->reached = true;
        downloads.back()->task->clients.push_back(clients.back());
    }
    const int64_t start = steadyNow();
    bench.kad->scheduleLookups(start);
    // Our own id's refresh and four source lookups.
    EXPECT_EQ(bench.kad->lookups.size(), 5u);
    const Names first = fileLookups(bench);
    EXPECT_EQ(first.size(), 4u);

    SearchQuery query;
    query.keyword = "pictures";
    EXPECT_TRUE(bench.kad->startKeyword(7, query));
    EXPECT_EQ(bench.kad->lookups.size(), 6u);
    // Full: neither the next refresh of our id nor the waiting downloads start.
    bench.kad->scheduleLookups(start + 901 * kSecond);
    EXPECT_EQ(bench.kad->lookups.size(), 6u);

    // Room again: the two that waited get their first source lookups.
    bench.kad->lookups.clear();
    bench.kad->scheduleLookups(start + 902 * kSecond);
    const Names second = fileLookups(bench);
    EXPECT_EQ(second.size(), 2u);
    Names all = first;
    all.insert(all.end(), second.begin(), second.end());
    std::sort(all.begin(), all.end());
    EXPECT_EQ(all, (Names{"source a.bin", "source b.bin", "source c.bin", "source d.bin", "source e.bin",
                          "source f.bin"}));
    for (const auto& client : clients)
        client->dropDownload();
}

TEST(KadLookups, PublishedSourcesAreStoredWithTheSendersAddressAndServedInSmallDatagrams)
{
    test::TempDir dir;
    LookupBench bench(dir);
    auto peer = std::make_unique<LookupPeer>(bench.engine->ioContext(), lookupId(1));
    // Far from our id, but from a private address: stored.
    std::string target = bench.kad->nodeId;
    target[3] = static_cast<char>(target[3] ^ 0x80);
    const std::string source = encodeKadSourcePublish(target, "10.9.8.7", 4662, lookupId(9), 1000, 4672, 1);
    bench.from(*peer, 0x44, source);
    std::string answer = bench.next(*peer);
    ASSERT_EQ(opcodeOf(answer), 0x4B);
    EXPECT_EQ(answer.substr(2), encodeKadPublishResponse(target, 1));

    bench.from(*peer, 0x34, encodeKadSourceSearch(target, 0, 1000));
    answer = bench.next(*peer);
    ASSERT_EQ(opcodeOf(answer), 0x3B);
    KadSearchResults results;
    ASSERT_TRUE(decodeKadSearchResults(answer.substr(2), results));
    ASSERT_EQ(results.entries.size(), 1u);
    const KadSearchEntry& entry = results.entries[0];
    // The claimed address is gone; the sender's own leads.
    EXPECT_EQ(entry.tags[0].nameId, 0xFE);
    EXPECT_EQ(entry.tags[0].integer, kadAddressValue("127.0.0.1"));
    size_t addressTags = 0;
    for (const Tag& tag : entry.tags)
        addressTags += tag.nameId == 0xFE;
    EXPECT_EQ(addressTags, 1u);

    // Many sources: the answer comes in datagrams of at most ~8 KiB that hold them all.
    // In rounds that the peer's socket buffer holds.
    std::vector<std::string> acks;
    for (int i = 0; i < 299; ++i) {
        std::string id = md4(std::to_string(i));
        bench.from(*peer, 0x44, encodeKadSourcePublish(target, "", static_cast<uint16_t>(5000 + i), id,
                                                       1000, 4672, 1));
        if (i % 50 == 49 || i == 298)
            for (std::string& ack : bench.drain(*peer))
                acks.push_back(std::move(ack));
    }
    EXPECT_EQ(acks.size(), 299u);
    EXPECT_EQ(acks.back().substr(2), encodeKadPublishResponse(target, 100));
    bench.from(*peer, 0x34, encodeKadSourceSearch(target, 0x8005, 0));
    size_t entries = 0;
    std::vector<std::string> parts = bench.drain(*peer);
    ASSERT_GT(parts.size(), 1u);
    for (const std::string& part : parts) {
        EXPECT_LE(part.size(), Kad::maxAnswerBytes + 2);
        ASSERT_TRUE(decodeKadSearchResults(part.substr(2), results));
        entries += results.entries.size();
    }
    EXPECT_EQ(entries, 300u - 5u);

}

TEST(KadLookups, RoutingStateSurvivesARestartAndACutRecordStartsFresh)
{
    test::TempDir dir;
    std::string id;
    {
        LookupBench bench(dir);
        auto peer = bench.peer(lookupId(1));
        bench.kad->observedAddresses.insert("198.51.100.1");
        bench.kad->tcpFirewalled = false;
        id = bench.kad->nodeId;
        bench.kad->saveState();
    }
    std::string saved;
    {
        LookupBench bench(dir);
        EXPECT_EQ(bench.kad->nodeId, id);
        EXPECT_EQ(bench.kad->routingTable.contactCount(), 1u);
        EXPECT_EQ(bench.kad->observedAddresses.count("198.51.100.1"), 1u);
        EXPECT_TRUE(bench.kad->tcpFirewalled);
        EXPECT_EQ(bench.capture.count("ED2K: Kad node with 1 contacts and 0 routers"), 1u);
        saved = bench.node->store().getMeta("kad_state");
        bench.node->store().setMeta("kad_state", saved.substr(0, saved.size() - 1));
    }
    LookupBench bench(dir);
    EXPECT_NE(bench.kad->nodeId, id);
    EXPECT_EQ(bench.kad->routingTable.contactCount(), 0u);
    EXPECT_EQ(bench.capture.count("Kad state discarded"), 0u);
}

}  // namespace
}  // namespace tulvo::ed2k
