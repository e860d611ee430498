/*
 * Checks how a Metalink 4 document is read into file entries and when it is refused as a whole.
 * Small builders nest strings, url inside file inside document, so that a case spells out little
 * more than the part it is about. The result goes to parseMetalink, and the entries it returns are
 * compared field by field. Cases that must fail go through refusal, which turns the thrown error
 * into text. The last test needs no document and looks at how a name or a content type is
 * recognised.
 */
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/error.h"
#include "http/metalink.h"

namespace tulvo::http {
namespace {

std::string document(const std::string& body)
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<metalink xmlns=\"urn:ietf:params:xml:ns:metalink\">\n" + body + "</metalink>\n";
}

// The name goes into the attribute as written, which lets a case put an entity reference there.
std::string file(const std::string& name, const std::string& inner)
{
    return "<file name=\"" + name + "\">" + inner + "</file>\n";
}

// An empty priority leaves the attribute out altogether, which is how the cases build a mirror
// without one.
std::string url(const std::string& uri, const std::string& priority = "")
{
    return "<url" + (priority.empty() ? "" : " priority=\"" + priority + "\"") + ">" + uri + "</url>";
}

// Runs the reader and returns the error text, or "" when it accepted the document.
std::string refusal(const std::string& doc)
{
    // Only an Error is turned into text; an exception of another type leaves the helper and fails
    // the test.
    try {
        parseMetalink(doc);
    } catch (const Error& e) {
        // Not fatal, so the text is still returned and the caller's comparison can report its case
        // name too.
        EXPECT_EQ(e.code, ErrorCode::BadMetalink) << e.what();
        return e.what();
    }
    return "";
}

TEST(Metalink, TwoFilesWithMirrorsHashesAndPieces)
{
    const std::string doc = document(
        file("a.bin",
             "<size>10</size>"
             "<hash type=\"md5\">AAAA</hash><hash type=\"SHA-256\">ABCDEF</hash><hash type=\"sha-1\">bbbb</hash>"
             "<pieces type=\"sha-1\" length=\"4\"><hash>P1</hash><hash>p2</hash><hash>p3</hash></pieces>" +
             url("http://127.0.0.1/a.bin", "2") + url("https://127.0.0.1/a.bin") + url("sftp://127.0.0.1/a.bin", "1")) +
        "<description>ignored</description>" +
        file("dir/b.bin", url("http://127.0.0.1/b.bin") + "<metaurl mediatype=\"torrent\">http://x/b.torrent</metaurl>"));
    const auto files = parseMetalink(doc);
    ASSERT_EQ(files.size(), 2u);

    EXPECT_EQ(files[0].name, "a.bin");
    EXPECT_EQ(files[0].size, 10);
    // sha-256 wins over md5 and sha-1 whatever its position, and both type and digest come back
    // lower-cased.
    EXPECT_EQ(files[0].checksum, "sha-256=abcdef");
    EXPECT_EQ(files[0].pieces.type, "sha-1");
    // Ten bytes in pieces of four need three hashes, for 4, 4 and 2 bytes, so the set fits the
    // size and is kept.
    EXPECT_EQ(files[0].pieces.length, 4);
    EXPECT_EQ(files[0].pieces.hashes, (std::vector<std::string>{"p1", "p2", "p3"}));
    // Priority 1, then 2, then the mirror without a priority, although the document lists them as
    // 2, none, 1.
    EXPECT_EQ(files[0].uris, (std::vector<std::string>{"sftp://127.0.0.1/a.bin", "http://127.0.0.1/a.bin",
                                                       "https://127.0.0.1/a.bin"}));

    EXPECT_EQ(files[1].name, "dir/b.bin");
    // -1 marks a size the document does not give; missing pieces show as length 0 with no hashes.
    EXPECT_EQ(files[1].size, -1);
    EXPECT_EQ(files[1].checksum, "");
    EXPECT_EQ(files[1].pieces.length, 0);
    EXPECT_TRUE(files[1].pieces.hashes.empty());
    EXPECT_EQ(files[1].uris, (std::vector<std::string>{"http://127.0.0.1/b.bin"}));
}

TEST(Metalink, MirrorOrderAndSchemes)
{
    struct Case {
        const char* name;
        std::string urls;
        std::vector<std::string> expected;
    } const cases[] = {
        {"best priority first, none last",
         url("http://h/2", "2") + url("http://h/none") + url("http://h/1", "1"),
         {"http://h/1", "http://h/2", "http://h/none"}},
        {"equal priorities keep document order",
         url("http://h/a", "5") + url("http://h/b", "5") + url("http://h/c", "5"),
         {"http://h/a", "http://h/b", "http://h/c"}},
        {"a priority that is not a number sorts last",
         url("http://h/x", "high") + url("http://h/y", "999998"), {"http://h/y", "http://h/x"}},
        {"ftp and magnet mirrors are dropped",
         url("ftp://h/a") + url("magnet:?xt=urn:btih:0000") + url("HTTPS://h/b"), {"HTTPS://h/b"}},
        {"blanks around the address are trimmed", url("  http://h/t \n"), {"http://h/t"}},
        {"an overlong address is dropped", url("http://h/" + std::string(70000, 'a')) + url("http://h/ok"),
         {"http://h/ok"}},
    };
    for (const auto& c : cases) {
        const auto files = parseMetalink(document(file("f", c.urls)));
        ASSERT_EQ(files.size(), 1u) << c.name;
        EXPECT_EQ(files[0].uris, c.expected) << c.name;
    }
}

// The checksum is chosen by strength among known types, the pieces by preference among the sets
// that fit. A set fits when size and piece length are known and positive and the number of hashes
// is size / length rounded up: 10 bytes in pieces of 4 need 3, so 2 or 4 hashes discard the set.
// Fit comes before preference, so one sha-256 hash for those 10 bytes gives way to three sha-1
// hashes. For 8 bytes, two md5 hashes of 4 and one sha-256 hash of 8 both fit, and sha-256 is
// taken.
TEST(Metalink, HashAndPiecesChoice)
{
    // Added to every case, because a file without a usable mirror is left out and there would be
    // no entry to compare.
    const std::string mirror = url("http://h/f");
    const std::string threePieces = "<hash>a</hash><hash>b</hash><hash>c</hash>";
    struct Case {
        const char* name;
        std::string inner;
        std::string checksum;
        std::string piecesType;
        size_t pieceCount;
    } const cases[] = {
        {"the strongest known type wins",
         "<hash type=\"md5\">11</hash><hash type=\"sha-1\">22</hash><hash type=\"sha-256\">33</hash>",
         "sha-256=33", "", 0},
        {"upper-case types and digests are lowered", "<hash type=\"SHA-512\">ABC</hash>", "sha-512=abc", "", 0},
        {"the first hash of a type counts",
         "<hash type=\"sha-1\">first</hash><hash type=\"sha-1\">second</hash>", "sha-1=first", "", 0},
        {"unknown types never count", "<hash type=\"sha3-256\">11</hash><hash>22</hash>", "", "", 0},
        {"three pieces of four for ten bytes",
         "<size>10</size><pieces type=\"sha-1\" length=\"4\">" + threePieces + "</pieces>", "", "sha-1", 3},
        {"two pieces do not cover ten bytes",
         "<size>10</size><pieces type=\"sha-1\" length=\"4\"><hash>a</hash><hash>b</hash></pieces>", "", "", 0},
        {"four pieces are too many",
         "<size>10</size><pieces type=\"sha-1\" length=\"4\">" + threePieces + "<hash>d</hash></pieces>", "", "", 0},
        {"without a size no pieces are used",
         "<pieces type=\"sha-1\" length=\"4\">" + threePieces + "</pieces>", "", "", 0},
        {"a piece length of zero is not used",
         "<size>10</size><pieces type=\"sha-1\" length=\"0\">" + threePieces + "</pieces>", "", "", 0},
        {"a better type that does not fit yields to one that does",
         "<size>10</size><pieces type=\"sha-256\" length=\"4\"><hash>x</hash></pieces>"
         "<pieces type=\"sha-1\" length=\"4\">" + threePieces + "</pieces>", "", "sha-1", 3},
        {"the preferred type wins among fitting ones",
         "<size>8</size><pieces type=\"md5\" length=\"4\"><hash>a</hash><hash>b</hash></pieces>"
         "<pieces type=\"SHA-256\" length=\"8\"><hash>c</hash></pieces>", "", "sha-256", 1},
        {"a size that is not a number counts as none",
         "<size>ten</size><pieces type=\"sha-1\" length=\"4\">" + threePieces + "</pieces>", "", "", 0},
    };
    for (const auto& c : cases) {
        const auto files = parseMetalink(document(file("f", c.inner + mirror)));
        ASSERT_EQ(files.size(), 1u) << c.name;
        EXPECT_EQ(files[0].checksum, c.checksum) << c.name;
        EXPECT_EQ(files[0].pieces.type, c.piecesType) << c.name;
        EXPECT_EQ(files[0].pieces.hashes.size(), c.pieceCount) << c.name;
        // Length and hashes go together: a set that is not used must not leave its length behind.
        EXPECT_EQ(files[0].pieces.length > 0, c.pieceCount > 0) << c.name;
    }
}

// An element counts only in the Metalink namespace and as a direct child of its file. The decoys
// miss one condition each: x:url belongs to another namespace, the url and size inside x:wrap are
// nested too deep, and the last url has no namespace. The nested size of 99 comes before the real
// 7, so taking the first size found would show up here.
TEST(Metalink, ForeignElementsDoNotDisturbTheReading)
{
    const std::string doc = document(
        "<file name=\"f\">"
        "<x:url xmlns:x=\"urn:other\">http://h/foreign</x:url>"
        "<x:wrap xmlns:x=\"urn:other\"><url xmlns=\"urn:ietf:params:xml:ns:metalink\">http://h/nested</url>"
        "<size xmlns=\"urn:ietf:params:xml:ns:metalink\">99</size></x:wrap>"
        "<url xmlns=\"\">http://h/no-namespace</url>"
        "<size>7</size>" + url("http://h/real") + "</file>");
    const auto files = parseMetalink(doc);
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].size, 7);
    EXPECT_EQ(files[0].uris, (std::vector<std::string>{"http://h/real"}));
}

