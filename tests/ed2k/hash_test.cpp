// MD4 and the eD2k file hash, checked against known digests and against
// openssl and rhash as independent oracles where they are installed.
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "core/text.h"
#include "ed2k/ed2k_link.h"
#include "ed2k/md4.h"
#include "ed2k/part_map.h"
#include "engine/test_files.h"

namespace tulvo::ed2k {
namespace {

bool haveTool(const std::string& probe) { return !test::commandOutput(probe + " 2>/dev/null").empty(); }

TEST(Ed2kMd4, KnownDigestsAndPaddingEdges)
{
    struct Case {
        std::string in, digest;
    } const cases[] = {
        {"", "31d6cfe0d16ae931b73c59d7e0c089c0"},
        {"a", "bde52cb31de33e46245e05fbdbd6fb24"},
        {"abc", "a448017aaf21d8525fc10ae87aa6729d"},
        {"message digest", "d9130a8164549fe818874806e1c7014b"},
        {"abcdefghijklmnopqrstuvwxyz", "d79e1c308aa5bbcdeea8ed63df412da9"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "043f8582f241db351ce627e153e7f0e4"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "e33b4ddc9c38f2199c3e7b164fcc0536"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(toHex(md4(c.in)), c.digest) << "'" << c.in << "'";

    // The same inputs and the lengths around the padding boundary, and a
    // large buffer, against openssl's MD4 (in its legacy provider).
    if (!haveTool("echo | openssl dgst -md4 -provider legacy")) {
        GTEST_SKIP() << "openssl with the legacy provider is not available";
    }
    test::TempDir dir;
    std::vector<std::string> inputs;
    for (const auto& c : cases)
        inputs.push_back(c.in);
    for (size_t size : {55, 56, 63, 64, 65, 119, 120, 128})
        inputs.push_back(test::randomBytes(size, static_cast<unsigned>(size)));
    inputs.push_back(test::randomBytes(20 * 1000 * 1000, 20));
    for (size_t i = 0; i < inputs.size(); ++i) {
        const std::string path = dir / ("in" + std::to_string(i));
        test::writeBytes(path, inputs[i]);
        const std::string output = test::commandOutput("openssl dgst -md4 -provider legacy -r " + path);
        EXPECT_EQ(toHex(md4(inputs[i])), output.substr(0, 32)) << inputs[i].size() << " bytes";
    }
}

TEST(Ed2kMd4, PiecesGiveTheDigestOfTheWhole)
{
    // A part is hashed as it is read, in pieces: every way of cutting the
    // bytes, across the 64-byte blocks and the padding, gives one digest.
    const std::string data = test::randomBytes(3000, 7);
    const std::vector<std::vector<size_t>> cuts = {
        {}, {0}, {1}, {55, 56}, {63}, {64}, {65, 129}, {1, 2, 3, 4}, {2999}, {1000, 1064, 2000},
    };
    for (const auto& cut : cuts) {
        Md4 hash;
        size_t from = 0;
        for (size_t at : cut) {
            hash.update(std::string_view(data).substr(from, at - from));
            from = at;
        }
        hash.update(std::string_view(data).substr(from));
        EXPECT_EQ(hash.digest(), md4(data)) << testing::PrintToString(cut);
    }
    // Byte by byte up to the padding's edges.
    for (size_t size : {0, 55, 56, 64, 120}) {
        Md4 hash;
        for (size_t i = 0; i < size; ++i)
            hash.update(std::string_view(data).substr(i, 1));
        EXPECT_EQ(hash.digest(), md4(std::string_view(data).substr(0, size))) << size;
    }
}

// The part hashes as a download computes them: the MD4 of each part, with
// the MD4 of empty data appended for an exact multiple of the part size.
std::vector<std::string> everyPartHash(const std::string& data)
{
    std::vector<std::string> hashes;
    for (size_t at = 0; at < data.size(); at += partSize)
        hashes.push_back(md4(std::string_view(data).substr(at, partSize)));
    if (hashSetLength(static_cast<int64_t>(data.size())) > hashes.size())
        hashes.push_back(md4(""));
    return hashes;
}

TEST(Ed2kRootHash, HashSetLengthAndSingleOrEmptyLists)
{
    struct Case {
        int64_t size;
        uint64_t hashes, parts;
    } const cases[] = {
        {0, 0, 0}, {-5, 0, 0}, {1, 0, 1}, {9727999, 0, 1}, {9728000, 2, 1}, {9728001, 2, 2},
        {19456000, 3, 2}, {19456001, 3, 3},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(hashSetLength(c.size), c.hashes) << c.size;
        EXPECT_EQ(PartMap(c.size).partCount(), c.parts) << c.size;
    }
    EXPECT_EQ(ed2kRootHash({}), md4(""));
    EXPECT_EQ(ed2kRootHash({"not sixteen"}), "not sixteen") << "one hash is the file hash";
    EXPECT_EQ(ed2kRootHash({std::string(16, 'a'), std::string(16, 'b')}),
              md4(std::string(16, 'a') + std::string(16, 'b')));
    try {
        ed2kRootHash({std::string(16, 'a'), std::string(15, 'b')});
        ADD_FAILURE() << "a 15-byte hash was taken";
    } catch (const ProtocolError& error) {
        EXPECT_STREQ(error.what(), "Bad ED2K piece hash length.");
    }
}

TEST(Ed2kRootHash, EqualsRhashAroundPartBoundaries)
{
    if (!haveTool("rhash --version"))
        GTEST_SKIP() << "rhash is not installed";
    test::TempDir dir;
    for (int64_t size : {int64_t{1}, int64_t{9727999}, int64_t{9728000}, int64_t{19456000}, int64_t{19456001}}) {
        const std::string data = test::randomBytes(static_cast<size_t>(size), static_cast<unsigned>(size));
        const std::string path = dir / ("f" + std::to_string(size));
        test::writeBytes(path, data);
        const std::string text = std::string(trim(test::commandOutput("rhash --ed2k-link " + path)));
        const Ed2kLink link = parseEd2kLink(text);
        EXPECT_EQ(link.size, static_cast<uint64_t>(size));
        EXPECT_EQ(toHex(ed2kRootHash(everyPartHash(data))), toHex(link.fileHash)) << size << " bytes";

        // Its AICH hash reads as 20 bytes and writes back as the same base32.
        const size_t h = text.find("|h=");
        ASSERT_NE(h, std::string::npos) << text;
        const std::string aich = text.substr(h + 3, text.find('|', h + 3) - h - 3);
        EXPECT_EQ(link.aichHash.size(), 20u);
        EXPECT_EQ(toLower(formatAichHash(link.aichHash)), toLower(aich)) << text;
        EXPECT_NE(formatEd2kLink(link).find("|h=" + formatAichHash(link.aichHash) + "|"), std::string::npos);
    }
}

}  // namespace
}  // namespace tulvo::ed2k
