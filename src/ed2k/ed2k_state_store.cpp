/*
 * Keeps the client's user hash, the credits of other users and the progress of downloads in an
 * SQLite database. The constructor sets db_ only when opening and schema setup have both worked;
 * without it loads return nothing and saves do nothing, except that the user hash is then held in
 * memory. Database errors are logged and not passed on, so callers see a missing value instead of
 * an exception. Progress is stored as one bit per verified part and, for the other parts, one bit
 * per block that is wholly present; loading turns those blocks back into byte ranges.
 */
#include "ed2k/ed2k_state_store.h"

#include <openssl/rand.h>

#include <algorithm>
#include <cstdlib>
#include <exception>

#include "core/log.h"
#include "engine/database.h"
#include "ed2k/part_map.h"

namespace tulvo::ed2k {

namespace {

// Must equal the user_version set at the end of kSchema. If only one of them changed, every start
// would find a foreign version and drop all state.
constexpr int kSchemaVersion = 2;
// Unverified parts are saved in blocks of this many bytes. Stored bitfields don't record the block
// size, so a new value would misread old rows unless the schema version changes too.
constexpr int64_t kProgressBlock = 16384;
constexpr const char* kUserHashKey = "client_hash";

// Runs at every start, hence IF NOT EXISTS. Deleting a row of downloads takes its download_pieces
// along through the cascade. The CHECK makes saving a negative sharing time fail, and with it that
// whole save.
constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS meta(key TEXT PRIMARY KEY, value BLOB NOT NULL);"
    "CREATE TABLE IF NOT EXISTS servers(endpoint TEXT PRIMARY KEY, payload BLOB NOT NULL);"
    "CREATE TABLE IF NOT EXISTS credits(user_hash BLOB PRIMARY KEY, uploaded INTEGER NOT NULL, "
    "downloaded INTEGER NOT NULL);"
    "CREATE TABLE IF NOT EXISTS source_seeds(file_hash BLOB NOT NULL, file_size INTEGER NOT NULL, "
    "ordinal INTEGER NOT NULL, host TEXT NOT NULL, port INTEGER NOT NULL, crypt_options INTEGER NOT NULL, "
    "user_hash BLOB NOT NULL, PRIMARY KEY(file_hash, file_size, ordinal));"
    "CREATE TABLE IF NOT EXISTS downloads(gid TEXT PRIMARY KEY, file_hash BLOB NOT NULL, file_size INTEGER NOT NULL, "
    "link TEXT NOT NULL, path TEXT NOT NULL, modified_time INTEGER NOT NULL, paused INTEGER NOT NULL, "
    "complete INTEGER NOT NULL, sharing_time INTEGER NOT NULL CHECK(sharing_time >= 0), bitfield BLOB NOT NULL, "
    "updated_at INTEGER NOT NULL DEFAULT (unixepoch()));"
    "CREATE TABLE IF NOT EXISTS download_pieces(gid TEXT NOT NULL REFERENCES downloads(gid) ON DELETE CASCADE, "
    "piece_index INTEGER NOT NULL, piece_length INTEGER NOT NULL, bitfield BLOB NOT NULL, "
    "PRIMARY KEY(gid, piece_index));"
    "PRAGMA user_version=2;";

// Must name every table of kSchema: one left out would survive in its old shape, since IF NOT
// EXISTS then skips it. download_pieces goes before downloads, which it refers to.
constexpr const char* kDropAll =
    "DROP TABLE IF EXISTS download_pieces; DROP TABLE IF EXISTS downloads;DROP TABLE IF EXISTS source_seeds; "
    "DROP TABLE IF EXISTS credits;DROP TABLE IF EXISTS servers; DROP TABLE IF EXISTS meta;";

// A file of two and a half parts gives partSize twice and then half of it. The part must begin
// inside the file, or the result is zero or negative.
int64_t partLength(int64_t fileSize, int64_t part)
{
    return std::min(partSize, fileSize - part * partSize);
}

// Rounds up, so one byte past a full part counts as another part, while an exact multiple adds
// none.
uint64_t partCount(int64_t fileSize)
{
    return fileSize <= 0 ? 0 : static_cast<uint64_t>((fileSize + partSize - 1) / partSize);
}

}  // namespace

Ed2kStateStore::Ed2kStateStore(const std::string& path)
{
    try {
        auto db = std::make_unique<Database>(path);
        // SQLite leaves foreign keys off by default and the setting belongs to the connection, so
        // it is made at each opening. removeProgress relies on it for the cascade.
        db->exec("PRAGMA foreign_keys=ON");
        int64_t version = 0;
        {
            // The query has a scope of its own so that it is finished before any table is dropped;
            // SQLite refuses a drop while a read is still active.
            Statement query(*db, "PRAGMA user_version");
            if (query.step())
                version = query.columnInt64(0);
        }
        // A new database reports version 0 and has nothing to drop. Any other unknown version,
        // older or newer, loses all its state.
        if (version != 0 && version != kSchemaVersion) {
            log::warn("Resetting ED2K state of unknown schema version {}", version);
            db->exec(kDropAll);
        }
        db->exec(kSchema);
        // Assigned last, so a database whose setup failed halfway is never used by the other
        // methods.
        db_ = std::move(db);
    } catch (const std::exception& e) {
        log::warn("ED2K state unavailable: {}", e.what());
    }
}

// Defaulted here, where Database is a complete type, as destroying it through its unique_ptr
// requires.
Ed2kStateStore::~Ed2kStateStore() = default;
Ed2kStateStore::Ed2kStateStore(Ed2kStateStore&& other) noexcept = default;
Ed2kStateStore& Ed2kStateStore::operator=(Ed2kStateStore&& other) noexcept = default;

std::string Ed2kStateStore::getMeta(const std::string& key)
{
    if (!db_)
        return {};
    try {
        Statement query(*db_, "SELECT value FROM meta WHERE key=?1");
        query.bindText(1, key);
        // An empty result stands for no database, no such key and a failed read alike.
        return query.step() ? query.columnBlob(0) : std::string();
    } catch (const std::exception& e) {
        log::warn("Cannot read ED2K state: {}", e.what());
        return {};
    }
}

void Ed2kStateStore::setMeta(const std::string& key, const std::string& value)
{
    if (!db_)
        return;
    try {
        Statement update(*db_, "INSERT INTO meta(key, value) VALUES(?1, ?2) "
                               "ON CONFLICT(key) DO UPDATE SET value=excluded.value");
        // Bound as a blob because the user hash is raw bytes and may contain zeros.
        update.bindText(1, key).bindBlob(2, value);
        update.step();
    } catch (const std::exception& e) {
        log::warn("Cannot save ED2K state: {}", e.what());
    }
}

std::string Ed2kStateStore::loadUserHash()
{
    // Without a database the first call makes the hash and later calls return the same one, so it
    // doesn't change during a run.
    if (!db_ && !transientUserHash_.empty())
        return transientUserHash_;
    std::string hash = getMeta(kUserHashKey);
    // Anything that isn't 16 bytes long, the empty string of a missing key included, counts as no
    // hash.
    if (hash.size() == 16)
        return hash;
    hash.assign(16, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(hash.data()), 16) != 1) {
        // Not secret, only unique: the clock still tells two clients apart.
        for (size_t i = 0; i < hash.size(); ++i)
            hash[i] = static_cast<char>(std::rand());
    }
    // The marks by which other clients recognise a modern client's hash.
    hash[5] = static_cast<char>(0x0E);
    // Both marks are set after the random fill, which would overwrite them; the other 14 bytes
    // stay random.
    hash[14] = static_cast<char>(0x6F);
    if (db_) {
        setMeta(kUserHashKey, hash);
    } else {
        // Peers keep credits under this hash: a new one every start loses them.
        log::warn("ED2K user hash cannot be stored; this run uses a new one");
        transientUserHash_ = hash;
    }
    return hash;
}

