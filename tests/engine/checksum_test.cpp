/*
 * Checks fileDigest, verifyChecksum and pieceDigests on one generated file against digests that
 * command-line tools give for the same bytes. The expected values are computed at run time, so the
 * tests need a POSIX shell with the coreutils digest programs, dd, base64 and openssl. fileDigest
 * and pieceDigests return their result directly; verifyChecksum takes a WorkPool and reports
 * through a callback, which arrives only while the test runs the io_context.
 */
#include "engine/checksum.h"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <thread>

#include "core/text.h"
#include "engine/test_files.h"
#include "engine/work_pool.h"

namespace tulvo {
namespace {

using test::commandOutput;
using test::kMiB;
using test::TempDir;
using test::writeBytes;

// The first word of a reference tool's output: the lower-case hex digest.
std::string reference(const std::string& tool, const std::string& path)
{
    // The path must not hold a single quote, which would end the quoting early. With no space in
    // the output, find gives npos and the whole output is returned, so a tool that prints nothing
    // yields "".
    std::string output = commandOutput(tool + " '" + path + "'");
    return output.substr(0, output.find(' '));
}

std::string upper(std::string text)
{
    for (auto& c : text)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    return text;
}

class Checksum : public ::testing::Test {
protected:
    // Two whole pieces of 1 MiB and a third of 524291 bytes, so the length is a multiple neither
    // of the piece length nor of a hash block.
    void SetUp() override { writeBytes(path, test::randomBytes(2 * kMiB + kMiB / 2 + 3, 42)); }

