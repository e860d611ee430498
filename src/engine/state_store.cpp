/*
 * Keeps one resume row per download in an SQLite table and creates the state's sub-directories on
 * demand. prepare lets a pool thread open the database; until that ends, saves and removals queue
 * in waiting_, while reads block in database(). adoptOpened then takes the connection, replays the
 * queue in order and posts the callbacks held in committed_. Apart from the Opening struct, which
 * its mutex guards, the members are touched on the loop without locks. The row methods turn
 * database exceptions into warnings, whereas database() itself throws.
 */
#include "engine/state_store.h"

#include <sys/stat.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <mutex>

#include <fmt/format.h>

#include "core/log.h"
#include "core/path.h"
#include "core/text.h"
#include "core/uri.h"
#include "engine/database.h"
#include "engine/work_pool.h"

namespace tulvo {

namespace {

constexpr std::string_view kStreamDir = "stream";
constexpr std::string_view kDatabaseFile = "state.db";

// Runs at every open. IF NOT EXISTS leaves an existing table as it is, so a column added here does
// not reach databases that already have the table.
constexpr std::string_view kCreateTable =
    "CREATE TABLE IF NOT EXISTS downloads(gid TEXT PRIMARY KEY, uri TEXT NOT NULL, path TEXT NOT NULL, "
    "etag TEXT NOT NULL, last_modified TEXT NOT NULL, total_length INTEGER NOT NULL, completed_length "
    "INTEGER NOT NULL, completed_ranges TEXT NOT NULL, updated_at INTEGER NOT NULL DEFAULT "
    "(unixepoch()));";
// load reads these columns by position, so a change of order here needs the same change there.
constexpr std::string_view kSelectByGid =
    "SELECT uri,etag,last_modified,total_length,completed_ranges,path FROM downloads WHERE gid=?1";
constexpr std::string_view kDeleteOtherByPath = "DELETE FROM downloads WHERE path=?1 AND gid<>?2";
// A known gid keeps its single row and has its other columns overwritten; "excluded" is the row
// the INSERT tried to add.
constexpr std::string_view kUpsert =
    "INSERT INTO downloads(gid,uri,path,etag,last_modified,total_length,completed_length,completed_ranges,"
    "updated_at) VALUES(?1,?2,?3,?4,?5,?6,?7,?8,unixepoch()) ON CONFLICT(gid) DO UPDATE SET "
    "uri=excluded.uri,path=excluded.path,etag=excluded.etag,last_modified=excluded.last_modified,"
    "total_length=excluded.total_length,completed_length=excluded.completed_length,"
    "completed_ranges=excluded.completed_ranges,updated_at=excluded.updated_at";
// Has no path condition because donorFor compares paths with samePath, which SQL cannot call.
constexpr std::string_view kSelectOthers = "SELECT gid,path FROM downloads WHERE gid<>?1";
constexpr std::string_view kDeleteByGid = "DELETE FROM downloads WHERE gid=?1";
constexpr std::string_view kRekey = "UPDATE downloads SET gid=?1 WHERE gid=?2";

// A crash may lose the newest changes of the rows, as it may under
// synchronous=NORMAL anyway; what a row says is checked against its file and
// the server's validators before it is trusted. The exit need not sync them.
std::unique_ptr<Database> openResumeDatabase(const std::string& path, int busyTimeoutMs)
{
    // Works from its arguments alone, since it may run on a pool thread while the loop goes on
    // using the store.
    auto db = std::make_unique<Database>(path, busyTimeoutMs);
    db->keepLogAtClose();
    db->exec(std::string(kCreateTable));
    return db;
}

std::string environment(const char* name)
{
    // getenv gives null for an unset variable, and a std::string must not be built from null.
    // Unset and empty look the same to the caller.
    const char* value = std::getenv(name);
    return value ? value : "";
}

}  // namespace

std::string decideStateDir(std::string_view stateDirOption)
{
    std::string dir(stateDirOption);
    if (dir.empty()) {
        const std::string stateHome = environment("XDG_STATE_HOME");
        if (!stateHome.empty() && pathFromUtf8(stateHome).is_absolute()) {
            dir = resolvePath(stateHome, "tulvex");
        } else {
            const std::string home = homeDirectory();
            if (!home.empty())
                dir = resolvePath(home, ".local/state/tulvex");
        }
    }
    // With an error code the call does not throw for a file system error; the path is then
    // returned as it was decided.
    std::error_code ec;
    auto absolute = std::filesystem::absolute(pathFromUtf8(dir), ec);
    return pathToUtf8(ec ? pathFromUtf8(dir) : absolute);
}

// The open on a pool thread and its result, which the loop takes when it
// needs the database or when the open's completion comes, whichever is first.
struct StateStore::Opening {
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
    // Null when the open failed: the first use tries again and says why.
    std::unique_ptr<Database> db;
};

StateStore::StateStore(std::string dir)
    : dir_(std::move(dir)), busyTimeoutMs_(Database::kBusyTimeoutMs), self_(std::make_shared<StateStore*>(this))
{
}

// The callbacks are dropped before the adoption, which would otherwise post them to the pool. The
// adoption blocks until the pool thread has finished the open, so the posted job must still be
// able to run.
StateStore::~StateStore()
{
    // Rows that still wait for the open are written, not lost; what waits
    // for them goes with the loop.
    committed_.clear();
    if (opening_)
        adoptOpened();
}

std::string StateStore::directory(std::string_view name)
{
    std::string path = resolvePath(dir_, std::string(name));
    // The state holds download addresses and paths: it is private to the user.
    makeDirectories(pathFromUtf8(path), 0700);  // a failure shows in the caller's own file operation
    return path;
}

// Also creates the "stream" directory, so the path is ready to open.
std::string StateStore::databasePath()
{
    return resolvePath(directory(kStreamDir), std::string(kDatabaseFile));
}

void StateStore::prepare(WorkPool& pool)
{
    // A second call does nothing while the database is open or being opened.
    if (db_ || opening_)
        return;
    auto opening = std::make_shared<Opening>();
    opening_ = opening;
    // The job owns copies of the path and the timeout and shares the Opening, so it never reads
    // the store from the pool thread. A later setBusyTimeout does not affect this open. The pool
    // is held by reference and must outlive the job.
    pool.post([&pool, opening, store = std::weak_ptr<StateStore*>(self_), path = databasePath(),
               timeout = busyTimeoutMs_] {
        std::unique_ptr<Database> db;
        try {
            db = openResumeDatabase(path, timeout);
        } catch (...) {
            db.reset();
        }
        {
            std::lock_guard lock(opening->mutex);
            opening->db = std::move(db);
            opening->finished = true;
        }
        opening->done.notify_all();
        pool.complete([store, opening] {
            // The weak pointer is empty once the store is gone. The comparison fails when some use
            // of the store has already taken this open, so it is not adopted twice.
            if (auto alive = store.lock(); alive && (*alive)->opening_ == opening)
                (*alive)->adoptOpened();
        });
    });
}

bool StateStore::openFinished() const
{
    // The pool thread sets the flag under the same mutex. Callers check first that opening_ is
    // set.
    std::lock_guard lock(opening_->mutex);
    return opening_->finished;
}

void StateStore::adoptOpened()
{
    // Cleared before the replay: saveNow and removeNow call database(), which would enter this
    // function again if opening_ were still set.
    std::shared_ptr<Opening> opening = std::move(opening_);
    opening_.reset();
    std::unique_lock lock(opening->mutex);
    // Blocks the loop if the pool is still busy; the predicate returns at once when the open ended
    // before the wait began.
    opening->done.wait(lock, [&] { return opening->finished; });
    if (opening->db)
        db_ = std::move(opening->db);
    lock.unlock();
    std::vector<std::variant<ResumeRecord, Gid>> waiting = std::move(waiting_);
    waiting_.clear();
    // If the pool's open failed, db_ is still null here and the first step makes database() try
    // again; a further failure ends as a warning.
    for (const auto& step : waiting) {
        if (const auto* record = std::get_if<ResumeRecord>(&step))
            saveNow(*record);
        else
            removeNow(std::get<Gid>(step));
    }
    // Posted, not run here: the open may be taken inside any use of the store.
    auto committed = std::move(committed_);
    committed_.clear();
    for (auto& [pool, then] : committed)
        pool->complete(std::move(then));
}

Database& StateStore::database()
{
    if (opening_)
        adoptOpened();
    if (!db_)
        db_ = openResumeDatabase(databasePath(), busyTimeoutMs_);
    return *db_;
}

// No row, unreadable ranges and a database failure all give no value. The uri comes back as
// saveNow stored it, after redactUri, so it can differ from the one that was saved.
std::optional<ResumeRecord> StateStore::load(Gid gid)
{
    try {
        Statement select(database(), kSelectByGid);
        select.bindText(1, formatGid(gid));
        if (!select.step())
            return std::nullopt;
        auto ranges = parseRanges(select.columnText(4));
        if (!ranges)
            return std::nullopt;
        return ResumeRecord{gid,
                            select.columnText(0),
                            select.columnText(5),
                            select.columnText(1),
                            select.columnText(2),
                            select.columnInt64(3),
                            std::move(*ranges)};
    } catch (const std::exception& e) {
        warnOnce(fmt::format("Resume data unavailable: {}", e.what()));
        return std::nullopt;
    }
}

void StateStore::save(const ResumeRecord& record)
{
    // Only saves of the same GID are dropped; removals stay. Save, remove, save leaves remove,
    // save, which ends in the same row.
    if (opening_ && !openFinished()) {
        // The last save of a download is the one that counts.
        std::erase_if(waiting_, [&](const auto& step) {
            const auto* earlier = std::get_if<ResumeRecord>(&step);
            return earlier && earlier->gid == record.gid;
        });
        waiting_.emplace_back(record);
        return;
    }
    // If the open has finished but was not yet taken, database() inside saveNow replays the
    // waiting rows first, so this one still lands after them.
    saveNow(record);
}

void StateStore::save(const ResumeRecord& record, WorkPool& pool, std::function<void()> committed)
{
    save(record);
    // opening_ is still set here only if the row was queued; otherwise saveNow has already written
    // it or warned.
    if (opening_)
        committed_.emplace_back(&pool, std::move(committed));
    else
        pool.complete(std::move(committed));
}

void StateStore::warnOnce(std::string text)
{
    // A store that cannot be written fails every save of every download the
    // same way: said once, it stays readable.
    if (text == lastWarning_)
        return;
    log::warn("{}", text);
    // Only the latest text is remembered, so a different warning in between lets the earlier one
    // be logged again.
    lastWarning_ = std::move(text);
}

void StateStore::saveNow(const ResumeRecord& record)
{
    try {
        const int64_t completed = rangesLength(record.ranges);
        const std::string gid = formatGid(record.gid);
        // Fetched before the transaction begins, because database() may replay waiting saves, each
        // of which opens a transaction of its own.
        Database& db = database();
        Transaction transaction(db);
        {
            // Any other download's row with exactly this path text goes first, in the same
            // transaction, so the path passes to this GID in one step.
            Statement remove(db, kDeleteOtherByPath);
            remove.bindText(1, record.path).bindText(2, gid);
            remove.step();
            Statement upsert(db, kUpsert);
            upsert.bindText(1, gid)
                .bindText(2, redactUri(record.uri))  // the row is informational; no secrets on disk
                .bindText(3, record.path)
                .bindText(4, record.etag)
                .bindText(5, record.lastModified)
                .bindInt64(6, record.totalLength)
                .bindInt64(7, completed)
                .bindText(8, formatRanges(record.ranges));
            upsert.step();
        }
        transaction.commit();
    } catch (const std::exception& e) {
        warnOnce(fmt::format("Could not save resume data: {}", e.what()));
    }
}

// Walks the other rows and returns the first whose path matches; with no ORDER BY, which of
// several matches wins is not fixed. Database errors pass to the callers, which catch them.
std::string StateStore::donorFor(const std::string& path, const std::string& own)
{
    Statement select(database(), kSelectOthers);
    select.bindText(1, own);
    while (select.step()) {
        std::string candidate = select.columnText(0);
        if (!candidate.empty() && samePath(select.columnText(1), path))
            return candidate;
    }
    return {};
}

std::optional<ResumeRecord> StateStore::peek(const std::string& path, Gid gid)
{
    std::optional<Gid> donor;
    try {
        donor = parseGid(donorFor(path, formatGid(gid)));
    } catch (const std::exception& e) {
        warnOnce(fmt::format("Resume data unavailable: {}", e.what()));
    }
    // The record carries the donor's GID, not the one passed in.
    return donor ? load(*donor) : std::nullopt;
}

std::optional<ResumeRecord> StateStore::adopt(const std::string& path, Gid gid)
{
    try {
        const std::string own = formatGid(gid);
        Database& db = database();
        Transaction transaction(db);
        const std::string donor = donorFor(path, own);
        if (donor.empty())
            return std::nullopt;
        {
            // gid is the primary key, so our own row must go before the donor's can take its GID.
            // This happens only once a donor is found; without one our row stays.
            Statement remove(db, kDeleteByGid);
            remove.bindText(1, own);
            remove.step();
            Statement rekey(db, kRekey);
            rekey.bindText(1, own).bindText(2, donor);
            rekey.step();
        }
        transaction.commit();
    } catch (const std::exception& e) {
        warnOnce(fmt::format("Resume data unavailable: {}", e.what()));
        return std::nullopt;
    }
    // Read back under the new GID. The path keeps the donor's spelling, since the rekey changes
    // nothing but gid.
    return load(gid);
}

void StateStore::remove(Gid gid)
{
    if (opening_ && !openFinished()) {
        // Queued behind any waiting save of this GID, so the replay writes that row and then
        // deletes it.
        waiting_.emplace_back(gid);
        return;
    }
    removeNow(gid);
}

void StateStore::removeNow(Gid gid)
{
    try {
        Statement remove(database(), kDeleteByGid);
        remove.bindText(1, formatGid(gid));
        remove.step();
    } catch (const std::exception& e) {
        warnOnce(fmt::format("Could not remove resume data: {}", e.what()));
    }
}

std::string formatRanges(const ByteRanges& ranges)
{
    std::string text;
    for (const auto& [start, end] : ranges) {
        if (!text.empty())
            text += ',';
        fmt::format_to(std::back_inserter(text), "{}-{}", start, end);
    }
    return text;
}

// One bad piece rejects the whole text. "5-5" is refused as empty and "0-5,4-9" as overlapping,
// but "0-5,5-9" passes because the end is exclusive.
std::optional<ByteRanges> parseRanges(std::string_view text)
{
    ByteRanges ranges;
    for (const auto& piece : split(text, ',', false)) {
        const auto dash = piece.find('-');
        if (dash == std::string::npos)
            return std::nullopt;
        auto start = parseUnsigned(std::string_view(piece).substr(0, dash));
        auto end = parseUnsigned(std::string_view(piece).substr(dash + 1));
        if (!start || !end || *start >= *end)
            return std::nullopt;
        if (!ranges.empty() && *start < ranges.back().second)
            return std::nullopt;
        ranges.emplace_back(*start, *end);
    }
    return ranges;
}

// "0-1048576,2097152-3000000" gives 1048576 + 902848 = 1951424. Overlapping ranges would be
// counted twice, so the input must keep the ByteRanges order.
int64_t rangesLength(const ByteRanges& ranges)
{
    int64_t length = 0;
    for (const auto& [start, end] : ranges)
        length += end - start;
    return length;
}

ByteRanges clipRangesToSize(const ByteRanges& ranges, int64_t size)
{
    ByteRanges kept;
    for (const auto& [start, end] : ranges) {
        // Ranges ascend, so the first one starting at or past the size ends the search. With size
        // 2500000, "0-1048576,2097152-3000000" becomes "0-1048576,2097152-2500000".
        if (start >= size)
            break;
        kept.emplace_back(start, std::min(end, size));
    }
    return kept;
}

}  // namespace tulvo