std::vector<CreditEntry> Ed2kStateStore::loadCredits()
{
    std::vector<CreditEntry> entries;
    if (!db_)
        return entries;
    try {
        Statement query(*db_, "SELECT user_hash, uploaded, downloaded FROM credits");
        // SQLite integers are signed 64-bit; the casts here and in saveCredits undo each other, so
        // the full unsigned range survives. If a read fails midway, the entries read so far are
        // still returned.
        while (query.step())
            entries.push_back({query.columnBlob(0), static_cast<uint64_t>(query.columnInt64(1)),
                               static_cast<uint64_t>(query.columnInt64(2))});
    } catch (const std::exception& e) {
        log::warn("Cannot read ED2K credits: {}", e.what());
    }
    return entries;
}

void Ed2kStateStore::saveCredits(const std::vector<CreditEntry>& entries)
{
    if (!db_)
        return;
    try {
        // One transaction for the whole list, committed only after the last entry. Users not in
        // the list keep their rows, because nothing is deleted.
        Transaction transaction(*db_);
        for (const CreditEntry& entry : entries) {
            Statement update(*db_, "INSERT INTO credits(user_hash, uploaded, downloaded) VALUES(?1, ?2, ?3) "
                                   "ON CONFLICT(user_hash) DO UPDATE SET uploaded=excluded.uploaded, "
                                   "downloaded=excluded.downloaded");
            update.bindBlob(1, entry.userHash)
                .bindInt64(2, static_cast<int64_t>(entry.uploaded))
                .bindInt64(3, static_cast<int64_t>(entry.downloaded));
            update.step();
        }
        transaction.commit();
    } catch (const std::exception& e) {
        log::warn("Cannot save ED2K credits: {}", e.what());
    }
}

