// The parameter readers every remote method uses, on parameters as the RPC
// parser reads them: what each accepts, what it refuses and with which
// message, and how a GID text finds its download.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "core/error.h"
#include "core/options.h"
#include "engine/engine.h"
#include "engine/remote_params.h"
#include "engine/test_task.h"
#include "rpc/json.h"

namespace tulvo::rpc {
namespace {

// A text that does not parse is reported as a failure with the text itself, and the test goes on
// with an empty list instead of reading a missing value.
Json params(const char* text)
{
    auto value = parseJson(text);
    EXPECT_TRUE(value.has_value()) << text;
    return value.value_or(Json::array());
}

// The message of the Error the call throws; "" when it throws none.
template <typename Call>
std::string failure(Call call)
{
    try {
        call();
    } catch (const Error& e) {
        // Checked here, so every refusal tested through this helper must also carry the Generic
        // code, not just the right message.
        EXPECT_EQ(e.code, ErrorCode::Generic);
        return e.what();
    }
    return "";
}

// Covers numbers and decimal texts, the limits of the range, and the difference between an absent
// parameter and a wrong one.
TEST(RemoteParams, IntegerReadsNumbersAndDecimalTexts)
{
    // Two fields are needed because "no value" has two meanings: null or a missing parameter gives
    // nullopt without an error, while fails marks the rows that must throw.
    struct Case {
        const char* params;
        std::optional<int64_t> value;
        bool fails;
    };
    // Texts follow a narrow form: an optional minus and then digits, so leading zeros pass ("0010"
    // is 10) while a plus, spaces, a fraction or an exponent do not. The range is symmetric:
    // -9223372036854775807 is accepted, and one lower is refused although it would fit int64_t. A
    // number written 5.0 or 1e3 is no integer either, whatever its value.
    const Case cases[] = {
        {R"(["0010"])", 10, false},
        {R"(["-5"])", -5, false},
        {R"(["9223372036854775807"])", INT64_MAX, false},
        {R"(["-9223372036854775807"])", -INT64_MAX, false},
        {R"([7])", 7, false},
        {R"([-7])", -7, false},
        {R"([18446744073709551615])", std::nullopt, true},  // above INT64_MAX: no signed integer
        {R"([9223372036854775808])", std::nullopt, true},
        {R"([null])", std::nullopt, false},
        {R"([])", std::nullopt, false},
        {R"(["+5"])", std::nullopt, true},
        {R"(["5.0"])", std::nullopt, true},
        {R"([""])", std::nullopt, true},
        {R"(["-"])", std::nullopt, true},
        {R"([" 5"])", std::nullopt, true},
        {R"(["5 "])", std::nullopt, true},
        {R"(["9223372036854775808"])", std::nullopt, true},
        {R"(["-9223372036854775808"])", std::nullopt, true},
        {R"(["1e3"])", std::nullopt, true},
        {R"([5.0])", std::nullopt, true},
        {R"([1e3])", std::nullopt, true},
        {R"([true])", std::nullopt, true},
        {R"([[1]])", std::nullopt, true},
        {R"([{}])", std::nullopt, true},
    };
    for (const auto& c : cases) {
        Json p = params(c.params);
        if (c.fails) {
            EXPECT_EQ(failure([&] { integerParam(p, 0); }), "expected an integer") << c.params;
            continue;
        }
        EXPECT_EQ(integerParam(p, 0), c.value) << c.params;
    }
}

// A position follows the integer rules first, so "x" gives the integer message, and both -1 and
// "-1" reach the check for negative values. Zero is allowed, and an absent position stays nullopt.
TEST(RemoteParams, PositionRefusesNegativeValues)
{
    EXPECT_EQ(positionParam(params(R"(["3"])"), 0), 3);
    EXPECT_EQ(positionParam(params(R"([0])"), 0), 0);
    EXPECT_EQ(positionParam(params(R"([null])"), 0), std::nullopt);
    EXPECT_EQ(positionParam(params(R"([])"), 0), std::nullopt);
    EXPECT_EQ(failure([] { positionParam(params(R"([-1])"), 0); }), "position must not be negative");
    EXPECT_EQ(failure([] { positionParam(params(R"(["-1"])"), 0); }), "position must not be negative");
    EXPECT_EQ(failure([] { positionParam(params(R"(["x"])"), 0); }), "expected an integer");
}

// Unlike the integer reader, this one has no "absent" result: null and a missing parameter are
// refused like a wrong type. An empty string is still a string and passes.
TEST(RemoteParams, TextWantsAStringEvenWhenAbsent)
{
    EXPECT_EQ(textParam(params(R"(["a", "b"])"), 1, "uri"), "b");
    EXPECT_EQ(textParam(params(R"([""])"), 0, "uri"), "");
    // The row ["a"] is read at index 1, one past its end, to show that a list that is too short is
    // refused as well. The other rows are read at index 0.
    for (const char* p : {R"([])", R"([null])", R"([5])", R"([["a"]])", R"(["a"])"})
        EXPECT_EQ(failure([&] { textParam(params(p), p == std::string(R"(["a"])") ? 1 : 0, "dir"); }),
                  "dir must be a string")
            << p;
}

// Null, a missing parameter and an empty array all read as an empty list, but a single element of
// another type refuses the whole array.
TEST(RemoteParams, StringsWantsAnArrayOfStrings)
{
    EXPECT_EQ(stringsParam(params(R"([["a", "b"]])"), 0), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(stringsParam(params(R"([[]])"), 0), std::vector<std::string>{});
    EXPECT_EQ(stringsParam(params(R"([null])"), 0), std::vector<std::string>{});
    EXPECT_EQ(stringsParam(params(R"([])"), 3), std::vector<std::string>{});
    for (const char* p : {R"([["a", 1]])", R"(["a"])", R"([{}])", R"([5])", R"([[null]])"})
        EXPECT_EQ(failure([&] { stringsParam(params(p), 0); }), "expected an array of strings") << p;
}

// The elements may be of mixed types, as in [1, "a"], since checking them is left to the caller.
// Index 1 is read because these lists begin with another parameter.
TEST(RemoteParams, ListWantsAnArrayEvenWhenAbsent)
{
    EXPECT_EQ(listParam(params(R"(["g", [1, "a"]])"), 1, "trackers"), params(R"([1, "a"])"));
    EXPECT_EQ(listParam(params(R"(["g", []])"), 1, "trackers"), Json::array());
    for (const char* p : {R"(["g"])", R"(["g", null])", R"(["g", {}])", R"(["g", "a"])", R"(["g", 5])"})
        EXPECT_EQ(failure([&] { listParam(params(p), 1, "trackers"); }), "trackers must be an array") << p;
}

TEST(RemoteParams, OptionPairsFollowTheObjectsOrder)
{
    // Each kind of member is read in its own way: an array becomes one pair per string under the
    // same name, with the 2 inside it dropped; booleans and numbers become text; null and {} yield
    // no pair, so dir and x are missing from the result.
    Json p = params(R"([{"header": ["X-A: 1", 2, "X-B: 2"], "pause": true, "split": 4,
                         "dir": null, "x": {}, "quiet": false, "ratio": 1.5, "big": 18446744073709551615}])");
    const OptionPairs expected = {
        {"header", "X-A: 1"}, {"header", "X-B: 2"}, {"pause", "true"}, {"split", "4"},
        // Past the signed range, an integer is read as a double.
        {"quiet", "false"}, {"ratio", "1.5E0"}, {"big", "1.8446744073709552E19"},
    };
    // Compared as a sequence, so the order of the object and the order within the header array
    // both count.
    EXPECT_EQ(optionsParam(p, 0), expected);
    EXPECT_EQ(optionsParam(params(R"([null])"), 0), OptionPairs{});
    EXPECT_EQ(optionsParam(params(R"([])"), 2), OptionPairs{});
    for (const char* bad : {R"([[]])", R"(["split=4"])", R"([4])"})
        EXPECT_EQ(failure([&] { optionsParam(params(bad), 0); }), "options must be an object") << bad;
}

// An engine with three downloads whose GIDs are chosen for prefix searches: the first two share
// "1a" and part at the third digit, while the third starts with "ff".
struct Registry {
    Registry()
    {
        // Set before the engine is made from these options.
        global->set("enable-rpc", "true");
        engine = std::make_unique<Engine>(global);
        for (Gid gid : {0x1a20000000000001ull, 0x1a30000000000002ull, 0xff00000000000003ull})
            engine->add(test::makeTestTask(*engine, gid));
    }
    // Declared before the engine, so it exists when the constructor body runs and is released by
    // this struct after the engine is gone.
    std::shared_ptr<Options> global = std::make_shared<Options>();
    std::unique_ptr<Engine> engine;
};

TEST(RemoteParams, TaskParamResolvesFullGidsAndUniquePrefixes)
{
    Registry r;
    struct Case {
        const char* params;
        Gid gid;  // 0: fails
        const char* message;
    };
    // A prefix must fit exactly one download: "1a2" finds the first, while "1a" fits two and gets
    // the same "not found" message as no match. Case is ignored, a text of 17 digits is refused
    // even though its first 16 match, and an empty text finds nothing, which leaves two spaces in
    // its message.
    const Case cases[] = {
        {R"(["1a20000000000001"])", 0x1a20000000000001ull, ""},
        {R"(["FF00000000000003"])", 0xff00000000000003ull, ""},
        {R"(["1A2"])", 0x1a20000000000001ull, ""},
        {R"(["f"])", 0xff00000000000003ull, ""},
        {R"(["1a"])", 0, "GID 1a is not found"},
        {R"(["1a40000000000001"])", 0, "GID 1a40000000000001 is not found"},
        {R"(["1a200000000000011"])", 0, "GID 1a200000000000011 is not found"},
        {R"([""])", 0, "GID  is not found"},
        {R"(["1x"])", 0, "GID 1x is not found"},
        {R"([])", 0, "GID must be a string"},
        {R"([null])", 0, "GID must be a string"},
        {R"([26])", 0, "GID must be a string"},
    };
    for (const auto& c : cases) {
        Json p = params(c.params);
        if (c.gid == 0) {
            EXPECT_EQ(failure([&] { taskParam(*r.engine, p, 0); }), c.message) << c.params;
            continue;
        }
        auto task = taskParam(*r.engine, p, 0);
        // Stops at an empty result, because the next line dereferences it.
        ASSERT_TRUE(task) << c.params;
        EXPECT_EQ(task->gid(), c.gid) << c.params;
    }
}

TEST(RemoteParams, GidTextAndStatusOfATask)
{
    Registry r;
    auto task = r.engine->findTaskByText("ff");
    ASSERT_TRUE(task);
    EXPECT_EQ(gidText(*task), "ff00000000000003");
    // An empty key list asks for the full status, while naming keys limits the answer to those, as
    // the exact text below shows. Lengths are sent as strings: "1000", not 1000.
    Json all = statusOf(*task, {});
    EXPECT_EQ(all.value("gid", ""), "ff00000000000003");
    EXPECT_EQ(all.value("status", ""), "waiting");
    Json some = statusOf(*task, {"status", "totalLength"});
    EXPECT_EQ(serializeJson(some), R"({"status":"waiting","totalLength":"1000"})");
}

}  // namespace
}  // namespace tulvo::rpc