// Files without a usable mirror are dropped quietly while another file remains. When none remains,
// the whole document is refused, as the last cases of the next test show.
TEST(Metalink, FilesWithoutUsableMirrorsAreLeftOut)
{
    const auto files = parseMetalink(
        document(file("ftp-only", url("ftp://h/a")) + file("good", url("http://h/b")) + file("none", "")));
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].name, "good");
}

// One bad part refuses the whole document, with exactly this text. Names are checked whether or
// not the file would be kept: ../bad fails after a good file, and also without a mirror, where the
// file would otherwise just be left out. Entities are refused for being declared, so an unused one
// is enough, and the refusal does not wait for &b; to grow into 8 * 8 = 64 characters.
TEST(Metalink, RefusedDocuments)
{
    // A usable mirror, so that a refusal comes from the part under test and not from having
    // nothing to download.
    const std::string ok = url("http://h/f");
    const std::string ns = "urn:ietf:params:xml:ns:metalink";
    struct Case {
        const char* name;
        std::string doc;
        std::string error;
    } const cases[] = {
        {"a Metalink 3 document", "<metalink xmlns=\"http://www.metalinker.org/\" version=\"3.0\"></metalink>",
         "Metalink 3 documents are not supported"},
        {"a root without namespace", "<metalink><file name=\"f\">" + ok + "</file></metalink>",
         "Not a Metalink 4 document"},
        {"another root in the Metalink 4 namespace", "<files xmlns=\"" + ns + "\"></files>",
         "Not a Metalink 4 document"},
        {"a general entity, never used",
         "<!DOCTYPE metalink [<!ENTITY a \"x\">]>" + document(file("f", ok)),
         "Metalink documents must not declare entities"},
        {"nested entities that would expand",
         "<!DOCTYPE metalink [<!ENTITY a \"aaaaaaaa\"><!ENTITY b \"&a;&a;&a;&a;&a;&a;&a;&a;\">]>" +
             document(file("&b;", ok)),
         "Metalink documents must not declare entities"},
        {"an external entity", "<!DOCTYPE metalink [<!ENTITY e SYSTEM \"file:///etc/passwd\">]>" +
                                   document(file("f", url("http://h/&e;"))),
         "Metalink documents must not declare entities"},
        {"a parameter entity", "<!DOCTYPE metalink [<!ENTITY % p \"x\">]>" + document(file("f", ok)),
         "Metalink documents must not declare entities"},
        {"a name climbing out", document(file("../evil", ok)), "Unsafe Metalink file name ../evil"},
        {"a name climbing out further down", document(file("a/../../evil", ok)),
         "Unsafe Metalink file name a/../../evil"},
        {"a name climbing with backslashes", document(file("a\\..\\..\\evil", ok)),
         "Unsafe Metalink file name a\\..\\..\\evil"},
        {"an absolute name", document(file("/etc/passwd", ok)), "Unsafe Metalink file name /etc/passwd"},
        {"a drive letter", document(file("C:/x", ok)), "Unsafe Metalink file name C:/x"},
        {"a missing name", document("<file>" + ok + "</file>"), "Unsafe Metalink file name "},
        {"an unsafe name fails even after good files",
         document(file("good", ok) + file("../bad", ok)), "Unsafe Metalink file name ../bad"},
        {"an unsafe name fails even without mirrors", document(file("../bad", "")),
         "Unsafe Metalink file name ../bad"},
        {"broken XML", document(file("f", "<url>http://h/f</size>")), "Invalid Metalink document: mismatched tag at line 3, column 33"},
        {"not XML at all", "hello", "Invalid Metalink document: syntax error at line 1, column 1"},
        {"an empty document", "", "Invalid Metalink document: no element found at line 1, column 1"},
        {"no file element", document("<published>2024-01-01T00:00:00Z</published>"),
         "The Metalink document has no downloadable file"},
        {"only ftp mirrors", document(file("a", url("ftp://h/a")) + file("b", url("ftp://h/b"))),
         "The Metalink document has no downloadable file"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(refusal(c.doc), c.error) << c.name;
}

// The limit itself is still accepted: 67108864 bytes pass and one more fails. Padding with blanks
// keeps the XML well formed, so the size is all that differs between the two calls.
TEST(Metalink, DocumentSizeLimit)
{
    constexpr size_t limit = 64 * 1024 * 1024;
    std::string doc = document(file("f", url("http://h/f")));
    doc.resize(limit, ' ');  // trailing blanks after the root are allowed
    EXPECT_EQ(refusal(doc), "");
    doc.push_back(' ');
    EXPECT_EQ(refusal(doc), "The Metalink document is too large");
}

// Either the name or the content type is enough. Both are matched without regard to case, and
// parameters after the semicolon do not count. The ending must close the whole path and include
// its dot, so dir.meta4/file, a.meta4.txt and a bare meta4 are not recognised.
TEST(Metalink, RecognisedByNameOrContentType)
{
    struct Case {
        std::string name;
        std::string contentType;
        bool expected;
    } const cases[] = {
        {"dl/FILE.META4", "", true},
        {"a.metalink", "", true},
        {"x.bin", "application/metalink4+xml; charset=utf-8", true},
        {"x.bin", "APPLICATION/METALINK4+XML", true},
        {"a.meta4.txt", "text/plain", false},
        {"dir.meta4/file", "", false},
        {"meta4", "", false},
        {"x.xml", "application/xml", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(isMetalink(c.name, c.contentType), c.expected) << c.name << " " << c.contentType;
}

}  // namespace
}  // namespace tulvo::http
