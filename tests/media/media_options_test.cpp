// The two JSON options a front end gives media downloads: request contexts
// and the input plan. Each table row is one text and whether it is taken;
// a refusal is always the one failure of kind 1 that names no rule.
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "media/failure.h"
#include "media/input_plan.h"
#include "media/json_input.h"
#include "media/request_context.h"

namespace tulvo::media {
namespace {

// The exact what() text expected for a refusal, whichever rule the input broke.
constexpr const char* kContextsRefused = "Invalid media-request-contexts";
constexpr const char* kPlanRefused = "Invalid media input plan";

// One table row: name labels a failing check, text is the option's raw value, and accepted tells
// whether the parser must return or throw.
struct Case {
    const char* name;
    std::string text;
    bool accepted;
};

// Runs parse on each row. Returning counts as accepted and throwing a Failure as refused, in which
// case the text and the kind must match too. An exception of another type is not caught here, so
// it fails the test. The checks are EXPECT, so one wrong row does not hide the ones after it.
template <typename Parse>
void expectCases(const std::vector<Case>& cases, Parse parse, const char* refusal)
{
    for (const Case& c : cases) {
        // Adds the row's name to failures reported inside this loop pass, since the checks below
        // do not print it.
        SCOPED_TRACE(c.name);
        try {
            parse(c.text);
            EXPECT_TRUE(c.accepted) << "accepted";
        } catch (const Failure& failure) {
            EXPECT_FALSE(c.accepted) << failure.what();
            EXPECT_STREQ(failure.what(), refusal);
            EXPECT_EQ(failure.kind, FailureKind::UnsupportedSource);
        }
    }
}

// Builds one context object as JSON text. Nothing is escaped: url and headers are pasted in as
// they are, so a row that wants a line break in the URL passes a backslash and an n, which the
// JSON parser turns into the real character. headers is a comma-separated run of header() results,
// or empty for an empty array.
std::string context(const std::string& url, const std::string& headers)
{
    return R"({"url":")" + url + R"(","headers":[)" + headers + "]}";
}

// One header object, also unescaped. Callers put the commas between several of them.
std::string header(const std::string& name, const std::string& value)
{
    return R"({"name":")" + name + R"(","value":")" + value + R"("})";
}

// Valid JSON of exactly `size` bytes: the array padded with blanks.
std::string paddedTo(const std::string& json, size_t size)
{
    // size must not be below json.size(): the subtraction is unsigned and would wrap to a huge
    // count.
    return json + std::string(size - json.size(), ' ');
}

// For example, nested(3) gives [[[]]], whose innermost array is empty.
std::string nested(int depth)
{
    return std::string(depth, '[') + std::string(depth, ']');
}

TEST(RequestContexts, TableOfTexts)
{
    const std::string u = "https://cdn.example/a";
    std::vector<Case> cases = {
        {"empty text", "", true},
        {"empty array", "[]", true},
        {"only blanks", "   ", false},
        {"exactly 262144 bytes", paddedTo("[]", 262144), true},
        {"262145 bytes", paddedTo("[]", 262145), false},
        {"comment", "[] // x", false},
        {"trailing comma", "[" + context(u, "") + ",]", false},
        {"invalid UTF-8", "[\"\xff\"]", false},
        {"not an array", "{}", false},
        {"33 deep", nested(33), false},
        {"empty headers", "[" + context(u, "") + "]", true},
        {"eight contexts", "[" + [&] {
             // Each context gets its own host, h0 to h7, so the number of contexts is what this
             // row tests and not the rule on repeated origins. The comma goes before every item
             // but the first.
             std::string t;
             for (int i = 0; i < 8; ++i)
                 t += (i ? "," : "") + context("https://h" + std::to_string(i) + ".example/", "");
             return t;
         }() + "]", true},
        {"nine contexts", "[" + [&] {
             // The same list with one more host, h8, which is past the limit of eight.
             std::string t;
             for (int i = 0; i < 9; ++i)
                 t += (i ? "," : "") + context("https://h" + std::to_string(i) + ".example/", "");
             return t;
         }() + "]", false},
        {"same origin other path", "[" + context(u, "") + "," + context("https://cdn.example/b?q", "") + "]", false},
        {"same origin host case", "[" + context(u, "") + "," + context("https://CDN.example/", "") + "]", false},
        {"same origin default port", "[" + context(u, "") + "," + context("https://cdn.example:443/", "") + "]", false},
        {"other port", "[" + context(u, "") + "," + context("https://cdn.example:8443/", "") + "]", true},
        {"other scheme", "[" + context(u, "") + "," + context("http://cdn.example/", "") + "]", true},
        {"user in URL", "[" + context("https://user@cdn.example/", "") + "]", false},
        {"password in URL", "[" + context("https://user:pw@cdn.example/", "") + "]", false},
        {"ftp URL", "[" + context("ftp://cdn.example/", "") + "]", false},
        {"relative URL", "[" + context("/a/b", "") + "]", false},
        {"line break in URL", "[" + context("https://cdn.example/a\\nb", "") + "]", false},
        {"extra context member", R"([{"url":"https://a.example/","headers":[],"comment":""}])", false},
        {"missing headers", R"([{"url":"https://a.example/"}])", false},
        {"repeated member", R"([{"url":"https://a.example/","url":"https://b.example/","headers":[]}])", false},
        {"extra header member", "[" + context(u, R"({"name":"a","value":"b","c":""})") + "]", false},
        {"Referer twice", "[" + context(u, header("Referer", "x") + "," + header("referer", "y")) + "]", false},
        {"accepted names", "[" + context(u, header("Cookie", "a=b") + "," + header("User-Agent", "x") + "," +
                                                header("Referer", "r") + "," + header("x-a_b.c~d|e`f", "")) + "]", true},
        {"Proxy-Authorization", "[" + context(u, header("Proxy-Authorization", "x")) + "]", false},
        {"If-None-Match", "[" + context(u, header("If-None-Match", "x")) + "]", false},
        {"Host", "[" + context(u, header("Host", "x")) + "]", false},
        {"TE", "[" + context(u, header("TE", "x")) + "]", false},
        {"Upgrade", "[" + context(u, header("Upgrade", "x")) + "]", false},
        {"Range", "[" + context(u, header("Range", "x")) + "]", false},
        {"empty name", "[" + context(u, header("", "x")) + "]", false},
        {"space in name", "[" + context(u, header("a b", "x")) + "]", false},
        {"colon in name", "[" + context(u, header("a:b", "x")) + "]", false},
        {"TAB and UTF-8 value", "[" + context(u, header("x", "a\\tb \xc3\xa9")) + "]", true},
        {"CR value", "[" + context(u, header("x", "a\\rb")) + "]", false},
        {"LF value", "[" + context(u, header("x", "a\\nb")) + "]", false},
        {"NUL value", "[" + context(u, header("x", "a\\u0000b")) + "]", false},
        {"DEL value", "[" + context(u, header("x", "a\x7f" "b")) + "]", false},
        {"32 headers", "[" + context(u, [&] {
             // The names h0 to h31 differ, as a repeated name would be refused for another reason.
             // Their total size stays far below the limit on header bytes.
             std::string t;
             for (int i = 0; i < 32; ++i)
                 t += (i ? "," : "") + header("h" + std::to_string(i), "v");
             return t;
         }()) + "]", true},
        {"33 headers", "[" + context(u, [&] {
             // One header more, h32, with the names still distinct, so the count alone causes the
             // refusal.
             std::string t;
             for (int i = 0; i < 33; ++i)
                 t += (i ? "," : "") + header("h" + std::to_string(i), "v");
             return t;
         }()) + "]", false},
        // Two 1-byte names with values of 8192 and 8191 bytes: 16,385 bytes.
        {"16385 bytes of headers", "[" + context(u, header("a", std::string(8192, 'v')) + "," +
                                                        header("b", std::string(8191, 'v'))) + "]", false},
        {"16384 bytes of headers", "[" + context(u, header("a", std::string(8192, 'v')) + "," +
                                                        header("b", std::string(8190, 'v'))) + "]", true},
        {"value over 8192", "[" + context(u, header("a", std::string(8193, 'v'))) + "]", false},
        {"name of 129 bytes", "[" + context(u, header(std::string(129, 'n'), "v")) + "]", false},
    };
    expectCases(cases, parseRequestContexts, kContextsRefused);
}

// The nesting limit is checked while parsing, whatever the option's shape.
TEST(MediaJson, NestingLimit)
{
    // An object counts as a level just like an array: 31 arrays around {"a":1} make 32 levels and
    // pass, 32 arrays make 33 and fail. The last text opens 100000 arrays and closes none; it must
    // end in a Failure rather than exhaust the stack through recursion.
    const struct {
        std::string text;
        bool accepted;
    } cases[] = {
        {nested(32), true},
        {nested(33), false},
        {std::string(31, '[') + "{\"a\":1}" + std::string(31, ']'), true},
        {std::string(32, '[') + "{\"a\":1}" + std::string(32, ']'), false},
        {std::string(100000, '['), false},
    };
    for (const auto& c : cases) {
        bool accepted = true;
        try {
            // Calls the parser directly, without the shape checks of contexts or plans, so the
            // depth is what separates the accepted rows from the refused ones.
            parseStrictJson(c.text, kPlanRefusal);
        } catch (const Failure&) {
            accepted = false;
        }
        // Prints the size instead of the text, which can be 100000 brackets long.
        EXPECT_EQ(accepted, c.accepted) << c.text.size();
    }
}

TEST(RequestContexts, KeepOrderAndLowerCaseNames)
{
    // The input puts b.example before a.example and X-Token before Accept, so the checks can tell
    // the given order from a sorted one. The empty Accept value is valid.
    const auto contexts = parseRequestContexts(
        "[" + context("https://b.example/x", header("X-Token", "t") + "," + header("Accept", "")) + "," +
        context("http://a.example/", "") + "]");
    // ASSERT rather than EXPECT, because the lines below index into the list.
    ASSERT_EQ(contexts.size(), 2u);
    EXPECT_EQ(contexts[0].url, "https://b.example/x");
    ASSERT_EQ(contexts[0].headers.size(), 2u);
    // Contexts keep the order given, but headers come out by lower-cased name: accept is first
    // although X-Token was written first.
    EXPECT_EQ(contexts[0].headers.begin()->first, "accept");
    EXPECT_EQ(contexts[0].headers.at("x-token"), "t");
    EXPECT_EQ(contexts[1].url, "http://a.example/");
}

TEST(RequestContexts, HttpUrlTest)
{
    const struct {
        std::string url;
        bool http;
    } cases[] = {
        {"http://a.example/", true},         {"HTTPS://a.example:8443/p?q", true},
        {"https://u@a.example/", false},     {"ftp://a.example/", false},
        {"a.example/x", false},              {"https://a.example/\r", false},
        {std::string("https://a\0b/", 12), false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(isHttpUrl(c.url), c.http) << c.url;
}

// Joins the three lists into a plan. All three members are always written, so an empty argument
// gives an empty array and not a missing member, which the parser refuses.
std::string plan(const std::string& manifests, const std::string& tracks, const std::string& keys)
{
    return R"({"manifests":[)" + manifests + R"(],"tracks":[)" + tracks + R"(],"keys":[)" + keys + "]}";
}

// The default content is not empty, as empty content is refused and would spoil rows that test
// something else.
std::string manifest(const std::string& url, const std::string& content = "#EXTM3U")
{
    return R"({"url":")" + url + R"(","content":")" + content + R"("})";
}

// urls is a list of already quoted JSON strings, so a row can pass a bare 1 to test a non-string.
// extra is pasted after the urls array and has to bring its own leading comma, as in
// ,"offsetMs":0.
std::string track(const std::string& id, const std::string& type = "video", const std::string& extra = "",
                  const std::string& urls = R"("https://a.example/1.ts")")
{
    return R"({"id":")" + id + R"(","type":")" + type + R"(","urls":[)" + urls + "]" + extra + "}";
}

// The arguments come as key, iv, url, unlike the order in the JSON. All three members are always
// written: an empty iv or url is accepted, but leaving iv out is not.
std::string key(const std::string& hex, const std::string& iv = "", const std::string& url = "")
{
    return R"({"url":")" + url + R"(","key":")" + hex + R"(","iv":")" + iv + R"("})";
}

TEST(InputPlan, TableOfTexts)
{
    // 32 hex digits, the 16 bytes a key must have. The rows with 30 and 34 digits are cut from it
    // or add to it.
    const std::string k = "00112233445566778899aabbccddeeff";
    // Joins count items with commas. item receives the index so that it can make distinct ids or
    // URLs, which the rows on count limits need for manifests and tracks. Keys may repeat, so
    // those rows ignore the index.
    auto many = [](const std::function<std::string(int)>& item, int count) {
        std::string t;
        for (int i = 0; i < count; ++i)
            t += (i ? "," : "") + item(i);
        return t;
    };
    // Manifest URLs are compared as text, so a different host case makes two, unlike the origins
    // of request contexts. An offset must be a plain integer from 0 to 31536000000, which is 365 *
    // 86400000 ms; 1.0 and 1e3 are refused though whole. The huge offset is 2^64, which would wrap
    // to a valid 0 in 64 bits. The separators row is 32 characters long, 11 pairs and 10 colons,
    // so checking the length alone would let it pass. In the 33 deep row the root object and the
    // keys array add two levels to nested(31).
    std::vector<Case> cases = {
        {"empty text", "", true},
        {"empty object", "{}", false},
        {"three empty arrays", plan("", "", ""), true},
        {"exactly 4194304 bytes", paddedTo(plan("", "", ""), 4194304), true},
        {"4194305 bytes", paddedTo(plan("", "", ""), 4194305), false},
        {"33 deep", R"({"manifests":[],"tracks":[],"keys":[)" + nested(31) + "]}", false},
        {"comment", plan("", "", "") + " /* x */", false},
        {"trailing comma", R"({"manifests":[],"tracks":[],"keys":[],})", false},
        {"extra root member", R"({"manifests":[],"tracks":[],"keys":[],"x":[]})", false},
        {"repeated root member", R"({"manifests":[],"tracks":[],"tracks":[]})", false},
        {"extra manifest member", plan(R"({"url":"https://a.example/m","content":"x","x":""})", "", ""), false},
        {"manifest without content", plan(R"({"url":"https://a.example/m"})", "", ""), false},
        {"empty content", plan(manifest("https://a.example/m", ""), "", ""), false},
        {"same manifest URL", plan(manifest("https://a.example/m") + "," + manifest("https://a.example/m"), "", ""),
         false},
        {"host case makes two", plan(manifest("https://a.example/m") + "," + manifest("https://A.example/m"), "", ""),
         true},
        {"32 manifests", plan(many([](int i) { return manifest("https://a.example/" + std::to_string(i)); }, 32), "", ""),
         true},
        {"33 manifests", plan(many([](int i) { return manifest("https://a.example/" + std::to_string(i)); }, 33), "", ""),
         false},
        {"32 tracks", plan("", many([](int i) { return track("t" + std::to_string(i)); }, 32), ""), true},
        {"33 tracks", plan("", many([](int i) { return track("t" + std::to_string(i)); }, 33), ""), false},
        {"64 keys", plan("", "", many([&](int) { return key(k); }, 64)), true},
        {"65 keys", plan("", "", many([&](int) { return key(k); }, 65)), false},
        {"extra track member", plan("", track("t", "video", R"(,"x":1)"), ""), false},
        {"empty urls", plan("", track("t", "video", "", ""), ""), false},
        {"empty id", plan("", track(""), ""), false},
        {"repeated id", plan("", track("t") + "," + track("t"), ""), false},
        {"type Video", plan("", track("t", "Video"), ""), false},
        {"type muxed", plan("", track("t", "muxed"), ""), true},
        {"non-string URL", plan("", track("t", "video", "", "1"), ""), false},
        {"ftp track URL", plan("", track("t", "video", "", R"("ftp://a.example/1")"), ""), false},
        {"offset 0", plan("", track("t", "video", R"(,"offsetMs":0)"), ""), true},
        {"offset 365 days", plan("", track("t", "video", R"(,"offsetMs":31536000000)"), ""), true},
        {"offset -1", plan("", track("t", "video", R"(,"offsetMs":-1)"), ""), false},
        {"offset over 365 days", plan("", track("t", "video", R"(,"offsetMs":31536000001)"), ""), false},
        {"offset 1.5", plan("", track("t", "video", R"(,"offsetMs":1.5)"), ""), false},
        {"offset 1e3", plan("", track("t", "video", R"(,"offsetMs":1e3)"), ""), false},
        {"offset 1.0", plan("", track("t", "video", R"(,"offsetMs":1.0)"), ""), false},
        {"quoted offset", plan("", track("t", "video", R"(,"offsetMs":"5")"), ""), false},
        {"huge offset", plan("", track("t", "video", R"(,"offsetMs":18446744073709551616)"), ""), false},
        {"upper-case key", plan("", "", key("00112233445566778899AABBCCDDEEFF")), true},
        {"30 digits", plan("", "", key(k.substr(0, 30))), false},
        {"34 digits", plan("", "", key(k + "00")), false},
        {"non-hex digit", plan("", "", key("g0112233445566778899aabbccddeeff")), false},
        {"separators", plan("", "", key("00:11:22:33:44:55:66:77:88:99:aa")), false},
        {"empty iv and url", plan("", "", key(k, "", "")), true},
        {"iv and url", plan("", "", key(k, k, "https://a.example/key")), true},
        {"bad iv", plan("", "", key(k, "zz")), false},
        {"key URL ftp", plan("", "", key(k, "", "ftp://a.example/key")), false},
        {"key without iv", plan("", "", R"({"url":"","key":")" + k + R"("})"), false},
        {"NUL in manifest", plan(manifest("https://a.example/m", "a\\u0000b"), "", ""), false},
    };
    // The size and depth limits here belong to the plan; its size limit is 16 times that of the
    // request contexts, 4194304 against 262144 bytes.
    expectCases(cases, parseInputPlan, kPlanRefused);
}

TEST(InputPlan, KeepsWhatWasGiven)
{
    // Track b comes before a to show that the order is kept, and just b has an offset, so a shows
    // the default.
    const InputPlan result = parseInputPlan(
        plan(manifest("https://a.example/m.m3u8", "#EXTM3U\\n"),
             track("b", "audio", R"(,"offsetMs":1500)", R"("https://a.example/1.aac","https://a.example/2.aac")") +
                 "," + track("a"),
             key("00112233445566778899AABBCCDDEEFF", "", "https://a.example/k")));
    // The content arrives with its JSON escapes decoded: the backslash and n in the input are a
    // real line break here.
    EXPECT_EQ(result.manifests.at("https://a.example/m.m3u8"), "#EXTM3U\n");
    ASSERT_EQ(result.tracks.size(), 2u);
    EXPECT_EQ(result.tracks[0].id, "b");
    EXPECT_EQ(result.tracks[0].offsetMs, 1500);
    EXPECT_EQ(result.tracks[0].urls.size(), 2u);
    // A track without offsetMs starts at 0.
    EXPECT_EQ(result.tracks[1].offsetMs, 0);
    ASSERT_EQ(result.keys.size(), 1u);
    // Each pair of digits makes one byte, in the order written, and upper-case digits count as
    // well: the first pair 00 is byte 0 and the last pair FF is byte 15.
    const auto bytes = decodeHex16(result.keys[0].key);
    EXPECT_EQ(bytes[0], 0x00);
    EXPECT_EQ(bytes[1], 0x11);
    EXPECT_EQ(bytes[15], 0xff);
    // An empty option is a valid plan with nothing in it, not a refusal.
    EXPECT_TRUE(parseInputPlan("").empty());
}

}  // namespace
}  // namespace tulvo::media