    // Members are initialised in order of declaration and path is built from dir, so dir has to
    // stay first.
    TempDir dir;
    const std::string path = dir / "data.bin";
};

TEST_F(Checksum, FileDigestMatchesTheReferenceTools)
{
    struct Case {
        const char* name;
        const char* tool;
    };
    // The names mix upper and lower case because the lookup ignores case; the hyphen in the SHA
    // names is required, as the refused list below shows.
    const Case cases[] = {
        {"md5", "md5sum"},         {"sha-1", "sha1sum"},      {"SHA-224", "sha224sum"},
        {"sha-256", "sha256sum"},  {"sha-384", "sha384sum"},  {"Sha-512", "sha512sum"},
    };
    for (const auto& c : cases) {
        const std::string expected = reference(c.tool, path);
        // fileDigest reports failure as "", so an empty reference from an absent tool would
        // compare equal to a failed digest and hide it.
        ASSERT_FALSE(expected.empty()) << c.tool;
        EXPECT_EQ(fileDigest(path, c.name), expected) << c.name;
    }
    struct Refused {
        const char* name;
        std::string file;
    };
    // An unlisted name, a missing file and a directory all give the same empty string, so a caller
    // cannot tell the reasons apart.
    const Refused refused[] = {
        {"sha1", path}, {"sha256", path}, {"crc32", path}, {"md5", dir / "missing"}, {"md5", dir.path()},
    };
    for (const auto& c : refused)
        EXPECT_EQ(fileDigest(c.file, c.name), "") << c.name << " " << c.file;
}

TEST_F(Checksum, VerifyAcceptsHexInEitherCaseAndBase64)
{
    const std::string md5 = reference("md5sum", path);
    const std::string sha1 = reference("sha1sum", path);
    const std::string sha256 = reference("sha256sum", path);
    const std::string sha256Base64 =
        test::commandOutput("openssl dgst -sha256 -binary '" + path + "' | base64 -w0");
    // 32 bytes are ten groups of three and two bytes over: 40 + 4 = 44 characters, the last being
    // one '='. Cutting the URL-safe form to 43 characters below removes just that fill.
    ASSERT_EQ(sha256Base64.size(), 44u);
    std::string urlSafe = sha256Base64;
    for (auto& c : urlSafe)
        c = c == '+' ? '-' : c == '/' ? '_' : c;
    // Three hex digits are odd: read as base64, which gives two bytes 69 b7.
    const std::string oddHex = "abc";

    struct Case {
        const char* name;
        std::string file;
        std::string spec;
        // nullopt means the file matched; otherwise this is the whole error message.
        std::optional<std::string> expected;
    };
    // Messages show the expected digest in hex whatever form the spec used, and the algorithm name
    // as the spec wrote it ("MD5" stays upper case). A missing or undecodable digest is no error
    // of its own: it becomes an empty expectation and ends as a mismatch.
    const Case cases[] = {
        {"md5 hex", path, "md5=" + md5, std::nullopt},
        {"upper-case name and digest", path, "SHA-1=" + upper(sha1), std::nullopt},
        {"base64", path, "sha-256=" + sha256Base64, std::nullopt},
        {"url-safe base64 without fill", path, "sha-256=" + urlSafe.substr(0, 43), std::nullopt},
        {"mismatch", path, "sha-256=" + std::string(64, '0'),
         "Checksum mismatch: expected " + std::string(64, '0') + ", got " + sha256},
        {"odd-length hex is base64", path, "md5=" + oddHex,
         "Checksum mismatch: expected 69b7, got " + md5},
        {"no digest given", path, "sha-1", "Checksum mismatch: expected , got " + sha1},
        {"undecodable digest", path, "md5=\tzz", "Checksum mismatch: expected , got " + md5},
        {"unknown algorithm", path, "crc32=12345678", "Cannot compute the crc32 checksum"},
        {"unreadable file", dir / "missing", "MD5=" + md5, "Cannot compute the MD5 checksum"},
    };

    boost::asio::io_context loop;
    // Keeps the loop from running out of work while digests are still being computed; a loop
    // without work makes run_one_for return 0 at once, which would read as a hang.
    auto guard = boost::asio::make_work_guard(loop);
    WorkPool pool(loop);
    // The outer optional tells whether the callback ran at all, the inner one is its verdict.
    // Assigning a nullopt result still engages the outer one.
    std::vector<std::optional<std::optional<std::string>>> results(std::size(cases));
    std::thread::id completionThread;
    size_t done = 0;
    for (size_t i = 0; i < std::size(cases); ++i) {
        // i is captured by value because the loop moves on before the callback runs; the rest is
        // captured by reference and must outlive the completions.
        verifyChecksum(pool, cases[i].file, cases[i].spec, [&, i](std::optional<std::string> result) {
            results[i] = std::move(result);
            completionThread = std::this_thread::get_id();
            ++done;
        });
    }
    EXPECT_EQ(done, 0u) << "completions never run inside the call";
    // One completion may take up to 120 seconds before 0 is returned and the test gives up.
    while (done < std::size(cases))
        ASSERT_NE(loop.run_one_for(std::chrono::seconds(120)), 0u) << "verification hangs";
    // done and results have no lock, which holds only if completions run on the thread that runs
    // the loop; this checks the last of them.
    EXPECT_EQ(completionThread, std::this_thread::get_id());
    for (size_t i = 0; i < std::size(cases); ++i) {
        ASSERT_TRUE(results[i].has_value()) << cases[i].name;
        EXPECT_EQ(*results[i], cases[i].expected) << cases[i].name;
    }
}

TEST_F(Checksum, PieceDigestsNameTheDifferingPieces)
{
    // Reference digests of each 1 MiB piece, the last one half a piece long.
    std::vector<std::string> pieces;
    for (int i = 0; i < 3; ++i) {
        // reference() appends the quoted path after the sh -c script, where the shell sees it as
        // $0. dd then skips i blocks of 1 MiB and passes on one, shorter at the end of the file.
        pieces.push_back(reference("sh -c 'dd if=\"$0\" bs=1048576 skip=" + std::to_string(i) +
                                       " count=1 status=none | sha1sum'",
                                   path));
        ASSERT_EQ(pieces.back().size(), 40u);
    }
    const std::string emptySha1 = "da39a3ee5e6b4b0d3255bfef95601890afd80709";
    auto with = [&](std::vector<std::string> hashes) { return PieceHashes{"sha-1", kMiB, std::move(hashes)}; };

    struct Case {
        const char* name;
        std::string file;
        PieceHashes hashes;
        std::optional<std::vector<int64_t>> expected;
    };
    // An empty vector means no piece differs, nullopt that no comparison could be made. Indices
    // count from 0, and only pieces with an entry in the list are looked at: the one-entry case
    // reports piece 0 alone. Unlike in verifyChecksum, the hex is compared as it stands, so case
    // matters.
    const Case cases[] = {
        {"all pieces match", path, with(pieces), std::vector<int64_t>{}},
        {"a piece beyond the end is the digest of nothing", path,
         with({pieces[0], pieces[1], pieces[2], emptySha1}), std::vector<int64_t>{}},
        {"differing pieces listed in order", path, with({pieces[0], pieces[0], pieces[2], pieces[0]}),
         std::vector<int64_t>{1, 3}},
        {"upper-case expectations differ", path, with({upper(pieces[0])}), std::vector<int64_t>{0}},
        {"empty list with a readable file", path, with({}), std::vector<int64_t>{}},
        {"unlisted type", path, PieceHashes{"sha1", kMiB, pieces}, std::nullopt},
        {"piece length 0", path, PieceHashes{"sha-1", 0, pieces}, std::nullopt},
        {"missing file", dir / "missing", with(pieces), std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(pieceDigests(c.file, c.hashes), c.expected) << c.name;
}

}  // namespace
}  // namespace tulvo
