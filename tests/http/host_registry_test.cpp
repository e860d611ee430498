/*
 * Checks how connections are shared out per server and which slow ones get replaced, with plain
 * numbers in place of clocks and sockets. Downloads register their host, wanted connections, bytes
 * left and active connections. A refusal turns the host's active connections into a cap, which
 * allowance divides among its downloads and relax raises again with time. The second part feeds
 * lists of connection speeds to judgeSlowConnections, which keeps its count of slow judgements in
 * the list it is given.
 */
#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "http/host_registry.h"
#include "http/slow_connections.h"

namespace tulvo::http {
namespace {

// Times are in nanoseconds, so 10 * s is ten seconds. The tests pass every time in, so nothing
// here waits for a real clock.
constexpr int64_t s = 1'000'000'000;
constexpr int64_t MiB = 1024 * 1024;
// Scheme and port are part of the key, so the same name under https is a separate server with a
// cap of its own.
const std::string host = "http://example.test:80";

// Stand-ins for downloads: the registry only compares their addresses.
struct Downloads {
    // Eight cells give eight distinct addresses, so a test can use the indexes 0 to 7 and no more.
    int cells[8] = {};
    HostRegistry::Download operator[](size_t i) const
    {
        // The pointer does not point to a real download and must never be dereferenced.
        return reinterpret_cast<HostRegistry::Download>(&cells[i]);
    }
};

// Without a refusal there is no cap, and the allowance is the wanted number, raised to 1 if it is
// 0. Adding a download a second time replaces its figures: the active connections on the host go
// from 2 + 1 to 4 + 1.
TEST(HostRegistry, WithoutRefusalsEveryDownloadGetsWhatItWants)
{
    HostRegistry r;
    Downloads d;
    EXPECT_EQ(r.allowance(d[0]), 0) << "not registered";
    EXPECT_EQ(r.retryAt(d[0]), 0);
    r.add(d[0], host, 5, 100 * MiB, 2);
    r.add(d[1], host, 3, -1, 1);
    r.add(d[2], "https://example.test:443", 0, 10, 0);
    EXPECT_EQ(r.allowance(d[0]), 5);
    EXPECT_EQ(r.allowance(d[1]), 3);
    EXPECT_EQ(r.allowance(d[2]), 1) << "a download always wants at least one";
    EXPECT_EQ(r.retryAt(d[0]), 0);
    EXPECT_EQ(r.activeOnHost(d[0]), 3) << "connections of every download on the host";
    EXPECT_EQ(r.activeOnHost(d[2]), 0) << "another scheme and port is another server";
    r.add(d[0], host, 5, 90 * MiB, 4);
    EXPECT_EQ(r.activeOnHost(d[1]), 5) << "a new registration replaces the old figures";
}

// The cap is the sum of the active connections at the refusal. Each download first gets one,
// oldest first, and each further one goes where the most bytes are left per connection held. With
// 30 and 20 MiB under a cap of 6, the larger goes to 2, the smaller to 2 as 20 beats 15, and the
// larger to 3 as 15 beats 10. At 10 against 10 the older wins, which gives 4 and 2.
TEST(HostRegistry, ACapIsSharedOldestFirstThenByBytesLeft)
{
    struct Case {
        const char* name;
        // wanted, remaining, active at the refusal, of each download in registration order
        std::vector<std::tuple<int32_t, int64_t, int32_t>> downloads;
        std::vector<int32_t> expected;
    } const cases[] = {
        {"three downloads under a cap of 2: the youngest waits",
         {{4, 10 * MiB, 1}, {4, 10 * MiB, 1}, {4, 10 * MiB, 0}}, {1, 1, 0}},
        {"extra connections go to the download with the most bytes left",
         {{4, 100 * MiB, 3}, {4, 10 * MiB, 2}}, {4, 1}},
        {"bytes left per connection decide, so a large download does not take everything",
         {{8, 30 * MiB, 3}, {8, 20 * MiB, 3}}, {4, 2}},
        {"nobody gets more than it wants; the rest stays unused",
         {{2, 100 * MiB, 3}, {1, 10 * MiB, 3}}, {2, 1}},
        {"an unknown length counts as one byte left",
         {{4, -1, 2}, {4, 5, 1}}, {1, 2}},
    };
    for (const Case& c : cases) {
        HostRegistry r;
        Downloads d;
        // The order of registration is the downloads' age, which decides who gets a connection
        // when the cap is too small for all.
        for (size_t i = 0; i < c.downloads.size(); ++i) {
            const auto& [wanted, remaining, active] = c.downloads[i];
            r.add(d[i], host, wanted, remaining, active);
        }
        // One download reports the refusal, but the cap it causes holds for all downloads on the
        // host.
        r.onRefused(d[0], 10 * s, 10 * s, 10 * s);
        for (size_t i = 0; i < c.expected.size(); ++i)
            EXPECT_EQ(r.allowance(d[i]), c.expected[i]) << c.name << ", download " << i;
    }
}

TEST(HostRegistry, RefusalsBackOffLongerUntilTheServerStaysQuiet)
{
    HostRegistry r;
    Downloads d;
    r.add(d[0], host, 16, 100 * MiB, 6);
    int64_t t = 100 * s;
    // The times are when the request was sent, when the refusal came, and the earliest retry the
    // server asks for. That last one is half a second away, less than the shortest back-off, so
    // the back-off of 1 s decides.
    r.onRefused(d[0], t - s, t, t + s / 2);
    ASSERT_NE(r.host(host), nullptr);
    EXPECT_EQ(r.host(host)->cap, 6);
    EXPECT_EQ(r.retryAt(d[0]), t + s) << "at least 1 s";
    EXPECT_EQ(r.allowance(d[0]), 6);

    // Refusals 2 s apart double the back-off from 1 s to 2, 4 and 8 s, where it stops growing.
    // After 10 s without a refusal it starts at 1 s again.
    struct Step {
        int64_t after;    // since the previous refusal
        int64_t backoff;  // expected
    } const steps[] = {{2 * s, 2 * s}, {2 * s, 4 * s}, {2 * s, 8 * s}, {2 * s, 8 * s}, {10 * s, s}};
    for (const Step& step : steps) {
        t += step.after;
        r.onRefused(d[0], t, t, t);
        EXPECT_EQ(r.retryAt(d[0]), t + step.backoff) << "refusal " << step.after / s << " s after the last";
    }
    // A longer Retry-After wins over the back-off.
    t += s;
    r.onRefused(d[0], t, t, t + 120 * s);
    EXPECT_EQ(r.retryAt(d[0]), t + 120 * s);
}

// Several requests can be under way when a server starts to refuse, and their refusals are one
// event. Counting each of them would lower the cap and lengthen the back-off several times over.
TEST(HostRegistry, ARequestSentBeforeTheLastRefusalOnlyMovesTheRetryTime)
{
    HostRegistry r;
    Downloads d;
    r.add(d[0], host, 8, 100 * MiB, 4);
    r.onRefused(d[0], 9 * s, 10 * s, 10 * s);
    ASSERT_EQ(r.host(host)->cap, 4);
    r.add(d[0], host, 8, 100 * MiB, 2);
    // The request left at 9 s, before the refusal at 10 s. Taken as new it would cut the cap to
    // the 2 connections now active, but just the later retry time is used.
    r.onRefused(d[0], 9 * s, 11 * s, 40 * s);
    EXPECT_EQ(r.host(host)->cap, 4) << "the cap stays";
    EXPECT_EQ(r.host(host)->level, 1) << "the back-off does not grow";
    EXPECT_EQ(r.retryAt(d[0]), 40 * s);
    r.onRefused(d[0], 12 * s, 12 * s, 12 * s);
    EXPECT_EQ(r.host(host)->cap, 2) << "a request sent after the last refusal counts";
}

// The cap grows by one for each 5 s without a refusal. It starts at 3 + 3 = 6, becomes 7 at 15 s
// and would be 8 at 20 s, which is all that both downloads want.
TEST(HostRegistry, ACapGrowsBackWhileTheServerStaysQuiet)
{
    HostRegistry r;
    Downloads d;
    r.add(d[0], host, 4, 100 * MiB, 3);
    r.add(d[1], host, 4, 100 * MiB, 3);
    r.onRefused(d[0], 10 * s, 10 * s, 10 * s);
    ASSERT_EQ(r.host(host)->cap, 6);
    r.relax(14 * s);
    EXPECT_EQ(r.host(host)->cap, 6) << "not yet 5 s";
    r.relax(15 * s);
    EXPECT_EQ(r.host(host)->cap, 7);
    EXPECT_EQ(r.host(host)->level, 0);
    EXPECT_EQ(r.allowance(d[0]) + r.allowance(d[1]), 7);
    // The 5 s count from the last growth at 15 s, so 19 s is too early.
    r.relax(19 * s);
    EXPECT_EQ(r.host(host)->cap, 7);
    r.relax(20 * s);
    // A cap of 0 means that there is none, not that no connection is allowed.
    EXPECT_EQ(r.host(host)->cap, 0) << "reaching the wanted sum lifts the cap";
    EXPECT_EQ(r.allowance(d[0]), 4);
    EXPECT_EQ(r.allowance(d[1]), 4);
}

TEST(HostRegistry, MoreAcceptedConnectionsThanTheCapRaiseIt)
{
    HostRegistry r;
    Downloads d;
    r.add(d[0], host, 8, 100 * MiB, 0);
    // No connection is active at the refusal, and a cap of 0 would read as no cap, so 1 is the
    // least.
    r.onRefused(d[0], 10 * s, 10 * s, 10 * s);
    ASSERT_EQ(r.host(host)->cap, 1) << "a cap is at least one connection";
    // The registry learns of accepted connections through a new registration. Three are active
    // under a cap of 1, so the server evidently takes three.
    r.add(d[0], host, 8, 100 * MiB, 3);
    EXPECT_EQ(r.host(host)->cap, 3);
    EXPECT_EQ(r.allowance(d[0]), 3);
}

TEST(HostRegistry, TheLastDownloadOfAHostTakesItsStateAlong)
{
    HostRegistry r;
    Downloads d;
    r.add(d[0], host, 4, 100, 2);
    r.add(d[1], host, 4, 100, 1);
    r.onRefused(d[0], 10 * s, 10 * s, 10 * s);
    // The cap of 2 + 1 = 3 stays when one of its downloads leaves. The other wants 4 and now gets
    // all 3.
    r.remove(d[0]);
    EXPECT_FALSE(r.registered(d[0]));
    EXPECT_EQ(r.allowance(d[0]), 0);
    ASSERT_NE(r.host(host), nullptr) << "another download still uses the host";
    EXPECT_EQ(r.allowance(d[1]), 3) << "the cap now goes to the one left";
    r.remove(d[1]);
    EXPECT_EQ(r.host(host), nullptr);
    r.add(d[1], host, 4, 100, 0);
    EXPECT_EQ(r.retryAt(d[1]), 0) << "back-off forgotten";
    EXPECT_EQ(r.allowance(d[1]), 4) << "cap forgotten";
    r.remove(d[1]);
    r.remove(d[1]);  // a second remove is harmless
}

TEST(HostRegistry, ADownloadThatMovesToAnotherHostLeavesTheFirst)
{
    HostRegistry r;
    Downloads d;
    r.add(d[0], host, 4, 100, 2);
    r.add(d[1], host, 4, 100, 1);
    // Registering under another host moves the download, so its connection stops counting on the
    // first one.
    r.add(d[1], "http://mirror.test:80", 4, 100, 1);
    EXPECT_EQ(r.activeOnHost(d[0]), 2);
    EXPECT_EQ(r.activeOnHost(d[1]), 1);
    r.onRefused(d[0], 10 * s, 10 * s, 10 * s);
    EXPECT_EQ(r.host(host)->cap, 2);
    EXPECT_EQ(r.allowance(d[1]), 4) << "the refusal of the first host does not limit the second";
    // The last download moves away, yet the old host's state stays until the next relax. A remove
    // of the last download drops it at once.
    r.add(d[0], "http://mirror.test:80", 4, 100, 2);
    ASSERT_NE(r.host(host), nullptr);
    r.relax(11 * s);
    EXPECT_EQ(r.host(host), nullptr) << "relax drops hosts nobody downloads from";
}

// The values of each connection are whether it was observed long enough, whether it is paused, its
// speed in bytes per second, the bytes left, and its slow judgements so far. Any judgement other
// than slow sets the last one back to 0.
TEST(SlowConnections, JudgedAgainstTheirSiblings)
{
    struct Case {
        const char* name;
        std::vector<ConnectionPace> connections;
        // This is the reference for a download with a single connection. When there are others but
        // just one can be judged, it is not used, and that connection loses its strikes.
        double longTerm;
        std::vector<int32_t> strikes;  // afterwards
        // The index of the connection to replace. Of several with six or more strikes the slowest
        // is taken, not the one with the most: 5,000 bytes per second with 6 strikes goes before
        // 20,000 with 8.
        std::optional<size_t> chosen;
    } const cases[] = {
        {"a lone connection is judged against the long-term speed",
         {{true, false, 10'000, 10 * MiB, 0}}, 100'000, {1}, std::nullopt},
        {"a lone connection near the long-term speed is not slow",
         {{true, false, 40'000, 10 * MiB, 3}}, 100'000, {0}, std::nullopt},
        {"with two, each is judged against the other",
         {{true, false, 10'000, 10 * MiB, 0}, {true, false, 100'000, 10 * MiB, 2}}, 0, {1, 0}, std::nullopt},
        {"a sixth slow judgement in a row chooses it",
         {{true, false, 10'000, 10 * MiB, 5}, {true, false, 100'000, 10 * MiB, 0}}, 0, {6, 0}, 0u},
        {"the slowest of several candidates is chosen",
         {{true, false, 20'000, 10 * MiB, 7}, {true, false, 5'000, 10 * MiB, 5}, {true, false, 500'000, MiB, 0},
          {true, false, 500'000, MiB, 0}},
         0, {8, 6, 0, 0}, 1u},
        {"less than 10 s of work left is not worth replacing",
         {{true, false, 10'000, 100'000, 5}, {true, false, 100'000, 10 * MiB, 0}}, 0, {0, 0}, std::nullopt},
        {"a paused connection is not judged and loses its strikes",
         {{true, true, 10'000, 10 * MiB, 5}, {true, false, 100'000, 10 * MiB, 0}}, 0, {0, 0}, std::nullopt},
        {"a connection observed less than 5 s does not count and loses its strikes",
         {{false, false, 0, 10 * MiB, 4}, {true, false, 100'000, 10 * MiB, 0}}, 0, {0, 0}, std::nullopt},
        {"one counted connection among others has no reference",
         {{true, false, 1'000, 10 * MiB, 5}, {false, false, 0, 10 * MiB, 0}}, 100'000, {0, 0}, std::nullopt},
        {"a stopped connection is slow",
         {{true, false, 0, 10 * MiB, 5}, {true, false, 100'000, 10 * MiB, 0}}, 0, {6, 0}, 0u},
    };
    for (const Case& c : cases) {
        // The judgement changes the strikes in place, so it works on a copy, and the loop below
        // reads the new counts from it.
        std::vector<ConnectionPace> connections = c.connections;
        EXPECT_EQ(judgeSlowConnections(connections, c.longTerm), c.chosen) << c.name;
        for (size_t i = 0; i < connections.size(); ++i)
            EXPECT_EQ(connections[i].strikes, c.strikes[i]) << c.name << ", connection " << i;
    }
}

TEST(SlowConnections, ReplacedOnlyAfterSixSlowTicksInARow)
{
    std::vector<ConnectionPace> connections = {{true, false, 10'000, 10 * MiB, 0},
                                               {true, false, 100'000, 10 * MiB, 0}};
    for (int tick = 1; tick <= 5; ++tick)
        EXPECT_EQ(judgeSlowConnections(connections, 0), std::nullopt) << "tick " << tick;
    // One tick at speed resets the count.
    connections[0].speed = 90'000;
    // At 90,000 against 100,000 the connection is no longer slow, and its five strikes are gone.
    // Without that reset this tick or the next slow one would choose it.
    EXPECT_EQ(judgeSlowConnections(connections, 0), std::nullopt);
    connections[0].speed = 10'000;
    for (int tick = 1; tick <= 5; ++tick)
        EXPECT_EQ(judgeSlowConnections(connections, 0), std::nullopt) << "tick " << tick << " after the reset";
    // The optional holds index 0, the first connection, which is not the same as an empty one.
    EXPECT_EQ(judgeSlowConnections(connections, 0), std::optional<size_t>(0));
}

}  // namespace
}  // namespace tulvo::http
