// The search service against a scripted server side and Kad: which search
// owns the server's answers, retries until the deadline, more results, merge
// and filters, the JSON of a search and the hour a finished search is kept.
#include "ed2k/search_service.h"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/gid.h"
#include "core/text.h"
#include "ed2k/network.h"

namespace tulvo::ed2k {
namespace {


// The node around the service: a clock, a server we may be logged in to,
// and Kad, recording what the service asked of them.
struct Scripted {
    // Time moves only when a test moves it, so deadlines can be hit exactly. It counts in units of
    // kSecond.
    int64_t now = 1000 * kSecond;
    // The callbacks read this and kadReady when they are called, so a test can change either in
    // the middle of a search.
    bool loggedIn = false;
    bool kadReady = true;
    std::vector<std::string> sent;  // keywords of the server searches sent
    int moreRequests = 0;
    std::vector<Gid> kadStarted;
    std::vector<Gid> kadStopped;
    // Declared last because its callbacks use the members above: those are built before the
    // service and destroyed after it. The callbacks capture this, so a Scripted must stay where it
    // was made.
    SearchService service{SearchService::Links{
        [this] { return now; },
        [](Gid) { return false; },
        [this](const SearchQuery& q) {
            // Returning false tells the service that nothing was sent, and it tries again at a
            // later tick. Only searches that really went out are recorded.
            if (loggedIn)
                sent.push_back(q.keyword);
            return loggedIn;
        },
        [this] {
            // Counted before the login matters, so a count of zero proves that the service did not
            // even ask.
            ++moreRequests;
            return loggedIn;
        },
        [this](Gid gid, const SearchQuery&) {
            if (kadReady)
                kadStarted.push_back(gid);
            return kadReady;
        },
        [this](Gid gid) { kadStopped.push_back(gid); },
    }};