std::optional<Ed2kProgress> Ed2kStateStore::loadProgress(Gid gid)
{
    if (!db_)
        return std::nullopt;
    try {
        Ed2kProgress progress;
        progress.gid = gid;
        {
            Statement query(*db_, "SELECT file_hash, file_size, link, path, modified_time, complete, sharing_time, "
                                  "bitfield FROM downloads WHERE gid=?1");
            query.bindText(1, formatGid(gid));
            if (!query.step())
                return std::nullopt;
            progress.fileHash = query.columnBlob(0);
            progress.fileSize = query.columnInt64(1);
            progress.link = query.columnText(2);
            progress.path = query.columnText(3);
            progress.modifiedTime = query.columnInt64(4);
            progress.complete = query.columnInt64(5) != 0;
            progress.sharingTime = query.columnInt64(6);
            // The size has to be read first, since it fixes the number of bits. A blob that is too
            // short leaves the remaining parts unverified.
            progress.verified = unpackBits(query.columnBlob(7), partCount(progress.fileSize));
        }
        // The order matters: the merge below looks only at the last range, and the ranges must
        // come out ascending for saveProgress.
        Statement pieces(*db_, "SELECT piece_index, piece_length, bitfield FROM download_pieces WHERE gid=?1 "
                               "ORDER BY piece_index");
        pieces.bindText(1, formatGid(gid));
        auto& ranges = progress.ranges;
        while (pieces.step()) {
            int64_t index = pieces.columnInt64(0);
            int64_t length = pieces.columnInt64(1);
            if (index < 0 || length < 1 || index * partSize >= progress.fileSize)
                continue;
            int64_t start = index * partSize;
            // A row may claim more than its part holds: it never reaches past the part.
            length = std::min(length, partLength(progress.fileSize, index));
            // Rounds up: a length of 20000 has two blocks, the second holding only 3616 bytes.
            size_t blocks = static_cast<size_t>((length + kProgressBlock - 1) / kProgressBlock);
            std::vector<bool> bits = unpackBits(pieces.columnBlob(2), blocks);
            for (size_t j = 0; j < blocks; ++j) {
                if (!bits[j])
                    continue;
                int64_t begin = start + static_cast<int64_t>(j) * kProgressBlock;
                int64_t end = std::min(start + length, begin + kProgressBlock);
                // Blocks that touch become one range: in part 0, blocks 0, 1 and 3 give 0 to 32768
                // and 49152 to 65536. This also joins across parts, because a part's last block is
                // cut at the part's end, where the next part begins.
                if (!ranges.empty() && ranges.back().second == begin)
                    ranges.back().second = end;
                else
                    ranges.emplace_back(begin, end);
            }
        }
        return progress;
    } catch (const std::exception& e) {
        log::warn("Cannot read ED2K progress: {}", e.what());
        return std::nullopt;
    }
}

