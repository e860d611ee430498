// The eDonkey method table on a real engine whose eDonkey node listens on
// ports the system picks: the parameter readers and refusal texts, which
// methods make the node, the time-out clamp, and a search's results and the
// node's status as a client reads them. Searches against a real server are
// the end-to-end tests' business.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <string>
#include <vector>

#include "core/gid.h"
#include "ed2k/network.h"
#include "ed2k/register_kinds.h"
#include "ed2k/search_service.h"
#include "engine/engine_service.h"
#include "live_methods.h"

namespace tulvo::rpc::test {
namespace {

// One second in the nanoseconds that steadyNow() counts and tick() takes.
constexpr int64_t kSecond = 1000000000;

// The live bench with the eDonkey methods added. Both ports are 0, so the system picks free ones
// and a test does not depend on a fixed port being available.
struct Ed2kMethods : LiveMethods {
    Ed2kMethods() : LiveMethods({{"ed2k-listen-port", "0"}, {"ed2k-udp-listen-port", "0"}})
    {
        // Registering the kinds and methods does not make the node. The tests rely on that when
        // they check that node() is still null after calls that should not need it.
        ed2k::registerKinds(engine().protocols());
        registerProtocolMethods(dispatcher, engine());
    }

    // Looks the node up without creating it, so the result is null until some method has made one.
    // Tests must run a search or a status call before they use the pointer.
    ed2k::Network* node() { return existingService<ed2k::Network>(engine()); }

    // Makes an offered result whose 16-byte hash repeats one character, so different characters
    // stand for different files. The source counts keep their defaults unless a test sets them.
    ed2k::SearchResult result(char hashByte, uint64_t size)
    {
        ed2k::SearchResult r;
        r.hash = std::string(16, hashByte);
        r.name = "file";
        r.size = size;
        r.sourceNetwork = "kad";
        return r;
    }

