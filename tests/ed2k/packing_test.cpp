// zlib packing of eD2k packets and blocks: round trips, output limits and
// damaged streams.
#include <random>
#include <string>

#include <gtest/gtest.h>
#include <zlib.h>

#include "ed2k/packing.h"

namespace tulvo::ed2k {
namespace {

// Each line carries the length of the text before it, modulo 977, so lines differ yet share enough
// to shrink well. The last one is cut to reach the exact size.
std::string compressible(size_t size)
{
    std::string data;
    while (data.size() < size)
        data += "eDonkey part " + std::to_string(data.size() % 977) + "\n";
    data.resize(size);
    return data;
}

// The fixed seed gives the same bytes on every run, so the outcome of packing them cannot vary.
std::string randomBytes(size_t size)
{
    std::mt19937 generator(7);
    std::string data(size, '\0');
    for (char& c : data)
        c = static_cast<char>(generator());
    return data;
}

TEST(Ed2kPacking, WholePacketsInflateWithinTheirLimitOnly)
{
    const std::string data = compressible(100000);
    std::string packed;
    ASSERT_TRUE(deflatePacked(packed, data));
    EXPECT_LT(packed.size(), data.size());

    std::string empty;
    ASSERT_TRUE(deflatePacked(empty, std::string(1000, '\0')));
    std::string nothing;
    // size goes in as the buffer's capacity and comes back as the length written, hence a resize
    // before and after the call. The result is a complete stream that holds no data.
    uLongf size = compressBound(0);
    nothing.resize(size);
    ASSERT_EQ(compress2(reinterpret_cast<Bytef*>(nothing.data()), &size, nullptr, 0, Z_DEFAULT_COMPRESSION), Z_OK);
    nothing.resize(size);

    struct Case {
        std::string name, packed;
        size_t limit;
        bool ok;
    } const cases[] = {
        {"exactly the limit", packed, data.size(), true},
        {"needs more than the limit", packed, data.size() - 1, false},
        {"extra bytes after the stream", packed + "x", data.size(), false},
        {"stream cut short", packed.substr(0, packed.size() / 2), data.size(), false},
        {"inflates to nothing", nothing, 100, false},
        {"not zlib at all", "plain text", 100, false},
    };
    for (const auto& c : cases) {
        // The old text must be gone after a refusal too: out is then empty, not left as it was.
        std::string out = "stale";
        EXPECT_EQ(inflatePacked(out, c.packed, c.limit), c.ok) << c.name;
        EXPECT_EQ(out, c.ok ? data : "") << c.name;
    }
}

TEST(Ed2kPacking, IncompressibleBlocksAreSentPlain)
{
    std::string out = "stale";
    EXPECT_FALSE(deflatePacked(out, randomBytes(184320)));
    EXPECT_EQ(out, "");
    // A zlib stream's header and checksum alone take 6 bytes, so two bytes cannot get smaller.
    EXPECT_FALSE(deflatePacked(out, "ab"));
}

TEST(Ed2kPacking, InflaterFollowsOneBlockPieceByPiece)
{
    const std::string data = compressible(184320);
    std::string packed;
    ASSERT_TRUE(deflatePacked(packed, data));

    Inflater inflater;
    std::string out, whole;
    const size_t piece = 1000;
    for (size_t at = 0; at < packed.size(); at += piece) {
        // out holds this piece's output only. The extra byte of room matters at the end: with all
        // 184,320 bytes out, the checksum may still be to come, and a room of 0 is refused.
        ASSERT_TRUE(inflater.inflateChunk(out, packed.substr(at, piece), 9728000, data.size() - whole.size() + 1))
            << at;
        whole += out;
        EXPECT_EQ(inflater.produced(), whole.size());
    }
    EXPECT_EQ(whole, data);
    EXPECT_FALSE(inflater.active()) << "the stream ends with its block";

    // A piece of another block starts a new stream; the old block's rest is not mistaken for it.
    ASSERT_TRUE(inflater.inflateChunk(out, packed.substr(0, piece), 0, data.size()));
    ASSERT_TRUE(inflater.active());
    // The block's start changes from 0 to 184,320, which makes the inflater drop the unfinished
    // stream and read this piece from its header on.
    ASSERT_TRUE(inflater.inflateChunk(out, packed.substr(0, 2000), 184320, data.size()));
    EXPECT_EQ(inflater.produced(), out.size()) << "counting restarted with the new block";
    EXPECT_EQ(out, data.substr(0, out.size()));

    // These bytes do continue the stream, so only the room of 0 can cause the refusal.
    EXPECT_FALSE(inflater.inflateChunk(out, packed.substr(2000, 10), 184320, 0)) << "no room";
    EXPECT_FALSE(inflater.inflateChunk(out, "", 184320, 10)) << "no input";

    Inflater small;
    EXPECT_FALSE(small.inflateChunk(out, packed, 0, 1000)) << "more than the largest output";
    EXPECT_EQ(out, "");
    EXPECT_FALSE(small.active());
    Inflater exact;
    EXPECT_TRUE(exact.inflateChunk(out, packed, 0, data.size())) << "a block that fills the room exactly";
    EXPECT_EQ(out, data);

    Inflater damaged;
    EXPECT_FALSE(damaged.inflateChunk(out, "\x78\x9c\xff\xff\xff\xff", 0, 100));
    damaged.reset();
    EXPECT_EQ(damaged.produced(), 0u);
}

}  // namespace
}  // namespace tulvo::ed2k
