// JSON texts in and out: what clients see must not depend on the library
// that builds the values.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include "rpc/json.h"

namespace tulvo::rpc {
namespace {

// Only brackets and nothing else, so the depth alone decides the outcome: nested(2) is [[]], an
// outer array holding one empty array.
std::string nested(int depth)
{
    return std::string(depth, '[') + std::string(depth, ']');
}

// Only acceptance is compared here, never the value read. The depth limit is pinned from both
// sides: 32 nested arrays pass and 33 are refused.
TEST(JsonParse, AcceptsAndRefusesByTheStrictRules)
{
    struct Case {
        const char* name;
        std::string text;
        bool accepted;
    };
    // The string holding 40 brackets would break the 32-level limit if brackets in strings were
    // counted. In the escaped-quote row, a reader that took the backslashed quote for the end of
    // the string would see four opening arrays. Of the UTF-8 rows, FF can begin no character, C0
    // AF is a two-byte spelling of the slash, which has a one-byte form, and C3 A9 is well formed.
    const Case cases[] = {
        {"plain object", R"({"a":1})", true},
        {"white space around", " \t\r\n[1] \n", true},
        {"32 levels", nested(32), true},
        {"33 levels", nested(33), false},
        {"brackets inside strings do not count", "[\"" + std::string(40, '[') + "\"]", true},
        {"escaped quote inside a string", R"(["\"[[[["])", true},
        {"leading byte-order mark", "\xEF\xBB\xBF{}", false},
        {"comment", "[1] // c", false},
        {"block comment", "/* c */ [1]", false},
        {"trailing comma", "[1,]", false},
        {"trailing comma in object", R"({"a":1,})", false},
        {"second value", "[1] [2]", false},
        {"lone opening brace", "{", false},
        {"empty text", "", false},
        {"invalid UTF-8 in a string", "[\"\xFF\"]", false},
        {"overlong UTF-8 in a string", "[\"\xC0\xAF\"]", false},
        {"valid UTF-8 in a string", "[\"\xC3\xA9\"]", true},
        {"lone surrogate escape", R"(["\ud800"])", false},
        {"single quotes", "['a']", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parseJson(c.text).has_value(), c.accepted) << c.name;
}

// Each number must end up in exactly one of three forms: signed integer, unsigned integer or
// double. No row expects the unsigned form, so digits above the signed range are read as a double
// even when 64 unsigned bits could hold them.
TEST(JsonParse, IntegersPreferTheSignedForm)
{
    struct Case {
        const char* text;
        bool isSigned;
        bool isUnsigned;
        bool isDouble;
    };
    // The rows sit on both sides of each limit: 2^63-1 is the last signed value and 2^63 the first
    // double, while -2^63 is still signed. 1.0 stays a double although its value is whole, so the
    // spelling counts as well as the size.
    const Case cases[] = {
        {"0", true, false, false},
        {"7", true, false, false},
        {"9223372036854775807", true, false, false},
        // Past the signed range: a double, as 2^64 is, never bits that a
        // reader of signed integers would take for a negative number.
        {"9223372036854775808", false, false, true},
        {"18446744073709551615", false, false, true},
        {"18446744073709551616", false, false, true},
        {"-9223372036854775808", true, false, false},
        {"1.0", false, false, true},
    };
    for (const auto& c : cases) {
        auto value = parseJson(std::string("[{\"n\":") + c.text + "}]");
        // Stops the test here on a refused text, since the next line dereferences the optional.
        ASSERT_TRUE(value) << c.text;
        const Json& n = (*value)[0]["n"];
        // The integer check also holds for unsigned values, so the signed form is an integer that
        // is not unsigned.
        EXPECT_EQ(n.is_number_integer() && !n.is_number_unsigned(), c.isSigned) << c.text;
        EXPECT_EQ(n.is_number_unsigned(), c.isUnsigned) << c.text;
        EXPECT_EQ(n.is_number_float(), c.isDouble) << c.text;
        // An integer must come back with the digits it was sent with. A double is written in
        // exponent form, 1.0 as 1E0, so its row has no input text to match.
        EXPECT_EQ(serializeJson(n), c.isDouble ? serializeJson(n) : std::string(c.text));
    }
}

// One digit stands before the point, then as few digits as identify the value, then a capital E
// with neither plus sign nor leading zeros. 123456.789 is 1.23456789 times 10^5, hence
// 1.23456789E5.
TEST(JsonSerialize, DoublesInTheShortestFormWithCapitalExponent)
{
    struct Case {
        double value;
        const char* text;
    };
    const Case cases[] = {
        {1.5, "1.5E0"},
        {1.0, "1E0"},
        {1e20, "1E20"},
        {100.0, "1E2"},
        {0.1, "1E-1"},
        {0.0, "0E0"},
        {-0.0, "-0E0"},
        {-2.5e-7, "-2.5E-7"},
        {123456.789, "1.23456789E5"},
        {std::numeric_limits<double>::max(), "1.7976931348623157E308"},
        {std::numeric_limits<double>::denorm_min(), "5E-324"},
        {std::numeric_limits<double>::infinity(), "1e99999"},
        {-std::numeric_limits<double>::infinity(), "-1e99999"},
        {std::nan(""), "null"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(serializeJson(Json(c.value)), c.text) << c.text;
}

TEST(JsonSerialize, CompactTextWithMinimalEscapes)
{
    Json object = Json::object();
    object["z"] = "q\"b\\s/\b\f\n\r\t\x01\x1f\x7f\xC3\xA9";
    object["a"] = Json::array({nullptr, true, false, -3, 2.5});
    object["e"] = Json::object();
    // A value built in code may be unsigned and is then written in full digits, although the same
    // digits read by parseJson would give a double.
    object["u"] = uint64_t(18446744073709551615ull);
    EXPECT_EQ(serializeJson(object),
              "{\"z\":\"q\\\"b\\\\s/\\b\\f\\n\\r\\t\\u0001\\u001f\x7f\xC3\xA9\","
              "\"a\":[null,true,false,-3,2.5E0],\"e\":{},\"u\":18446744073709551615}");
}

TEST(JsonSerialize, ParsedTextComesBackInItsMemberOrder)
{
    // The names are deliberately out of alphabetical order, b before a and params before method,
    // so a sorted object would fail. The text is already compact and holds no doubles, so it must
    // return byte for byte.
    const std::string text = R"({"id":"x","jsonrpc":"2.0","params":[{"b":1,"a":[]}],"method":"m"})";
    auto value = parseJson(text);
    ASSERT_TRUE(value);
    EXPECT_EQ(serializeJson(*value), text);
}

TEST(JsonParse, ARequestThatNamesAMemberTwiceBecomesNull)
{
    struct Case {
        const char* name;
        const char* text;
        const char* read;  // as serialised
    };
    // Forty different names, k0 to k39, and then k7 once more. The repeat comes late in a large
    // object, where names are looked up differently than in a small one.
    std::string many = "{";
    for (int i = 0; i < 40; ++i)
        many += "\"k" + std::to_string(i) + "\":0,";
    many += "\"k7\":1}";
    const std::string manyBatch = "[" + many + "]";
    // A repeat spoils only its own request: in the batch row the first element survives and the
    // second alone becomes null. The table borrows the characters of the two strings built above,
    // so these must outlive it.
    const Case cases[] = {
        {"method twice", R"({"method":"a","method":"b"})", "null"},
        {"id twice", R"({"id":1,"method":"a","id":2})", "null"},
        {"batch element", R"([{"method":"a"},{"method":"a","params":[],"params":[1]}])", R"([{"method":"a"},null])"},
        {"past the indexed size", many.c_str(), "null"},
        {"past the indexed size in a batch", manyBatch.c_str(), "[null]"},
        // Only request objects: a repeated name deeper down keeps its last value.
        {"in the parameters", R"({"method":"a","params":["token:s",{"x":1,"x":2}]})",
         R"({"method":"a","params":["token:s",{"x":2}]})"},
        {"in a nested array", R"([[{"a":1,"a":2}]])", R"([[{"a":2}]])"},
    };
    // Accepts whatever token comes first, so no parameters are dropped and both ways of reading
    // must give the same result.
    const TokenCheck anyToken = [](std::string_view) { return true; };
    for (const auto& c : cases) {
        auto plain = parseRequest(c.text);
        // A repeated name is no parse failure: the optional is filled and holds null, which
        // differs from the empty optional of a refused text.
        ASSERT_TRUE(plain) << c.name;
        EXPECT_EQ(serializeJson(*plain), c.read) << c.name;
        auto checked = parseRequest(c.text, anyToken);
        ASSERT_TRUE(checked) << c.name;
        EXPECT_EQ(serializeJson(*checked), c.read) << c.name << " (with a secret)";
        // Text that is no request keeps the last value.
        EXPECT_NE(serializeJson(parseJson(c.text).value()), "null") << c.name;
    }
}

TEST(JsonParse, ARepeatedNameKeepsItsFirstPlaceAndItsLastValue)
{
    EXPECT_EQ(serializeJson(parseJson(R"({"a":1,"b":2,"a":[3]})").value()), R"({"a":[3],"b":2})");
    // Past the size where names are found through an index.
    std::string text = "{";
    // Built alongside the input: k5 and k30 keep their places in the sequence but carry the later
    // values 105 and 130.
    std::string expected = "{";
    for (int i = 0; i < 40; ++i) {
        text += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
        expected += "\"k" + std::to_string(i) + "\":" + std::to_string(i == 5 ? 105 : i == 30 ? 130 : i) + ",";
    }
    // The object under "last" repeats k5 as well. Its value must stay 2 and the outer k5 must stay
    // 105, so names found in one object must not leak into the other.
    text += R"("k5":105,"k30":130,"last":{"k5":1,"k5":2}})";
    expected += R"("last":{"k5":2}})";
    EXPECT_EQ(serializeJson(parseJson(text).value()), expected);
}

// Parameters that cannot change a call's answer once the first one shows
// that the call fails (no token, or a wrong one) are read and dropped.
TEST(JsonParse, RequestsKeepNoParametersPastATokenThatFails)
{
    const TokenCheck accepted = [](std::string_view first) { return first == "token:ok"; };
    struct Case {
        const char* name;
        std::string text;
        const char* kept;  // nullptr: refused
    };
    // A failing first parameter is kept, emptied if it is an object, and what follows it goes. A
    // first parameter that is an array is kept as a list of calls: each object directly in it has
    // its own params judged, while one nested deeper is left alone. In the depth row the object
    // and its params array add two levels to the 32 inside, making 34.
    const Case cases[] = {
        {"wrong token", R"({"method":"m","params":["token:bad",{"a":1},2]})", R"({"method":"m","params":["token:bad"]})"},
        {"no token, an object first", R"({"method":"m","params":[{"a":1},2]})", R"({"method":"m","params":[{}]})"},
        {"no token, a number first", R"({"params":[5,[1]],"method":"m"})", R"({"params":[5],"method":"m"})"},
        {"the right token", R"({"method":"m","params":["token:ok",{"a":1}]})",
         R"({"method":"m","params":["token:ok",{"a":1}]})"},
        {"multicall entries keep what their own tokens allow",
         R"({"params":[[{"methodName":"x","params":[{"a":1},2]},{"methodName":"y","params":["token:ok",{"b":1}]},)"
         R"(3,[{"params":[{"c":1}]}]],4]})",
         R"({"params":[[{"methodName":"x","params":[{}]},{"methodName":"y","params":["token:ok",{"b":1}]},)"
         R"(3,[{"params":[{"c":1}]}]]]})"},
        {"every request of a batch", R"([{"params":[5,{"a":1}]},{"params":[[1,[2]],3]},7])",
         R"([{"params":[5]},{"params":[[1,[2]]]},7])"},
        {"params elsewhere than in a request", R"({"id":{"params":[{"a":1},2]},"method":"m"})",
         R"({"id":{"params":[{"a":1},2]},"method":"m"})"},
        {"params that are no array", R"({"params":{"a":[1]}})", R"({"params":{"a":[1]}})"},
        {"what is dropped still counts for the depth",
         R"({"params":[{"a":1},)" + std::string(32, '[') + std::string(32, ']') + "]}", nullptr},
        {"and must still be JSON", R"({"params":["token:bad",{"a":1,}]})", nullptr},
    };
    for (const auto& c : cases) {
        const std::optional<Json> value = parseRequest(c.text, accepted);
        if (!c.kept) {
            EXPECT_FALSE(value) << c.name;
            continue;
        }
        ASSERT_TRUE(value) << c.name;
        EXPECT_EQ(serializeJson(*value), c.kept) << c.name;
        // The same text without a check must come back whole, which shows that the token check
        // alone did the dropping. Refused rows never get here.
        EXPECT_EQ(serializeJson(parseJson(c.text).value()), c.text) << c.name << ": without a check all stays";
    }
}

}  // namespace
}  // namespace tulvo::rpc
