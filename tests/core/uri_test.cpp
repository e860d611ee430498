#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "core/uri.h"

namespace tulvo {
namespace {

TEST(Uri, ParseSplitsIntoEncodedParts)
{
    struct Case {
        std::string_view in;
        UriParts out;
    } const cases[] = {
        {"HTTP://u:p@example.com/a%20b?x=1&y=2#frag",
         {"http", "u", "p", "example.com", "80", "/a%20b", "x=1&y=2"}},
        {"https://example.com", {"https", "", "", "example.com", "443", "/", ""}},
        {"http://example.com:8080/x", {"http", "", "", "example.com", "8080", "/x", ""}},
        {"http://[::1]:6800/jsonrpc", {"http", "", "", "[::1]", "6800", "/jsonrpc", ""}},
        {"sftp://me@127.0.0.1/home/f", {"sftp", "me", "", "127.0.0.1", "22", "/home/f", ""}},
        {"foo://host/x", {"foo", "", "", "host", "", "/x", ""}},
        {"http://h/a b", {"http", "", "", "h", "80", "/a%20b", ""}},
    };
    for (const auto& c : cases) {
        const auto parts = parseUri(c.in);
        ASSERT_TRUE(parts) << c.in;
        EXPECT_EQ(parts->scheme, c.out.scheme) << c.in;
        EXPECT_EQ(parts->user, c.out.user) << c.in;
        EXPECT_EQ(parts->password, c.out.password) << c.in;
        EXPECT_EQ(parts->host, c.out.host) << c.in;
        EXPECT_EQ(parts->port, c.out.port) << c.in;
        EXPECT_EQ(parts->path, c.out.path) << c.in;
        EXPECT_EQ(parts->query, c.out.query) << c.in;
    }
}

TEST(Uri, ParseRefusesWhatIsNotAUri)
{
    const std::string_view cases[] = {"", "not a uri", "/local/path", "http://", "http://h:99999/",
                                      std::string_view("http://h/\0x", 11)};
    for (const auto in : cases)
        EXPECT_FALSE(parseUri(in)) << in;
}

TEST(Uri, SameOriginComparesSchemeHostAndPort)
{
    struct Case {
        std::string_view a, b;
        bool same;
    } const cases[] = {
        {"http://Example.COM/a", "http://example.com:80/b?q", true},
        {"https://h/a", "https://h:443/", true},
        {"http://h/a", "https://h/a", false},
        {"http://h:8080/", "http://h/", false},
        {"http://h/", "http://g/", false},
        {"http://h/", "not a uri", false},
        {"not a uri", "not a uri", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(sameOrigin(c.a, c.b), c.same) << c.a << " vs " << c.b;
}

TEST(Uri, RedactRemovesCredentialsAndQuery)
{
    struct Case {
        std::string_view in, out;
    } const cases[] = {
        {"http://user:secret@example.com/dir/f.iso?token=abc#part", "http://example.com/dir/f.iso#part"},
        {"sftp://me:pw@127.0.0.1:2222/home/f", "sftp://127.0.0.1:2222/home/f"},
        {"https://example.com/f", "https://example.com/f"},
        {"not a uri", "not a uri"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(redactUri(c.in), c.out) << c.in;
}

TEST(Uri, FileNamePrefersAUsableFilenameParameter)
{
    struct Case {
        std::string_view name, in, out;
    } const cases[] = {
        {"last segment decoded", "http://h/dir/My%20File.zip", "My File.zip"},
        {"filename parameter, plus is a space", "http://h/get?id=1&filename=My+Report%21.pdf",
         "My Report!.pdf"},
        {"encoded parameter name", "http://h/get?file%6Eame=a.txt", "a.txt"},
        {"name is case-sensitive", "http://h/x.bin?FileName=a.txt", "x.bin"},
        {"empty-after-sanitising falls to the next", "http://h/x.bin?filename=..&filename=b.txt",
         "b.txt"},
        {"then to the path", "http://h/x.bin?filename=%20.", "x.bin"},
        {"parameter sanitised", "http://h/x?filename=..%2F..%2Fetc%2Fpasswd", ".._.._etc_passwd"},
        {"segment sanitised", "http://h/a%2Fb%3Ac", "a_b_c"},
        {"non-UTF-8 segment stays encoded", "http://h/%E9t%E9.txt", "%E9t%E9.txt"},
        {"path ending in slash", "http://h/dir/", ""},
        {"root", "http://h", ""},
        {"not a uri", "not a uri", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(fileNameFromUri(c.in), c.out) << c.name;
}

TEST(Uri, ThunderLinksDecodeToTheWrappedUrl)
{
    struct Case {
        std::string_view name, in;
        std::optional<std::string> out;
    } const cases[] = {
        {"plain", "thunder://QUFodHRwOi8vZXhhbXBsZS5jb20vZmlsZS56aXBaWg==",
         std::string("http://example.com/file.zip")},
        {"upper case, blanks, trailing slashes",
         " \tTHUNDER://QUFodHRwOi8vZXhhbXBsZS5jb20vZmlsZS56aXBaWg==//\n",
         std::string("http://example.com/file.zip")},
        {"percent-encoded payload", "thunder://QUFodHRwOi8vZXhhbXBsZS5jb20vZmlsZS56aXBaWg%3D%3D",
         std::string("http://example.com/file.zip")},
        {"inner blanks trimmed", "thunder://QUEgaHR0cDovL2gveCBaWg==", std::string("http://h/x")},
        {"space and UTF-8 encoded", "thunder://QUFodHRwOi8vaC9hIGLDqS56aXBaWg==",
         std::string("http://h/a%20b%C3%A9.zip")},
        {"query kept", "thunder://QUFodHRwOi8vaC94P2E9MSZiPTJaWg==", std::string("http://h/x?a=1&b=2")},
        {"markers only", "thunder://QUFaWg==", std::nullopt},
        {"blank between markers", "thunder://QUEgIFpa", std::nullopt},
        {"no markers", "thunder://aHR0cDovL2V4YW1wbGUuY29tL3g=", std::nullopt},
        {"not base64", "thunder://QUFo*dHRw", std::nullopt},
        {"empty payload", "thunder://", std::nullopt},
        {"other scheme", "http://QUFodHRwOi8vZXhhbXBsZS5jb20vZmlsZS56aXBaWg==", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(decodeThunderLink(c.in), c.out) << c.name;
    EXPECT_TRUE(isThunderLink("  Thunder://x"));
    EXPECT_FALSE(isThunderLink("thunder:/x"));
}

}  // namespace
}  // namespace tulvo