    // Jumps the whole distance and then ticks once: advance(3600) is a single tick an hour later,
    // not 3600 ticks.
    void advance(int64_t seconds)
    {
        now += seconds * kSecond;
        service.tick(now);
    }
};

SearchQuery query(const std::string& keyword)
{
    SearchQuery q;
    q.keyword = keyword;
    return q;
}

// Repeats one character to make the 16-byte hash, so two results with the same hashByte are the
// same file to the merge.
SearchResult result(char hashByte, uint64_t size, uint32_t sources, const std::string& network,
                    const std::string& extension = "avi")
{
    SearchResult r;
    r.hash = std::string(16, hashByte);
    r.name = std::string("file.") + extension;
    r.size = size;
    r.sourceCount = sources;
    r.extension = extension;
    r.sourceNetwork = network;
    return r;
}

SearchResultBatch batch(std::vector<SearchResult> results, bool more = false)
{
    return SearchResultBatch{std::move(results), more};
}

// value() assumes that the search is still kept; for one that may be gone, test the returned
// optional first.
size_t countOf(const SearchService& service, Gid gid)
{
    return service.results(gid).value()["results"].size();
}

// Server answers carry no search id, so the service must remember whose request went out last. Kad
// answers name their search and still reach the first one.
TEST(Ed2kSearchService, TheSearchSentLastOwnsTheServersAnswers)
{
    Scripted node;
    node.loggedIn = true;
    const Gid first = node.service.start(query("first"), 60);
    const Gid second = node.service.start(query("second"), 60);
    EXPECT_NE(first, second);
    EXPECT_EQ(node.sent, (std::vector<std::string>{"first", "second"}));
    EXPECT_EQ(node.kadStarted, (std::vector<Gid>{first, second}));

    node.service.onServerResults(batch({result('a', 10, 1, "server")}, true));
    node.service.onKadResults(first, {result('b', 10, 1, "kad")});
    EXPECT_EQ(countOf(node.service, first), 1u);
    EXPECT_EQ(countOf(node.service, second), 1u);
    EXPECT_EQ(node.service.results(first).value()["results"][0]["sourceNetwork"], "kad");
    EXPECT_TRUE(node.service.anyMoreResults());
    EXPECT_EQ(node.service.resultCount(), 2u);
    // The flag belongs to the second search. The first is refused without a request to the server,
    // although the node is logged in.
    EXPECT_FALSE(node.service.more(first));
    EXPECT_EQ(node.moreRequests, 0);

    // Once the owner is gone, nobody takes the server's answers.
    EXPECT_TRUE(node.service.remove(second));
    EXPECT_FALSE(node.service.remove(second));
    // Two stops are expected after the two remove calls, even though the second found no search
    // and returned false.
    EXPECT_EQ(node.kadStopped, (std::vector<Gid>{second, second}));
    node.service.onServerResults(batch({result('c', 10, 1, "server")}));
    // Only the first search's Kad result is left. Its sibling's result went with its owner, and
    // the new answer did not fall back to the older search.
    EXPECT_EQ(node.service.resultCount(), 1u);
    EXPECT_FALSE(node.service.results(second));
}

TEST(Ed2kSearchService, ASearchStartedBeforeLoginIsSentAtTheFirstTickAfterIt)
{
    Scripted node;
    node.kadReady = false;
    // Neither network accepts the search, yet it starts and counts as active; the ticks make up
    // for it until the deadline.
    const Gid gid = node.service.start(query("early"), 10);
    EXPECT_TRUE(node.service.anyActive());
    node.advance(1);
    node.advance(1);
    EXPECT_TRUE(node.sent.empty());
    node.loggedIn = true;
    node.advance(1);
    EXPECT_EQ(node.sent, (std::vector<std::string>{"early"}));
    node.advance(1);
    EXPECT_EQ(node.sent.size(), 1u);  // sent once
    // The two networks are retried independently: Kad starts late here without the server search
    // being sent again.
    node.kadReady = true;
    node.advance(1);
    EXPECT_EQ(node.kadStarted, (std::vector<Gid>{gid}));
    // A search sent from a tick owns the server's answers just as one sent from start does.
    node.service.onServerResults(batch({result('a', 10, 1, "server")}));
    EXPECT_EQ(countOf(node.service, gid), 1u);
}

// The deadline is inclusive: started at 1000 s with 5 s to run, the search is active at 1004 s and
// complete at 1005 s.
TEST(Ed2kSearchService, DeadlineEndsTheSearchAndAnHourLaterItIsGone)
{
    Scripted node;
    const Gid gid = node.service.start(query("k"), 5);
    node.advance(4);
    EXPECT_EQ(node.service.results(gid).value()["status"], "active");
    node.advance(1);
    EXPECT_EQ(node.service.results(gid).value()["status"], "complete");
    EXPECT_FALSE(node.service.anyActive());
    // Reaching the deadline also stops the Kad lookup, exactly once.
    EXPECT_EQ(node.kadStopped, (std::vector<Gid>{gid}));
    // Late answers of its lookup are still kept.
    node.service.onKadResults(gid, {result('k', 10, 1, "kad")});
    EXPECT_EQ(countOf(node.service, gid), 1u);
    // This is 4605 s, exactly an hour after the end, and the search is still there. It goes only
    // once the hour is exceeded, so the clock is then moved by a single unit, finer than advance
    // can do.
    node.advance(3600);
    EXPECT_TRUE(node.service.results(gid));
    node.now += 1;
    node.service.tick(node.now);
    EXPECT_FALSE(node.service.results(gid));
    EXPECT_EQ(node.service.resultCount(), 0u);
}

TEST(Ed2kSearchService, MoreAsksTheServerOnceAndRunsThirtySecondsMore)
{
    Scripted node;
    node.loggedIn = true;
    const Gid gid = node.service.start(query("k"), 5);
    EXPECT_FALSE(node.service.more(gid));  // the server has not said it has more
    node.service.onServerResults(batch({result('a', 10, 1, "server")}, true));
    // Ten seconds pass the five-second deadline, so what follows happens to a finished search.
    node.advance(10);
    ASSERT_EQ(node.service.results(gid).value()["status"], "complete");
    // The answer still belongs to the finished search.
    node.service.onServerResults(batch({result('b', 10, 1, "server")}, true));
    EXPECT_EQ(node.service.results(gid).value()["moreResults"], true);

    // Asking for more clears the flag and makes the search active again. The second call is
    // therefore refused until the server reports more once again, and the request count stays at
    // one.
    EXPECT_TRUE(node.service.more(gid));
    EXPECT_EQ(node.moreRequests, 1);
    const Json state = node.service.results(gid).value();
    EXPECT_EQ(state["status"], "active");
    EXPECT_EQ(state["moreResults"], false);
    EXPECT_FALSE(node.service.more(gid));
    EXPECT_EQ(node.moreRequests, 1);
    // The new deadline counts from the request, not from the old one: 1010 + 30 = 1040 s, so 1039
    // s is still active.
    node.advance(29);
    EXPECT_EQ(node.service.results(gid).value()["status"], "active");
    node.advance(1);
    EXPECT_EQ(node.service.results(gid).value()["status"], "complete");
    EXPECT_EQ(node.sent.size(), 1u);  // the search itself is not sent again
    // An unknown id is refused with false, not with an exception.
    EXPECT_FALSE(node.service.more(newGid()));
}

// The table tries one condition per row on a fresh node, so no row can merge with an earlier one.
// The second half then joins two results for the same hash.
TEST(Ed2kSearchService, MergeFiltersByQueryAndJoinsByHash)
{
    struct Case {
        const char* name;
        SearchQuery query;
        SearchResult result;
        bool kept;
    };
    SearchQuery min1000 = query("k");
    min1000.minSize = 1000;
    SearchQuery max1000 = query("k");
    max1000.maxSize = 1000;
    SearchQuery sources3 = query("k");
    sources3.minSourceCount = 3;
    SearchQuery complete2 = query("k");
    complete2.minCompleteSourceCount = 2;
    SearchQuery capitalAvi = query("k");
    capitalAvi.extension = "AVI";
    // Nine sources but only one complete, so that nothing except the complete-source condition can
    // turn it away.
    SearchResult complete1 = result('a', 10, 9, "server");
    complete1.completeSourceCount = 1;
    SearchResult shortHash = result('a', 10, 1, "server");
    shortHash.hash.resize(15);
    // Both size bounds are inclusive, and a query without conditions keeps even a result with size
    // and sources of zero. When an extension is asked for, a result that has none is dropped.
    const Case cases[] = {
        {"no conditions", query("k"), result('a', 0, 0, "server"), true},
        {"below the minimum size", min1000, result('a', 999, 1, "server"), false},
        {"at the minimum size", min1000, result('a', 1000, 1, "server"), true},
        {"above the maximum size", max1000, result('a', 1001, 1, "server"), false},
        {"at the maximum size", max1000, result('a', 1000, 1, "server"), true},
        {"too few sources", sources3, result('a', 10, 2, "server"), false},
        {"enough sources", sources3, result('a', 10, 3, "server"), true},
        {"too few complete sources", complete2, complete1, false},
        {"extension in other letter case", capitalAvi, result('a', 10, 1, "server", "avi"), true},
        {"other extension", capitalAvi, result('a', 10, 1, "server", "mkv"), false},
        {"no extension", capitalAvi, result('a', 10, 1, "server", ""), false},
        {"hash not 16 bytes", query("k"), shortHash, false},
    };
    for (const Case& c : cases) {
        Scripted node;
        const Gid gid = node.service.start(c.query, 60);
        node.service.onKadResults(gid, {c.result});
        EXPECT_EQ(countOf(node.service, gid), c.kept ? 1u : 0u) << c.name;
    }

    Scripted node;
    node.loggedIn = true;
    const Gid gid = node.service.start(query("k"), 60);
    SearchResult fromServer = result('a', 10, 3, "server");
    fromServer.name = "server name.avi";
    fromServer.completeSourceCount = 2;
    node.service.onServerResults(batch({fromServer}));
    // The same hash as the server's result, with more sources but fewer complete ones and another
    // name, so each merge rule shows separately.
    SearchResult fromKad = result('a', 10, 5, "kad");
    fromKad.completeSourceCount = 1;
    node.service.onKadResults(gid, {fromKad});
    const Json merged = node.service.results(gid).value()["results"];
    ASSERT_EQ(merged.size(), 1u);
    // Counts take the larger value, not the sum, since both networks may know the same sources: 3
    // and 5 give 5, 2 and 1 give 2. The name of the first result stays.
    EXPECT_EQ(merged[0]["sourceCount"], "5");
    EXPECT_EQ(merged[0]["completeSourceCount"], "2");
    EXPECT_EQ(merged[0]["sourceNetwork"], "both");
    EXPECT_EQ(merged[0]["name"], "server name.avi");
}

TEST(Ed2kSearchService, AtMost2000ResultsButDuplicatesStillCount)
{
    Scripted node;
    const Gid gid = node.service.start(query("k"), 60);
    std::vector<SearchResult> many;
    for (int i = 0; i < 2001; ++i) {
        SearchResult r = result('x', 10, 1, "kad");
        // Twelve fixed bytes and the four bytes of the counter make 16 and differ for each i. Byte
        // order varies between machines, but the hashes stay distinct.
        r.hash = std::string(12, 'h') + std::string(reinterpret_cast<const char*>(&i), 4);
        many.push_back(r);
    }
    node.service.onKadResults(gid, many);
    EXPECT_EQ(countOf(node.service, gid), 2000u);
    SearchResult again = many[0];
    again.sourceCount = 40;
    // At the limit a known hash is still merged, while the 2001st file, offered again, is still
    // turned away. The merged result keeps its place at the front.
    node.service.onKadResults(gid, {again, many[2000]});
    const Json state = node.service.results(gid).value();
    EXPECT_EQ(state["results"].size(), 2000u);
    EXPECT_EQ(state["results"][0]["sourceCount"], "40");
}

// A result as large as decoding lets one be.
SearchResult largest(int n)
{
    SearchResult r = result('x', 10, 1, "kad");
    r.hash = std::string(12, 'h') + std::string(reinterpret_cast<const char*>(&n), 4);
    // Four bytes are left for ".avi", so the name is exactly at the limit and not over it.
    r.name = std::string(maxResultNameBytes - 4, 'n') + ".avi";
    for (std::string* text : {&r.fileType, &r.mediaArtist, &r.mediaAlbum, &r.mediaTitle, &r.mediaCodec})
        *text = std::string(maxResultTextBytes, 't');
    return r;
}

// Equal numbers give equal hashes, but merging works within one search, so several searches can
// each be filled with the same list.
std::vector<SearchResult> largestResults(int count, int first = 0)
{
    std::vector<SearchResult> out;
    for (int i = first; i < first + count; ++i)
        out.push_back(largest(i));
    return out;
}

TEST(Ed2kSearchService, KeptResultsStayWithinABudgetAndTheOldestSearchesGoFirst)
{
    Scripted node;
    // Started first and left empty, so it is the oldest search when the budget runs out.
    const Gid early = node.service.start(query("early"), 60);
    // Full searches while one more still fits the budget.
    std::vector<Gid> full;
    size_t perSearch = 0;
    // Runs until one more full search would pass the budget. The first pass needs the empty check
    // because perSearch is not known yet; after that it is the average per filled search.
    while (full.empty() || node.service.keptBytes() + perSearch <= SearchService::maxKeptBytes) {
        // Ends the loop if the kept bytes should ever stop growing.
        ASSERT_LT(full.size(), 100u);
        full.push_back(node.service.start(query("k"), 60));
        node.service.onKadResults(full.back(), largestResults(SearchService::maxResults));
        perSearch = node.service.keptBytes() / full.size();
    }
    EXPECT_TRUE(node.kadStopped.empty());

    // The oldest search is the one being filled: the next oldest goes.
    node.service.onKadResults(early, largestResults(SearchService::maxResults));
    EXPECT_TRUE(node.service.results(early));
    EXPECT_FALSE(node.service.results(full[0]));
    EXPECT_EQ(node.kadStopped, std::vector<Gid>{full[0]});
    EXPECT_LE(node.service.keptBytes(), SearchService::maxKeptBytes);

    // A newer search's results make the oldest go, full as it is.
    const Gid newest = node.service.start(query("k"), 60);
    node.service.onKadResults(newest, largestResults(SearchService::maxResults));
    // Now early is not the one being filled and is the oldest, so it goes. That frees enough room,
    // and full[1] stays.
    EXPECT_FALSE(node.service.results(early));
    EXPECT_TRUE(node.service.results(full[1]));
    EXPECT_TRUE(node.service.results(newest));
    EXPECT_LE(node.service.keptBytes(), SearchService::maxKeptBytes);

    // full[0] is already gone, so removing it does nothing more. Bytes must be given back exactly
    // as they were counted, or the total would not return to zero.
    for (Gid gid : full)
        node.service.remove(gid);
    node.service.remove(newest);
    EXPECT_EQ(node.service.keptBytes(), 0u);
    EXPECT_EQ(node.service.resultCount(), 0u);
}

TEST(Ed2kSearchService, AnAnswerOfManyLargeResultsIsCutAndSaysThereIsMore)
{
    Scripted node;
    const Gid gid = node.service.start(query("k"), 60);
    node.service.onKadResults(gid, largestResults(SearchService::maxResults));
    const Json cut = node.service.results(gid).value();
    // Kad results carry no such flag, so the true can only come from the cut.
    EXPECT_TRUE(cut["moreResults"].get<bool>());
    EXPECT_GT(cut["results"].size(), 100u);
    EXPECT_LT(cut["results"].size(), SearchService::maxResults);
    // The limit applies to the whole serialized text, not just to the results in it. The lower
    // bound of 100 guards against a cut that throws away far too much.
    EXPECT_LE(cut.dump().size(), SearchService::maxAnswerBytes);
    // The first results, in their order.
    EXPECT_EQ(cut["results"][0]["hash"], toHex(largest(0).hash));

    // Ordinary results all fit.
    const Gid small = node.service.start(query("k"), 60);
    std::vector<SearchResult> many;
    for (int i = 0; i < static_cast<int>(SearchService::maxResults); ++i) {
        SearchResult r = result('x', 10, 1, "kad");
        r.hash = std::string(12, 'h') + std::string(reinterpret_cast<const char*>(&i), 4);
        r.name = "an ordinary file name of some length.avi";
        many.push_back(r);
    }
    node.service.onKadResults(small, many);
    const Json whole = node.service.results(small).value();
    // The same number of results as before but with short names: nothing is cut and no server
    // announced more, so the flag stays false.
    EXPECT_FALSE(whole["moreResults"].get<bool>());
    EXPECT_EQ(whole["results"].size(), SearchService::maxResults);
}

TEST(Ed2kSearchService, ResultsObjectHasEveryKeyInOrder)
{
    Scripted node;
    const Gid gid = node.service.start(query("k"), 60);
    // A size of 2^32 + 5 shows that the length survives beyond 32 bits, and a hash byte above 0x7F
    // that it is written as two plain hex digits.
    SearchResult r = result('\xab', 4294967301, 7, "kad", "mp3");
    r.name = "a b.mp3";
    r.mediaBitrate = 320;
    r.mediaLength = "200";
    node.service.onKadResults(gid, {r});
    const Json state = node.service.results(gid).value();
    std::vector<std::string> keys;
    for (const auto& [key, value] : state.items())
        keys.push_back(key);
    // The order is not alphabetical, so Json must keep the order of insertion; nlohmann's default
    // object type would sort the keys.
    EXPECT_EQ(keys, (std::vector<std::string>{"gid", "status", "moreResults", "results"}));
    EXPECT_EQ(state["gid"], formatGid(gid));
    const Json& item = state["results"][0];
    keys.clear();
    for (const auto& [key, value] : item.items()) {
        keys.push_back(key);
        // Numbers are written as text too, so a client must convert sizes, counts and bitrate
        // itself.
        EXPECT_TRUE(value.is_string()) << key;
    }
    EXPECT_EQ(keys, (std::vector<std::string>{"hash", "name", "length", "sourceCount", "completeSourceCount",
                                              "fileType", "extension", "mediaArtist", "mediaAlbum", "mediaTitle",
                                              "mediaLength", "mediaBitrate", "mediaCodec", "sourceNetwork",
                                              "ed2kLink"}));
    EXPECT_EQ(item["hash"], "abababababababababababababababab");
    EXPECT_EQ(item["length"], "4294967301");
    EXPECT_EQ(item["mediaBitrate"], "320");
    // A Kad result carries no link: one is made from name, size and hash.
    EXPECT_EQ(item["ed2kLink"], "ed2k://|file|a%20b.mp3|4294967301|abababababababababababababababab|/");
}

}  // namespace
}  // namespace tulvo::ed2k