    std::string search(const std::string& params) { return call("tulvo.ed2kSearch", params).get<std::string>(); }
};

TEST(Ed2kMethods, RefusalsNameTheFaultAndLeaveNoSearch)
{
    Ed2kMethods m;
    // A well-formed GID that no search has. The JSON quotes are part of the string, so it can be
    // pasted straight into the parameters.
    const std::string unknown = "\"00000000000000ff\"";
    struct Case {
        const char* method;
        std::string params;
        const char* error;
    };
    // A keyword of nothing but white space counts as empty. A GID that is too short, has a 0x
    // prefix or is all zeros is malformed, while a well-formed one that is not known is named in
    // the message. A number in place of the GID is refused by type first.
    const Case cases[] = {
        {"tulvo.ed2kSearch", "[]", "keyword must be a string"},
        {"tulvo.ed2kSearch", "[\"\"]", "The ED2K search keyword is empty"},
        {"tulvo.ed2kSearch", "[\" \\t\\r\\n \"]", "The ED2K search keyword is empty"},
        {"tulvo.ed2kSearch", "[42]", "keyword must be a string"},
        {"tulvo.ed2kSearch", "[\"k\", {\"minSize\": -1}]", "minSize must be a non-negative number"},
        {"tulvo.ed2kSearch", "[\"k\", {\"minSize\": \"abc\"}]", "minSize must be a non-negative number"},
        {"tulvo.ed2kSearch", "[\"k\", {\"maxSize\": \"-5\"}]", "maxSize must be a non-negative number"},
        {"tulvo.ed2kSearch", "[\"k\", {\"timeout\": \"soon\"}]", "timeout must be a non-negative number"},
        {"tulvo.ed2kSearch", "[\"" + std::string(451, 'a') + "\"]", "ED2K search keyword is too long."},
        {"tulvo.ed2kSearch", "[\"k\", {\"fileType\": \"" + std::string(21, 't') + "\"}]",
         "ED2K search tag value is too long."},
        {"tulvo.ed2kSearch", "[\"k\", {\"extension\": \"" + std::string(21, 'e') + "\"}]",
         "ED2K search tag value is too long."},
        {"tulvo.getEd2kSearchResults", "[\"00000000000000f\"]", "Invalid GID"},
        {"tulvo.getEd2kSearchResults", "[\"0x00000000000000f\"]", "Invalid GID"},
        {"tulvo.getEd2kSearchResults", "[\"0000000000000000\"]", "Invalid GID"},
        {"tulvo.getEd2kSearchResults", "[7]", "GID must be a string"},
        {"tulvo.getEd2kSearchResults", "[" + unknown + "]", "No ED2K search with GID 00000000000000ff"},
        {"tulvo.ed2kSearchMore", "[\"00000000000000f\"]", "Invalid GID"},
        {"tulvo.removeEd2kSearch", "[\"abc\"]", "Invalid GID"},
    };
    // All the cases share one instance, so the single null check further down covers every one of
    // them.
    for (const Case& c : cases)
        EXPECT_EQ(m.failure(c.method, c.params), c.error) << c.method << " " << c.params;

    // Results, more and removal never make the node; nothing above did either.
    EXPECT_EQ(m.call("tulvo.ed2kSearchMore", "[" + unknown + "]"), false);
    EXPECT_EQ(m.call("tulvo.removeEd2kSearch", "[" + unknown + "]"), "OK");
    EXPECT_EQ(m.node(), nullptr);

    // The status call makes the node, so everything that must work without one has to come before
    // this line.
    const Json status = m.call("tulvo.getEd2kStatus");
    ASSERT_NE(m.node(), nullptr);
    EXPECT_EQ(status["searchActive"], false);
    EXPECT_EQ(status["searchResultCount"], "0");
    // With the node there, unknown GIDs answer the same.
    EXPECT_EQ(m.failure("tulvo.getEd2kSearchResults", "[" + unknown + "]"), "No ED2K search with GID 00000000000000ff");
    EXPECT_EQ(m.call("tulvo.ed2kSearchMore", "[" + unknown + "]"), false);
    EXPECT_EQ(m.call("tulvo.removeEd2kSearch", "[" + unknown + "]"), "OK");
    // Tried again now that the node exists, because this is where a refused search could leave
    // something behind. The status below shows that it did not.
    EXPECT_EQ(m.failure("tulvo.ed2kSearch", "[\"" + std::string(451, 'a') + "\"]"),
              "ED2K search keyword is too long.");
    EXPECT_EQ(m.call("tulvo.getEd2kStatus")["searchActive"], false);
}

TEST(Ed2kMethods, SearchMakesTheNodeAndAnswersItsGid)
{
    Ed2kMethods m;
    const std::string gid = m.search("[\"  Some Song  \"]");
    ASSERT_NE(m.node(), nullptr);
    // Must hold before the next line dereferences the parsed value.
    ASSERT_TRUE(parseGid(gid));
    EXPECT_EQ(gid, formatGid(*parseGid(gid)));  // 16 lower-case digits
    const Json results = m.call("tulvo.getEd2kSearchResults", "[\"" + gid + "\"]");
    // The whole answer is compared. With no server connected, a new search is active, has an empty
    // result list and offers no more.
    EXPECT_EQ(results, Json::parse(R"({"gid":")" + gid + R"(","status":"active","moreResults":false,"results":[]})"));
    // The GID in capitals names the same search.
    std::string upper = gid;
    std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
    // The answer carries the GID in its usual lower case, not as the client typed it.
    EXPECT_EQ(m.call("tulvo.getEd2kSearchResults", "[\"" + upper + "\"]")["gid"], gid);
    EXPECT_EQ(m.call("tulvo.getEd2kStatus")["searchActive"], true);
    EXPECT_EQ(m.call("tulvo.ed2kSearchMore", "[\"" + gid + "\"]"), false);  // no server said it has more
    // Removal must take effect at once: the results are refused as for a GID never used, and the
    // status reports no active search.
    EXPECT_EQ(m.call("tulvo.removeEd2kSearch", "[\"" + gid + "\"]"), "OK");
    EXPECT_EQ(m.failure("tulvo.getEd2kSearchResults", "[\"" + gid + "\"]"), "No ED2K search with GID " + gid);
    EXPECT_EQ(m.call("tulvo.getEd2kStatus")["searchActive"], false);
}

TEST(Ed2kMethods, SizeOptionsTakeSuffixesAndIgnoreOtherKinds)
{
    struct Case {
        const char* options;
        std::vector<std::string> kept;  // lengths of the offered results that pass
    };
    // The suffix counts in 1024s, so 1.5M is 1.5 times 1048576, or 1572864, in either case of the
    // letter. Both limits are inclusive: 1572864 and 2000000 stay, while 1572863 and 2000001 go.
    // Spaces around a number are accepted, and a boolean or null limit holds nothing back.
    const Case cases[] = {
        {R"({"minSize": "1.5M", "maxSize": 2000000})", {"1572864", "2000000"}},
        {R"({"minSize": 1.5, "maxSize": true})", {"1572863", "1572864", "2000000", "2000001"}},
        {R"({"minSize": " 1572864 ", "maxSize": null})", {"1572864", "2000000", "2000001"}},
        {R"({"minSize": "1.5m"})", {"1572864", "2000000", "2000001"}},
    };
    for (const Case& c : cases) {
        Ed2kMethods m;
        const Gid gid = *parseGid(m.search(std::string("[\"k\", ") + c.options + "]"));
        // Feeds results straight into the service as if Kad had found them, so the filter is
        // tested without a network. The four sizes lie on and just outside the two limits.
        m.node()->searchService().onKadResults(
            gid, {m.result('a', 1572863), m.result('b', 1572864), m.result('c', 2000000), m.result('d', 2000001)});
        std::vector<std::string> kept;
        const Json state = m.node()->searchService().results(gid).value();
        for (const Json& r : state["results"])
            kept.push_back(r["length"].get<std::string>());
        EXPECT_EQ(kept, c.kept) << c.options;
    }
    // Sources: counts read as sizes; a second parameter that is no object is ignored.
    Ed2kMethods m;
    const Gid gid = *parseGid(m.search(R"(["k", {"minSourceCount": "2", "minCompleteSourceCount": 1}])"));
    // Only the second result passes. The first has one source where two are needed. The third has
    // five sources, but its complete count is left at the default, below the one required.
    auto few = m.result('a', 1);
    few.sourceCount = 1;
    few.completeSourceCount = 1;
    auto enough = m.result('b', 1);
    enough.sourceCount = 2;
    enough.completeSourceCount = 1;
    auto noComplete = m.result('c', 1);
    noComplete.sourceCount = 5;
    m.node()->searchService().onKadResults(gid, {few, enough, noComplete});
    EXPECT_EQ(m.node()->searchService().results(gid).value()["results"].size(), 1u);
    // An array, a string and a number as second parameter each still start a search, even though
    // the array looks like an option.
    for (const char* ignored : {R"(["k", ["minSize", "x"]])", R"(["k", "minSize"])", R"(["k", 5])"})
        EXPECT_TRUE(parseGid(m.search(ignored))) << ignored;
}

TEST(Ed2kMethods, TimeoutIsClampedToFiveToSixHundredSeconds)
{
    struct Case {
        const char* options;
        int64_t seconds;
    };
    // Values below 5 are raised and values above 600 lowered, with 60 used when none is given.
    // "1K" reads as 1024 and so also ends at 600, while "30" is in range and kept.
    const Case cases[] = {
        {R"({"timeout": 0})", 5},
        {"{}", 60},
        {R"({"timeout": 1000})", 600},
        {R"({"timeout": "1K"})", 600},
        {R"({"timeout": "30"})", 30},
    };
    for (const Case& c : cases) {
        Ed2kMethods m;
        // The search starts at some moment between these two readings. Measuring the early tick
        // from the first and the late tick from the second makes both checks hold however long the
        // call took.
        const int64_t before = ed2k::steadyNow();
        const Gid gid = *parseGid(m.search(std::string("[\"k\", ") + c.options + "]"));
        const int64_t after = ed2k::steadyNow();
        ed2k::SearchService& searches = m.node()->searchService();
        // Ten milliseconds short of the limit counted from the earliest possible start. For a
        // limit of 5 this is 4.99 seconds, so the search must still be running. The time is passed
        // in, so nothing waits.
        searches.tick(before + c.seconds * kSecond - kSecond / 100);
        EXPECT_EQ(searches.results(gid).value()["status"], "active") << c.options;
        // The full limit after the latest possible start, so the search must have ended.
        searches.tick(after + c.seconds * kSecond);
        EXPECT_EQ(searches.results(gid).value()["status"], "complete") << c.options;
    }
}

TEST(Ed2kMethods, StatusKeysAndTypesWithoutAServer)
{
    Ed2kMethods m;
    const Json status = m.call("tulvo.getEd2kStatus");
    std::vector<std::string> keys;
    for (const auto& [key, value] : status.items()) {
        keys.push_back(key);
        // These three are the only JSON booleans in the status. Every other value, counts and
        // ports included, must be a string.
        const bool flag = key == "searchActive" || key == "searchMoreResults" || key == "kadFirewalled";
        EXPECT_EQ(value.is_boolean(), flag) << key;
        EXPECT_EQ(value.is_string(), !flag) << key;
    }
    // The search keys sit between the server and Kad keys and the upload keys.
    const auto at = [&](const char* key) { return std::find(keys.begin(), keys.end(), key) - keys.begin(); };
    ASSERT_LT(at("searchResultCount"), static_cast<long>(keys.size()));
    EXPECT_EQ(at("searchActive") + 1, at("searchMoreResults"));
    EXPECT_EQ(at("searchMoreResults") + 1, at("searchResultCount"));
    EXPECT_LT(at("connectedServerCount"), at("searchActive"));
    EXPECT_LT(at("searchResultCount"), at("tcpPort"));
    // The option asked for port 0, so the value is compared with the port the node really got.
    EXPECT_EQ(status["tcpPort"], std::to_string(m.node()->tcpPort()));
}

}  // namespace
}  // namespace tulvo::rpc::test
