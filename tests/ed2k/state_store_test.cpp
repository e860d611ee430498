// The eDonkey state database against a real SQLite file: schema and its
// reset, the user hash, credits, and progress as part bits and block rows.
#include "ed2k/ed2k_state_store.h"

#include <gtest/gtest.h>

#include "core/log.h"
#include "ed2k/part_map.h"
#include "engine/database.h"
#include "engine/test_files.h"
#include "support/log_capture.h"

namespace tulvo::ed2k {
namespace {

using test::TempDir;

constexpr Gid kGid = 0x0123456789abcdefull;
// Progress inside a part is stored in blocks of this size. A part is not a whole number of them:
// 593 blocks make 9,715,712 bytes, so the last block of a full part has only 12,288.
constexpr int64_t kBlock = 16384;

using test::LogCapture;

// Opens a connection of its own, so a test sees what reached the file and not what a store holds
// in memory. Without a row the result is -1, which no count can be.
int64_t queryInt(const std::string& path, const std::string& sql)
{
    Database db(path);
    Statement query(db, sql);
    return query.step() ? query.columnInt64(0) : -1;
}

// The marker for a missing row differs from an empty string, so an empty blob and an absent row
// cannot be confused.
std::string queryBlob(const std::string& path, const std::string& sql)
{
    Database db(path);
    Statement query(db, sql);
    return query.step() ? query.columnBlob(0) : std::string("<no row>");
}

// `verified` has one flag per part and `ranges` are half-open byte ranges of the file. The hash
// bytes 0x5A match the hex hash inside the link.
Ed2kProgress progress(int64_t size, std::vector<bool> verified, std::vector<std::pair<int64_t, int64_t>> ranges)
{
    Ed2kProgress p;
    p.gid = kGid;
    p.fileHash = std::string(16, '\x5a');
    p.fileSize = size;
    p.link = "ed2k://|file|a.bin|" + std::to_string(size) + "|5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A5A|/";
    p.path = "/tmp/a.bin";
    p.modifiedTime = 1700000000;
    p.sharingTime = 42;
    p.verified = std::move(verified);
    p.ranges = std::move(ranges);
    return p;
}

TEST(Ed2kStateStoreTest, NewFileGetsEveryTableAndVersionTwoAndReopeningKeepsData)
{
    TempDir dir;
    std::string path = dir / "ed2k/state.db";
    {
        // The inner scope closes this store before the file is looked at and opened again.
        Ed2kStateStore store(path);
        ASSERT_TRUE(store.isOpen());
        // The explicit length keeps the leading zero byte. Built from the literal alone, the
        // string would be empty and the test would not show that binary values survive.
        store.setMeta("kad_state", std::string("\0\1\2", 3));
    }
    EXPECT_EQ(queryInt(path, "PRAGMA user_version"), 2);
    EXPECT_EQ(queryInt(path, "SELECT count(*) FROM sqlite_master WHERE type='table' AND name IN "
                             "('meta','servers','credits','source_seeds','downloads','download_pieces')"),
              6);
    Ed2kStateStore again(path);
    EXPECT_EQ(again.getMeta("kad_state"), std::string("\0\1\2", 3));
    EXPECT_EQ(again.getMeta("missing"), "");
}

TEST(Ed2kStateStoreTest, UnknownSchemaVersionIsLoggedAndEmptied)
{
    // One version on each side of the current 2, so an older and a newer schema are both emptied
    // and not migrated.
    for (int version : {1, 3}) {
        TempDir dir;
        LogCapture log(dir);
        std::string path = dir / "state.db";
        std::string hash;
        {
            Ed2kStateStore store(path);
            hash = store.loadUserHash();
            store.saveCredits({{std::string(16, 'c'), 1, 2}});
            store.saveProgress(progress(100, {false}, {{0, 100}}));
        }
        {
            // Changes the version behind the store's back, once the store above is closed.
            Database db(path);
            db.exec("PRAGMA user_version=" + std::to_string(version));
        }
        Ed2kStateStore store(path);
        EXPECT_NE(log.text().find("Resetting ED2K state of unknown schema version " + std::to_string(version)),
                  std::string::npos)
            << log.text();
        EXPECT_TRUE(store.loadCredits().empty()) << version;
        EXPECT_FALSE(store.loadProgress(kGid)) << version;
        // The hash lives in the database like the rest, so emptying it gives the client a new
        // identity.
        EXPECT_NE(store.loadUserHash(), hash) << version;
        EXPECT_EQ(queryInt(path, "PRAGMA user_version"), 2);
    }
}

TEST(Ed2kStateStoreTest, UserHashIsKeptAndOneOfWrongLengthIsReplacedByAMarkedOne)
{
    TempDir dir;
    std::string path = dir / "state.db";
    // The passes share one file. Length 0 starts without a stored hash; 15 and 17 overwrite the
    // good hash of the pass before with one a byte too short or too long.
    for (size_t length : {0, 15, 17}) {
        Ed2kStateStore store(path);
        if (length)
            store.setMeta("client_hash", std::string(length, 'x'));
        std::string hash = store.loadUserHash();
        ASSERT_EQ(hash.size(), 16u) << length;
        EXPECT_EQ(static_cast<unsigned char>(hash[5]), 0x0E) << length;
        EXPECT_EQ(static_cast<unsigned char>(hash[14]), 0x6F) << length;
        // A second store on the same file must read the same hash, which shows that the
        // replacement was written back and not just returned.
        EXPECT_EQ(Ed2kStateStore(path).loadUserHash(), hash) << length;
    }
}

TEST(Ed2kStateStoreTest, CreditsAreUpsertedAndOthersKept)
{
    TempDir dir;
    Ed2kStateStore store(dir / "state.db");
    std::string a(16, 'a'), b(16, 'b');
    store.saveCredits({{a, 10, 20}, {b, 1, 2}});
    // Saving sets totals and does not add to them: `a` ends at 11, not 21. Leaving `b` out of the
    // list does not delete it. 1 << 40 would be lost in a 32-bit column.
    store.saveCredits({{a, 11, 1ull << 40}});
    auto entries = store.loadCredits();
    ASSERT_EQ(entries.size(), 2u);
    std::sort(entries.begin(), entries.end(), [](auto& x, auto& y) { return x.userHash < y.userHash; });
    EXPECT_EQ(entries[0].uploaded, 11u);
    EXPECT_EQ(entries[0].downloaded, 1ull << 40);
    EXPECT_EQ(entries[1].uploaded, 1u);
}

TEST(Ed2kStateStoreTest, BitBlobsAreMostSignificantBitFirst)
{
    // Bits 1, 0, 1 fill the byte from the top and the rest is padded with zeros: 1010 0000 is
    // 0xA0.
    EXPECT_EQ(Ed2kStateStore::packBits({true, false, true}), "\xa0");
    // Nine bits take two bytes, and the ninth is the top bit of the second. The length is given
    // because the first byte is zero.
    EXPECT_EQ(Ed2kStateStore::packBits({false, false, false, false, false, false, false, false, true}),
              std::string("\x00\x80", 2));
    EXPECT_EQ(Ed2kStateStore::unpackBits("\xa0", 3), (std::vector<bool>{true, false, true}));
    // Short blobs read as zeros; bytes past the count are ignored.
    EXPECT_EQ(Ed2kStateStore::unpackBits("\x80", 10), (std::vector<bool>{true, false, false, false, false, false,
                                                                          false, false, false, false}));
    EXPECT_EQ(Ed2kStateStore::unpackBits("\xff\xff", 2), (std::vector<bool>{true, true}));
}

TEST(Ed2kStateStoreTest, ProgressKeepsVerifiedPartsAndWholeBlocksOnly)
{
    TempDir dir;
    std::string path = dir / "state.db";
    Ed2kStateStore store(path);
    const int64_t size = 2 * partSize + 1000;  // three parts, the last 1,000 bytes
    const int64_t p1 = partSize;
    // Part 0 verified (no row); part 1: blocks 0 and 1 whole, block 3 only
    // partly present; part 2: its single short block whole.
    store.saveProgress(progress(size, {true, false, false},
                                {{0, partSize}, {p1, p1 + 2 * kBlock}, {p1 + 3 * kBlock, p1 + 4 * kBlock - 1},
                                 {2 * partSize, size}}));
    // Flags 1, 0, 0 packed from the top: 1000 0000.
    EXPECT_EQ(queryBlob(path, "SELECT bitfield FROM downloads"), "\x80");
    EXPECT_EQ(queryInt(path, "SELECT count(*) FROM download_pieces"), 2);
    EXPECT_EQ(queryInt(path, "SELECT piece_length FROM download_pieces WHERE piece_index=2"), 1000);
    // Blocks 0 and 1 give 1100 0000. Block 3 lacks its last byte; counted as present it would make
    // this 0xD0.
    EXPECT_EQ(queryBlob(path, "SELECT bitfield FROM download_pieces WHERE piece_index=1").substr(0, 1), "\xc0");

    auto loaded = store.loadProgress(kGid);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->verified, (std::vector<bool>{true, false, false}));
    // The bytes of the incomplete block 3 are gone after a reload and have to be fetched again.
    // Part 0 is told by its verified flag alone and has no range here.
    EXPECT_EQ(loaded->ranges, (std::vector<std::pair<int64_t, int64_t>>{{p1, p1 + 2 * kBlock}, {2 * partSize, size}}));
    EXPECT_EQ(loaded->link, progress(size, {}, {}).link);
    EXPECT_EQ(loaded->sharingTime, 42);
    EXPECT_EQ(loaded->modifiedTime, 1700000000);
    EXPECT_FALSE(loaded->complete);

