// JSON texts in and out: what clients see must not depend on the library
// that builds the values.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "rpc/json.h"

namespace tulvo::rpc {
namespace {

std::string nested(int depth)
{
    return std::string(depth, '[') + std::string(depth, ']');
}

TEST(JsonParse, AcceptsAndRefusesByTheStrictRules)
{
    struct Case {
        const char* name;
        std::string text;
        bool accepted;
    };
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

TEST(JsonParse, IntegersPreferTheSignedForm)
{
    struct Case {
        const char* text;
        bool isSigned;
        bool isUnsigned;
        bool isDouble;
    };
    const Case cases[] = {
        {"0", true, false, false},
        {"7", true, false, false},
        {"9223372036854775807", true, false, false},
        {"9223372036854775808", false, true, false},
        {"18446744073709551615", false, true, false},
        {"18446744073709551616", false, false, true},
        {"-9223372036854775808", true, false, false},
        {"1.0", false, false, true},
    };
    for (const auto& c : cases) {
        auto value = parseJson(std::string("[{\"n\":") + c.text + "}]");
        ASSERT_TRUE(value) << c.text;
        const Json& n = (*value)[0]["n"];
        EXPECT_EQ(n.is_number_integer() && !n.is_number_unsigned(), c.isSigned) << c.text;
        EXPECT_EQ(n.is_number_unsigned(), c.isUnsigned) << c.text;
        EXPECT_EQ(n.is_number_float(), c.isDouble) << c.text;
        EXPECT_EQ(serializeJson(n), c.isDouble ? serializeJson(n) : std::string(c.text));
    }
}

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
    object["u"] = uint64_t(18446744073709551615ull);
    EXPECT_EQ(serializeJson(object),
              "{\"z\":\"q\\\"b\\\\s/\\b\\f\\n\\r\\t\\u0001\\u001f\x7f\xC3\xA9\","
              "\"a\":[null,true,false,-3,2.5E0],\"e\":{},\"u\":18446744073709551615}");
}

TEST(JsonSerialize, ParsedTextComesBackInItsMemberOrder)
{
    const std::string text = R"({"id":"x","jsonrpc":"2.0","params":[{"b":1,"a":[]}],"method":"m"})";
    auto value = parseJson(text);
    ASSERT_TRUE(value);
    EXPECT_EQ(serializeJson(*value), text);
}

}  // namespace
}  // namespace tulvo::rpc