void Ed2kStateStore::saveProgress(const Ed2kProgress& progress)
{
    if (!db_)
        return;
    try {
        const std::string gid = formatGid(progress.gid);
        // The download row and its pieces change together or not at all, so a failed save doesn't
        // leave new bits beside old blocks.
        Transaction transaction(*db_);
        {
            // The row is updated in place; replacing it would delete it first and cascade to its
            // pieces. It must exist before the pieces that refer to it. paused starts at 0 and an
            // update leaves it alone.
            Statement update(
                *db_,
                "INSERT INTO downloads(gid, file_hash, file_size, link, path, modified_time, paused, complete, "
                "sharing_time, bitfield, updated_at) VALUES(?1, ?2, ?3, ?4, ?5, ?6, 0, ?7, ?8, ?9, unixepoch()) "
                "ON CONFLICT(gid) DO UPDATE SET file_hash=excluded.file_hash, file_size=excluded.file_size, "
                "link=excluded.link, path=excluded.path, modified_time=excluded.modified_time, "
                "complete=excluded.complete, sharing_time=excluded.sharing_time, bitfield=excluded.bitfield, "
                "updated_at=excluded.updated_at");
            update.bindText(1, gid)
                .bindBlob(2, progress.fileHash)
                .bindInt64(3, progress.fileSize)
                .bindText(4, progress.link)
                .bindText(5, progress.path)
                .bindInt64(6, progress.modifiedTime)
                .bindInt64(7, progress.complete ? 1 : 0)
                .bindInt64(8, progress.sharingTime)
                .bindBlob(9, packBits(progress.verified));
            update.step();
        }
        {
            // Old rows go first: a part verified since the last save gets no new row and would
            // keep its stale one, and the plain INSERT below would clash with rows still there.
            Statement clear(*db_, "DELETE FROM download_pieces WHERE gid=?1");
            clear.bindText(1, gid);
            clear.step();
        }
        const uint64_t parts = partCount(progress.fileSize);
        for (uint64_t part = 0; part < parts; ++part) {
            // Verified parts need no block row, so their bytes come back from loadProgress in
            // verified and not in ranges. A verified list that is too short counts the missing
            // parts as unverified.
            if (part < progress.verified.size() && progress.verified[part])
                continue;
            const int64_t start = static_cast<int64_t>(part) * partSize;
            const int64_t length = partLength(progress.fileSize, static_cast<int64_t>(part));
            const size_t blocks = static_cast<size_t>((length + kProgressBlock - 1) / kProgressBlock);
            std::vector<bool> bits(blocks, false);
            bool any = false;
            // Ranges are ascending: skip those that end before the part.
            auto range = std::lower_bound(progress.ranges.begin(), progress.ranges.end(), start,
                                          [](const auto& r, int64_t at) { return r.second <= at; });
            // Stops at the first range that begins past the part. A range covering several parts
            // is met again in each of them.
            for (; range != progress.ranges.end() && range->first < start + length; ++range) {
                for (size_t j = 0; j < blocks; ++j) {
                    int64_t begin = start + static_cast<int64_t>(j) * kProgressBlock;
                    int64_t end = std::min(start + length, begin + kProgressBlock);
                    // Only a block lying wholly inside one range counts, so no byte is claimed
                    // that isn't there. The range 0 to 20000 saves block 0 and gives up the last
                    // 3616 bytes. Touching ranges must already be merged: 0 to 8192 and 8192 to
                    // 16384 would save nothing.
                    if (range->first <= begin && end <= range->second) {
                        bits[j] = true;
                        any = true;
                    }
                }
            }
            // A part without a whole block gets no row, which loadProgress reads as nothing
            // present.
            if (!any)
                continue;
            Statement insert(*db_, "INSERT INTO download_pieces(gid, piece_index, piece_length, bitfield) "
                                   "VALUES(?1, ?2, ?3, ?4)");
            insert.bindText(1, gid)
                .bindInt64(2, static_cast<int64_t>(part))
                .bindInt64(3, length)
                .bindBlob(4, packBits(bits));
            insert.step();
        }
        transaction.commit();
    } catch (const std::exception& e) {
        log::warn("Cannot save ED2K progress: {}", e.what());
    }
}

void Ed2kStateStore::removeProgress(Gid gid)
{
    if (!db_)
        return;
    try {
        // The pieces go with the row through the cascade. An unknown gid matches no row and is no
        // error.
        Statement remove(*db_, "DELETE FROM downloads WHERE gid=?1");
        remove.bindText(1, formatGid(gid));
        remove.step();
    } catch (const std::exception& e) {
        log::warn("Cannot remove ED2K progress: {}", e.what());
    }
}

std::string Ed2kStateStore::packBits(const std::vector<bool>& bits)
{
    // The highest bit of each byte comes first. Ten bits with 0 and 9 set take two bytes, 0x80 and
    // 0x40. This order is the stored format, and unpackBits must read it the same way.
    std::string blob((bits.size() + 7) / 8, '\0');
    for (size_t i = 0; i < bits.size(); ++i)
        if (bits[i])
            blob[i / 8] = static_cast<char>(static_cast<unsigned char>(blob[i / 8]) | (0x80u >> (i % 8)));
    return blob;
}

std::vector<bool> Ed2kStateStore::unpackBits(const std::string& blob, size_t count)
{
    std::vector<bool> bits(count, false);
    // count decides the size of the result, not the blob: missing bytes read as false and extra
    // ones are ignored, so a damaged row can't cause a read past its end.
    for (size_t i = 0; i < count && i / 8 < blob.size(); ++i)
        bits[i] = (static_cast<unsigned char>(blob[i / 8]) & (0x80u >> (i % 8))) != 0;
    return bits;
}

}  // namespace tulvo::ed2k