    // A second save replaces the first one's rows; a part with bytes but no
    // whole block has none.
    store.saveProgress(progress(size, {true, false, false}, {{p1 + 10, p1 + kBlock + 5}}));
    // The range is longer than a few bytes but completes nothing: it misses the first 10 bytes of
    // block 0 and has just 5 of block 1.
    EXPECT_EQ(queryInt(path, "SELECT count(*) FROM downloads"), 1);
    EXPECT_EQ(queryInt(path, "SELECT count(*) FROM download_pieces"), 0);
}

TEST(Ed2kStateStoreTest, BlocksOfAdjacentRowsJoinAndRowsBeyondTheFileAreIgnored)
{
    TempDir dir;
    std::string path = dir / "state.db";
    Ed2kStateStore store(path);
    const int64_t size = 2 * partSize + 1000;
    store.saveProgress(progress(size, {false, false, false}, {{partSize - kBlock, partSize + kBlock}}));
    {
        Database db(path);
        // Bit 0x80 claims block 0 of a part 7 and of a part -1, while the file has parts 0 to 2. A
        // row accepted by mistake would show up as an extra range.
        db.exec("INSERT INTO download_pieces VALUES('" + formatGid(kGid) + "', 7, 16384, x'80')");
        db.exec("INSERT INTO download_pieces VALUES('" + formatGid(kGid) + "', -1, 16384, x'80')");
    }
    auto loaded = store.loadProgress(kGid);
    ASSERT_TRUE(loaded);
    // Part 0's last block is short (12,288 bytes); the block before it was
    // only partly present. Part 0's last block and part 1's first join.
    const int64_t lastBlock = partSize / kBlock * kBlock;
    EXPECT_EQ(loaded->ranges, (std::vector<std::pair<int64_t, int64_t>>{{lastBlock, partSize + kBlock}}));
}

TEST(Ed2kStateStoreTest, RemovingADownloadRemovesItsBlockRows)
{
    TempDir dir;
    std::string path = dir / "state.db";
    Ed2kStateStore store(path);
    // One whole block of an unverified part makes exactly one row, so there is something to
    // remove.
    store.saveProgress(progress(partSize, {false}, {{0, kBlock}}));
    ASSERT_EQ(queryInt(path, "SELECT count(*) FROM download_pieces"), 1);
    store.removeProgress(kGid);
    EXPECT_FALSE(store.loadProgress(kGid));
    EXPECT_EQ(queryInt(path, "SELECT count(*) FROM download_pieces"), 0);
}

TEST(Ed2kStateStoreTest, UnreadableFileIsLoggedOnceAndEveryOperationIsANoOp)
{
    TempDir dir;
    LogCapture log(dir);
    std::string path = dir / "state.db";
    // 4,096 bytes that are no SQLite database, so opening the store fails.
    test::writeBytes(path, std::string(4096, 'N'));
    Ed2kStateStore store(path);
    EXPECT_FALSE(store.isOpen());
    store.setMeta("k", "v");
    EXPECT_EQ(store.getMeta("k"), "");
    store.saveCredits({{std::string(16, 'a'), 1, 1}});
    EXPECT_TRUE(store.loadCredits().empty());
    store.saveProgress(progress(100, {false}, {}));
    EXPECT_FALSE(store.loadProgress(kGid));
    store.removeProgress(kGid);
    std::string hash = store.loadUserHash();
    EXPECT_EQ(hash.size(), 16u);
    // Without a database the hash is kept in the store object: it stays the same for this store,
    // while another store makes its own.
    EXPECT_EQ(store.loadUserHash(), hash);
    EXPECT_NE(Ed2kStateStore(path).loadUserHash(), hash);
    // The unreadable file is left as it was, neither emptied nor replaced.
    EXPECT_EQ(test::readBytes(path), std::string(4096, 'N'));
    EXPECT_EQ(log.count("ED2K state unavailable: "), 2u) << log.text();  // two stores opened
    EXPECT_EQ(log.count("ED2K user hash cannot be stored"), 2u) << log.text();
}

}  // namespace
}  // namespace tulvo::ed2k
