// ED2K links and endpoint texts: what each form yields, and the message of
// every refusal.
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "core/text.h"
#include "ed2k/ed2k_link.h"

namespace tulvo::ed2k {
namespace {

// Feeds link texts to parseEd2kLink and endpoint texts to parseEndpoint, and compares the
// resulting fields or the exact error message. fileLink builds a well-formed file link around a
// variable tail, so a case shows only the part it is about, and errorOf turns a refusal into a
// comparable string. One test goes the other way: it writes a link with formatEd2kLink and parses
// the result, which also shows what does not survive the trip.
const std::string hashHex = "0123456789abcdef0123456789abcdef";
// Must stay below hashHex: namespace-scope objects in one source file are initialised from top to
// bottom.
const std::string hashBytes = fromHex(hashHex).value();
const std::string aichText = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

// The tail follows the bar after the hash. The default closes the link at once; other tails insert
// optional fields and have to bring their own closing slash.
std::string fileLink(std::string_view tail = "/") { return "ed2k://|file|a.iso|1000|" + hashHex + "|" + std::string(tail); }

// An empty result means the link was accepted. Only ProtocolError is caught, so an exception of
// another type still fails the calling test.
std::string errorOf(std::string_view link)
{
    try {
        parseEd2kLink(link);
    } catch (const ProtocolError& error) {
        return error.what();
    }
    return "";
}

TEST(Ed2kLinks, RefusalsNameTheFirstFault)
{
    // Empty pieces do not count as fields and the scheme does, so the "five fields" link lacks a
    // sixth, and an empty serverlist URL leaves too few. The numeric cases sit just outside the
    // limits: 274877906944 is one more than the largest size accepted below. A base32 character
    // carries 5 bits, so an AICH hash of 32 characters gives 160 bits or 20 bytes; 31 give only 19
    // whole bytes and 34 give 21.
    struct Case {
        std::string name, link, error;
    } const cases[] = {
        {"upper-case scheme", "ED2K://|file|a.iso|1000|" + hashHex + "|/", "Malformed ED2K link."},
        {"scheme only", "ed2k://", "Malformed ED2K link."},
        {"unknown type", "ed2k://|files|a|/", "Unsupported ED2K link type: files"},
        {"type in upper case", "ed2k://|FILE|a|1|" + hashHex + "|/", "Unsupported ED2K link type: FILE"},
        {"five fields", "ed2k://|file|a.iso|1000|" + hashHex + "|", "Malformed ED2K file link."},
        {"size 0", "ed2k://|file|a|0|" + hashHex + "|/", "Bad ED2K file size: 0"},
        {"size 2^38", "ed2k://|file|a|274877906944|" + hashHex + "|/", "Bad ED2K file size: 274877906944"},
        {"signed size", "ed2k://|file|a|-0|" + hashHex + "|/", "Bad ED2K file size: -0"},
        {"31-digit hash", "ed2k://|file|a|1|" + hashHex.substr(1) + "|/", "Bad ED2K hash."},
        {"33-digit hash", "ed2k://|file|a|1|" + hashHex + "0|/", "Bad ED2K hash."},
        {"p= empty", fileLink("p=|/"), "Bad ED2K part hash list."},
        {"p= with only colons", fileLink("p=::|/"), "Bad ED2K part hash list."},
        {"p= bad hash", fileLink("p=" + hashHex + ":xyz|/"), "Bad ED2K hash."},
        {"source without port", fileLink("sources,1.2.3.4|/"), "Bad ED2K endpoint: 1.2.3.4"},
        {"source of five pieces", fileLink("sources,h:1:0:" + hashHex + ":x|/"),
         "Bad ED2K endpoint: h:1:0:" + hashHex + ":x"},
        {"port 0", fileLink("sources,1.2.3.4:0|/"), "Bad ED2K port: 0"},
        {"port 65536", fileLink("sources,1.2.3.4:65536|/"), "Bad ED2K port: 65536"},
        {"crypt options 65536", fileLink("sources,1.2.3.4:1:65536|/"), "Bad ED2K crypt options: 65536"},
        {"user hash", fileLink("sources,1.2.3.4:1:0:abc|/"), "Bad ED2K hash."},
        {"h= of 31 characters", fileLink("h=" + aichText.substr(1) + "|/"), "Bad ED2K AICH hash."},
        {"h= with padding", fileLink("h=" + aichText + "=|/"), "Bad ED2K AICH hash."},
        {"h= of 34 characters", fileLink("h=" + aichText + "AB|/"), "Bad ED2K AICH hash."},
        {"server without slash", "ed2k://|server|1.2.3.4|4661|", "Malformed ED2K server link."},
        {"server port 0", "ed2k://|server|1.2.3.4|0|/", "Bad ED2K port: 0"},
        {"search of five fields", "ed2k://|search|a|b|/", "Malformed ED2K search link."},
        {"serverlist with empty URL", "ed2k://|serverlist||/", "Malformed ED2K serverlist link."},
        {"nodeslist without slash", "ed2k://|nodeslist|http://x/n.dat|", "Malformed ED2K nodeslist link."},
    };
    for (const auto& c : cases)
        EXPECT_EQ(errorOf(c.link), c.error) << c.name;
}

TEST(Ed2kLinks, FileLinkFields)
{
    // The link starts with a plain bar, so %7C inside the name is data and does not split the
    // field. The h= value is in lower case and must decode like the upper-case aichText.
    const Ed2kLink link = parseEd2kLink("ed2k://|file|dir%2Fa%5Cb%7Cc%1B%0A.iso|274877906943|" + hashHex +
                                        "|p=" + hashHex + "::" + hashHex + "|h=abcdefghijklmnopqrstuvwxyz234567|"
                                        "sources,1.2.3.4:4662,,h%2Ex::7:9:" + hashHex + "|p=" + hashHex + "|/");
    EXPECT_EQ(link.type, Ed2kLink::Type::File);
    EXPECT_EQ(link.name, "dir_a_b|c\x1B\n.iso") << "slashes replaced, control bytes kept";
    EXPECT_EQ(link.size, 274877906943u);
    EXPECT_EQ(link.fileHash, hashBytes);
    // Two hashes come from the first p=, where the doubled colon adds no empty entry, and one from
    // the second.
    EXPECT_EQ(link.partHashes, std::vector<std::string>(3, hashBytes)) << "several p= add up";
    EXPECT_EQ(toHex(link.aichHash), toHex(parseAichHash(aichText)));
    // The empty item between the two commas is skipped and not refused.
    ASSERT_EQ(link.sources.size(), 2u);
    EXPECT_EQ(link.sources[0], (Endpoint{"1.2.3.4", 4662, 0, ""}));
    // The pieces are host, port, crypt options and user hash. The doubled colon before 7 does not
    // shift them, and the host is unescaped after splitting.
    EXPECT_EQ(link.sources[1], (Endpoint{"h.x", 7, 9, hashBytes}));
    // 33 characters are 165 bits, which still make 20 whole bytes, so this length passes where 34
    // does not.
    EXPECT_EQ(toHex(parseAichHash("ABCDEFGHIJKLMNOPQRSTUVWXYZ234567A")), toHex(parseAichHash(aichText)))
        << "33 characters: the last 5 bits are dropped";
}

TEST(Ed2kLinks, SeparatorFormsAndIgnoredFields)
{
    // The reference the variants must match in name, hash and sources.
    const Ed2kLink plain = parseEd2kLink(fileLink("sources,1.2.3.4:5|/"));
    // In order: escaped bars in mixed case, repeated bars, no closing slash, and a doubled colon
    // together with an unknown field.
    const std::string variants[] = {
        "ed2k://%7Cfile%7Ca.iso%7c1000%7C" + hashHex + "%7Csources,1.2.3.4:5%7C/",
        "ed2k://||file||a.iso|1000|||" + hashHex + "||sources,1.2.3.4:5|/||",
        "ed2k://|file|a.iso|1000|" + hashHex + "|sources,1.2.3.4:5",
        "ed2k://|file|a.iso|1000|" + hashHex + "|sources,1.2.3.4::5|whatever|/",
    };
    for (const auto& text : variants) {
        // Asserted first so that a refusal is reported with its message; the parse below would
        // otherwise throw out of the test.
        ASSERT_EQ(errorOf(text), "") << text;
        const Ed2kLink link = parseEd2kLink(text);
        EXPECT_EQ(link.name, plain.name) << text;
        EXPECT_EQ(link.fileHash, plain.fileHash) << text;
        EXPECT_EQ(link.sources, plain.sources) << text;
    }
    // The escaped form is recognised in any case, but the scheme must still be lower case.
    EXPECT_EQ(errorOf("ED2K://%7cfile%7ca.iso%7c1000%7c" + hashHex + "%7c/"), "Malformed ED2K link.");
    EXPECT_TRUE(parseEd2kLink(fileLink("sources,|/")).sources.empty()) << "empty source list adds nothing";
    EXPECT_EQ(parseEd2kLink("ed2k://|file|a%7Cb|1|" + hashHex + "|/").name, "a|b");
}

TEST(Ed2kLinks, OtherLinkTypes)
{
    const Ed2kLink server = parseEd2kLink("ed2k://|server|srv.example%2Dx|4661|/");
    EXPECT_EQ(server.type, Ed2kLink::Type::Server);
    EXPECT_EQ(server.serverHost, "srv.example-x");
    EXPECT_EQ(server.serverPort, 4661);
    const Ed2kLink search = parseEd2kLink("ed2k://|search|a%2Fb|/");
    EXPECT_EQ(search.type, Ed2kLink::Type::Search);
    // The keywords share the name field with file links, but the replacement of slashes applies to
    // file names only.
    EXPECT_EQ(search.name, "a/b") << "no slash replacement in keywords";
    const Ed2kLink list = parseEd2kLink("ed2k://|serverlist|http://x/server.met|/");
    EXPECT_EQ(list.type, Ed2kLink::Type::ServerList);
    EXPECT_EQ(list.url, "http://x/server.met");
    EXPECT_EQ(parseEd2kLink("ed2k://|nodeslist|http://x/nodes.dat|/").type, Ed2kLink::Type::NodesList);
    // isEd2kLink ignores the case of the scheme while parseEd2kLink does not, so a positive answer
    // does not mean that the link will parse.
    EXPECT_TRUE(isEd2kLink("ED2K://|x"));
    EXPECT_FALSE(isEd2kLink("ed2k:/|file"));
}

TEST(Ed2kLinks, WrittenFileLinksParseBack)
{
    Ed2kLink link;
    link.name = "a b/c|d\x1B.iso";
    link.size = 19456001;
    link.fileHash = hashBytes;
    link.partHashes = {hashBytes, std::string(16, '\xFF')};
    link.aichHash = parseAichHash(aichText);
    // The three sources cover the written forms: host and port alone, a user hash with zero
    // options, and options without a hash.
    link.sources = {{"1.2.3.4", 4662, 0, ""}, {"h:x", 1, 0, hashBytes}, {"[::1]", 2, 3, ""}};
    const std::string text = formatEd2kLink(link);
    // Options and hash are left out when both are unset. With a hash present the 0 has to be
    // written, because the pieces are told apart by position. Colons and brackets in a host are
    // escaped, so h:x becomes h%3Ax and cannot be taken for a host and a port.
    EXPECT_EQ(text, "ed2k://|file|a%20b%2Fc%7Cd%1B.iso|19456001|" + hashHex + "|p=" + hashHex +
                        ":ffffffffffffffffffffffffffffffff|h=" + aichText +
                        "|sources,1.2.3.4:4662,h%3Ax:1:0:" + hashHex + ",%5B%3A%3A1%5D:2:3|/");
    const Ed2kLink back = parseEd2kLink(text);
    // The slash was written as %2F, but parsing replaces it with an underscore, so the name is the
    // one compared field that differs from the original.
    EXPECT_EQ(back.name, "a b_c|d\x1B.iso");
    EXPECT_EQ(back.size, link.size);
    EXPECT_EQ(back.partHashes, link.partHashes);
    EXPECT_EQ(back.aichHash, link.aichHash);
    EXPECT_EQ(back.sources, link.sources);

    Ed2kLink server;
    server.type = Ed2kLink::Type::Server;
    // EXPECT_THROW checks only the type, so the message is compared inside and the exception is
    // thrown again for the outer check.
    EXPECT_THROW(
        {
            try {
                formatEd2kLink(server);
            } catch (const ProtocolError& e) {
                EXPECT_STREQ(e.what(), "Only ED2K file links can be serialized.");
                throw;
            }
        },
        ProtocolError);
    // The same link was written without trouble above, so the hash of the wrong length is the only
    // reason left to refuse it.
    link.aichHash = "short";
    EXPECT_THROW(formatEd2kLink(link), ProtocolError);
}

TEST(Ed2kLinks, EndpointText)
{
    // An expected error marks a refusal, and host and port are then not looked at. The bracketed
    // address shows that the port follows the last colon and that the brackets stay in the host.
    struct Case {
        std::string text, host;
        uint16_t port;
        std::string error;
    } const cases[] = {
        {"1.2.3.4:4661", "1.2.3.4", 4661, ""},
        {"srv%2Eexample:80", "srv.example", 80, ""},
        {"[::1]:4661", "[::1]", 4661, ""},
        {"host:", "", 0, "Bad ED2K endpoint: host:"},
        {":4661", "", 0, "Bad ED2K endpoint: :4661"},
        {"host", "", 0, "Bad ED2K endpoint: host"},
        {"host:0", "", 0, "Bad ED2K port: 0"},
        {"host:+1", "", 0, "Bad ED2K port: +1"},
    };
    for (const auto& c : cases) {
        try {
            const Endpoint endpoint = parseEndpoint(c.text);
            // Reached only when the text was accepted, so this fails for a case that should have
            // been refused. The catch block covers the reverse: an unexpected refusal is compared
            // with an empty text.
            EXPECT_EQ(c.error, "") << c.text;
            EXPECT_EQ(endpoint.host, c.host) << c.text;
            EXPECT_EQ(endpoint.port, c.port) << c.text;
        } catch (const ProtocolError& error) {
            EXPECT_EQ(error.what(), c.error) << c.text;
        }
    }
}

}  // namespace
}  // namespace tulvo::ed2k
