/*
 * Keeps the media state of downloads in one SQLite database per media directory, where each store
 * object works on the rows of its own GID. Opening it creates the file with private access and
 * rebuilds the tables when the schema number differs. Ordinary commits return before the disk has
 * them; a background thread then syncs the write-ahead log, touching only that file and a few
 * flags, not the connection. The check methods compare a resumed run with what was recorded and
 * either drop the recorded segments or refuse. Cleaning up works from the same rows and from the
 * folder names.
 */
#include "media/media_state_store.h"

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <set>
#include <stdexcept>
#include <vector>

#include "core/log.h"
#include "core/path.h"
#include "media/media_paths.h"
#include "media/segment_journal.h"

namespace tulvo::media {

namespace {

// Each of these has a gid column, which removing a task, rebuilding the schema and looking for
// unused folders rely on. A table added to the schema must be listed here too, or its rows outlive
// their task.
constexpr const char* kTables[] = {
    "media_tasks",  "media_segments",  "media_identity",   "media_manifests",
    "media_tracks", "media_selections", "media_publication", "media_kept",
};

// Run at each open, hence IF NOT EXISTS. The inserts below give values by position, so the column
// order here is part of their contract. The number set at the end must equal kSchemaVersion: if it
// differed, each open would drop all recorded state.
constexpr std::string_view kSchema =
    "CREATE TABLE IF NOT EXISTS media_tasks(gid TEXT PRIMARY KEY,path TEXT NOT NULL,protocol TEXT NOT NULL,"
    "live INTEGER NOT NULL,duration INTEGER NOT NULL,completed_duration INTEGER NOT NULL,completed INTEGER "
    "NOT NULL,state TEXT NOT NULL);"
    "CREATE TABLE IF NOT EXISTS media_segments(gid TEXT NOT NULL,period INTEGER NOT NULL,track TEXT NOT "
    "NULL,number INTEGER NOT NULL,start INTEGER NOT NULL,duration INTEGER NOT NULL,path TEXT NOT NULL,init "
    "TEXT NOT NULL,type TEXT NOT NULL,discontinuity INTEGER NOT NULL,time_offset INTEGER NOT NULL,hls "
    "INTEGER NOT NULL,bytes INTEGER NOT NULL,digest TEXT NOT NULL,init_digest TEXT NOT NULL,PRIMARY "
    "KEY(gid,period,track,number));"
    "CREATE TABLE IF NOT EXISTS media_identity(gid TEXT PRIMARY KEY,value TEXT NOT NULL);"
    "CREATE TABLE IF NOT EXISTS media_manifests(gid TEXT NOT NULL,name TEXT NOT NULL,digest TEXT NOT "
    "NULL,PRIMARY KEY(gid,name));"
    "CREATE TABLE IF NOT EXISTS media_tracks(gid TEXT NOT NULL,id TEXT NOT NULL,type TEXT NOT NULL,language "
    "TEXT NOT NULL,codec TEXT NOT NULL,width INTEGER NOT NULL,height INTEGER NOT NULL,bandwidth INTEGER NOT "
    "NULL,selected INTEGER NOT NULL,PRIMARY KEY(gid,id));"
    "CREATE TABLE IF NOT EXISTS media_selections(gid TEXT NOT NULL,period INTEGER NOT NULL,type TEXT NOT "
    "NULL,identity TEXT NOT NULL,PRIMARY KEY(gid,period,type));"
    "CREATE TABLE IF NOT EXISTS media_publication(gid TEXT PRIMARY KEY,output TEXT NOT NULL,staging TEXT "
    "NOT NULL,digest TEXT NOT NULL,bytes INTEGER NOT NULL);"
    // Files fetched ahead of their segments' turn and kept when the run
    // stopped or in case it crashes: found again by name like recorded ones.
    "CREATE TABLE IF NOT EXISTS media_kept(gid TEXT NOT NULL,path TEXT NOT NULL,PRIMARY KEY(gid,path));"
    // Looked up by file: shared files, and the cache's recorded files.
    "CREATE INDEX IF NOT EXISTS media_segments_path ON media_segments(gid,path);"
    "CREATE INDEX IF NOT EXISTS media_segments_init ON media_segments(gid,init);"
    " PRAGMA user_version=4;";

// The database holds URLs and the captured plan: its directory and file are
// made without group or other access before SQLite opens it (SQLite gives
// its journal files the database file's mode).
Database openPrivate(const std::string& mediaDir)
{
    try {
        createDirectories(mediaDir, DirectoryAccess::Private);
    } catch (const std::filesystem::filesystem_error& error) {
        const int refused = error.code().value();
        // A directory that refuses may still hold a usable database, so these three errors are
        // left to the open below. Others, such as a full disk, are thrown on.
        if (refused != EACCES && refused != EROFS && refused != EPERM)
            throw;
        // The open names the state directory that refuses and why.
    }
    const std::string file = pathToUtf8(longPath(mediaDatabasePath(mediaDir)));
    // O_EXCL makes this succeed only for a new file, which thereby gets mode 0600 from its first
    // moment; O_NOFOLLOW refuses a symbolic link in its place.
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0)
        ::close(fd);  // an existing file keeps its mode; any other failure shows in the open
    return Database(file);
}

bool nonzero(int64_t value) { return value != 0; }

// Runs `write` with commits that are durable when they return, and with
// them every earlier commit (the write-ahead log is synced in order).
void waitingForDisk(Database& db, const std::function<void()>& write)
{
    // SQLite does not change this setting inside a transaction, so the caller must not have one
    // open; `write` begins its own.
    db.exec("PRAGMA synchronous=FULL;");
    try {
        write();
    } catch (...) {
        // Restored on failure too, or each later commit on this connection would wait for the
        // disk.
        db.exec("PRAGMA synchronous=NORMAL;");
        throw;
    }
    db.exec("PRAGMA synchronous=NORMAL;");
}

}  // namespace

std::string mediaDatabasePath(const std::string& mediaDir) { return resolvePath(mediaDir, "state.db"); }

std::string mediaTaskDir(const std::string& mediaDir, const std::string& gid)
{
    return resolvePath(resolvePath(mediaDir, "tasks"), gid);
}

std::string stagingPath(const std::string& output, const std::string& gid)
{
    return output + "." + gid + std::string(kStagingSuffix);
}

MediaStateStore::MediaStateStore(const std::string& mediaDir, std::string gid)
    : db_(openPrivate(mediaDir)), gid_(std::move(gid)), logPath_(mediaDatabasePath(mediaDir) + "-wal")
{
    // Commits do not wait for the disk unless asked: what the next waiting
    // commit, or the store's thread, has not synced yet is lost to a crash
    // of the machine only, and what was lost is fetched or derived again.
    db_.exec("PRAGMA synchronous=NORMAL;");
    // Dropping, creating and setting the version number commit together, so a crash in between
    // leaves the old schema whole and the next open starts again.
    Transaction transaction(db_);
    int64_t version = -1;
    {
        // The inner block ends the query before the tables are dropped; SQLite refuses a DROP
        // while a read is still open on the connection.
        Statement query(db_, "PRAGMA user_version");
        if (query.step())
            version = query.columnInt64(0);
    }
    if (version != kSchemaVersion) {
        // Nothing of an older schema is migrated: its working directories
        // and rows go, and those downloads start over.
        std::filesystem::remove_all(longPath(resolvePath(mediaDir, "tasks")));
        // A new database reports version 0 and comes through here as well, where IF EXISTS lets
        // the drops pass without a table.
        for (const char* table : kTables)
            db_.exec(std::string("DROP TABLE IF EXISTS ") + table);
    }
    db_.exec(std::string(kSchema));
    transaction.commit();
}

// A sync already asked for is still carried out, since syncLogs looks at the pending flag before
// it returns. The join keeps the mutex, the flags and the path alive until the thread has ended.
MediaStateStore::~MediaStateStore()
{
    {
        // Set under the mutex, so the thread cannot test its condition, miss the change and then
        // sleep through the notification.
        std::lock_guard lock(syncMutex_);
        syncStopping_ = true;
    }
    syncWanted_.notify_one();
    if (syncer_.joinable())
        syncer_.join();
}

// Asks the background thread for a sync and returns at once. Requests made while one is running
// collapse into a single further pass, which covers them all because the log is synced as a whole.
void MediaStateStore::syncLogLater()
{
    {
        std::lock_guard lock(syncMutex_);
        syncPending_ = true;
    }
    syncWanted_.notify_one();
    // The thread starts with the first request; it tests its condition before it sleeps, so the
    // notification sent before it existed is not missed. syncer_ is read without the lock, so
    // calls must come from one thread at a time.
    if (!syncer_.joinable())
        syncer_ = std::thread([this] { syncLogs(); });
}

void MediaStateStore::syncLogs()
{
    std::unique_lock lock(syncMutex_);
    while (true) {
        syncWanted_.wait(lock, [this] { return syncPending_ || syncStopping_; });
        // The wait ended without a pending sync, so the store is closing and nothing is left to
        // do.
        if (!syncPending_)
            return;
        // Cleared before the sync starts: a commit that arrives meanwhile sets it again and gets a
        // pass of its own.
        syncPending_ = false;
        // Released during the slow disk work, so that a commit asking for the next sync is not
        // held up.
        lock.unlock();
        try {
            syncFile(logPath_);
        } catch (const std::exception& error) {
            log::debug("media: the state log is synchronized with the next group: {}", error.what());
            // Makes a later saveCommits commit durably, which syncs the log together with the
            // groups this pass failed to.
            syncFailed_ = true;
        }
        lock.lock();
    }
}

std::optional<Publication> MediaStateStore::publication()
{
    Statement query(db_, "SELECT output,staging,digest,bytes FROM media_publication WHERE gid=?");
    query.bindText(1, gid_);
    if (!query.step())
        return std::nullopt;
    return Publication{query.columnText(0), query.columnText(1), query.columnText(2), query.columnInt64(3)};
}

void MediaStateStore::removeTask()
{
    // One transaction over all tables, so a crash cannot leave a task with part of its rows.
    Transaction transaction(db_);
    for (const char* table : kTables) {
        Statement remove(db_, std::string("DELETE FROM ") + table + " WHERE gid=?");
        remove.bindText(1, gid_);
        remove.step();
    }
    transaction.commit();
}

void MediaStateStore::keepCompletion(const MediaRow& row)
{
    // Drops what only a resumed transfer needs. The identity, the tracks and a pending publication
    // stay, and the task row is rewritten in the same transaction, so the final state and the
    // missing segments become visible together.
    Transaction transaction(db_);
    for (const char* table : {"media_segments", "media_manifests", "media_selections", "media_kept"}) {
        Statement remove(db_, std::string("DELETE FROM ") + table + " WHERE gid=?");
        remove.bindText(1, gid_);
        remove.step();
    }
    saveTask(row);
    transaction.commit();
}

// Opens no transaction itself, so that keepCompletion and saveCommits can include it in theirs.
void MediaStateStore::saveTask(const MediaRow& row)
{
    // gid is the primary key, so the task's earlier row is replaced. Values follow the column
    // order of the schema; the column "completed" holds downloadedLength.
    Statement save(db_, "INSERT OR REPLACE INTO media_tasks VALUES(?,?,?,?,?,?,?,?)");
    save.bindText(1, gid_)
        .bindText(2, row.path)
        .bindText(3, row.protocol)
        .bindInt64(4, row.live ? 1 : 0)
        .bindInt64(5, row.duration)
        .bindInt64(6, row.completedDuration)
        .bindInt64(7, row.downloadedLength)
        .bindText(8, row.state);
    save.step();
}

void MediaStateStore::saveTracks(const std::vector<Track>& tracks)
{
    Transaction transaction(db_);
    {
        // The old set goes first, because a track missing from the new list would otherwise
        // remain. Readers see either the old set or the new one, since both steps share a
        // transaction.
        Statement clear(db_, "DELETE FROM media_tracks WHERE gid=?");
        clear.bindText(1, gid_);
        clear.step();
    }
    for (const Track& track : tracks) {
        // A plain INSERT: the ids in one list must differ, as (gid,id) is the key.
        Statement insert(db_, "INSERT INTO media_tracks VALUES(?,?,?,?,?,?,?,?,?)");
        insert.bindText(1, gid_)
            .bindText(2, track.id)
            .bindText(3, track.type)
            .bindText(4, track.language)
            .bindText(5, track.codec)
            .bindInt64(6, track.width)
            .bindInt64(7, track.height)
            .bindInt64(8, track.bandwidth)
            .bindInt64(9, track.selected ? 1 : 0);
        insert.step();
    }
    transaction.commit();
}

bool MediaStateStore::loadTask(MediaRow& row)
{
    // Filled in a copy, so `row` is unchanged when there is no stored task or a read throws.
    // Fields that are not stored, such as the error, keep the caller's values.
    MediaRow loaded = row;
    {
        Statement query(db_, "SELECT path,protocol,live,duration,completed_duration,completed,state FROM "
                             "media_tasks WHERE gid=?");
        query.bindText(1, gid_);
        if (!query.step())
            return false;
        loaded.path = query.columnText(0);
        loaded.protocol = query.columnText(1);
        loaded.live = nonzero(query.columnInt64(2));
        loaded.duration = query.columnInt64(3);
        loaded.completedDuration = query.columnInt64(4);
        loaded.downloadedLength = query.columnInt64(5);
        loaded.state = query.columnText(6);
    }
    // The caller's tracks are replaced and not merged; a task saved without tracks ends up with an
    // empty list.
    loaded.tracks.clear();
    Statement tracks(db_, "SELECT id,type,language,codec,width,height,bandwidth,selected FROM media_tracks "
                          "WHERE gid=? ORDER BY id");
    tracks.bindText(1, gid_);
    while (tracks.step()) {
        Track track;
        track.id = tracks.columnText(0);
        track.type = tracks.columnText(1);
        track.language = tracks.columnText(2);
        track.codec = tracks.columnText(3);
        track.width = static_cast<int32_t>(tracks.columnInt64(4));
        track.height = static_cast<int32_t>(tracks.columnInt64(5));
        track.bandwidth = tracks.columnInt64(6);
        track.selected = nonzero(tracks.columnInt64(7));
        loaded.tracks.push_back(std::move(track));
    }
    row = std::move(loaded);
    return true;
}

namespace {

// readSegment reads these by position, 0 to 13, so a change here must be made there too. gid is
// left out because the queries that use this list already select by it.
constexpr const char* kSegmentColumns =
    "period,track,number,start,duration,path,init,type,discontinuity,time_offset,hls,bytes,digest,init_digest";

MediaSegment readSegment(const Statement& query)
{
    MediaSegment segment;
    segment.period = query.columnInt64(0);
    segment.track = query.columnText(1);
    segment.number = query.columnInt64(2);
    segment.start = query.columnInt64(3);
    segment.duration = query.columnInt64(4);
    segment.path = query.columnText(5);
    segment.init = query.columnText(6);
    segment.type = query.columnText(7);
    segment.discontinuity = query.columnInt64(8);
    segment.timeOffset = query.columnInt64(9);
    segment.hls = query.columnInt64(10) != 0;
    segment.bytes = query.columnInt64(11);
    segment.digest = query.columnText(12);
    segment.initDigest = query.columnText(13);
    return segment;
}

// The first text after every text that begins with `prefix`.
std::string prefixEnd(std::string prefix)
{
    // A byte of 0xff cannot be raised, so it is dropped and the one before it is raised: "a"
    // followed by 0xff gives "b". A prefix ending in "-" gives the same text ending in ".", the
    // next character. An empty prefix stays empty.
    while (!prefix.empty() && static_cast<unsigned char>(prefix.back()) == 0xff)
        prefix.pop_back();
    if (!prefix.empty())
        prefix.back() = static_cast<char>(static_cast<unsigned char>(prefix.back()) + 1);
    return prefix;
}

}  // namespace

void MediaStateStore::saveSegment(const MediaSegment& segment)
{
    // Saving the same period, track and number again replaces the row. Parameters count from 1 and
    // start with gid, while readSegment counts from 0 without it: period is bound at 2 and read at
    // 0.
    Statement save(db_, "INSERT OR REPLACE INTO media_segments VALUES(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)");
    save.bindText(1, gid_)
        .bindInt64(2, segment.period)
        .bindText(3, segment.track)
        .bindInt64(4, segment.number)
        .bindInt64(5, segment.start)
        .bindInt64(6, segment.duration)
        .bindText(7, segment.path)
        .bindText(8, segment.init)
        .bindText(9, segment.type)
        .bindInt64(10, segment.discontinuity)
        .bindInt64(11, segment.timeOffset)
        .bindInt64(12, segment.hls ? 1 : 0)
        .bindInt64(13, segment.bytes)
        .bindText(14, segment.digest)
        .bindText(15, segment.initDigest);
    save.step();
}

void MediaStateStore::saveCommits(const std::vector<MediaSegment>& segments,
                                  const std::vector<std::string>& keptFiles, const MediaRow* row, bool wait)
{
    // The same transaction serves both ways of committing below; only the disk setting around it
    // differs.
    auto save = [&] {
        Transaction transaction(db_);
        for (const MediaSegment& segment : segments)
            saveSegment(segment);
        for (const std::string& path : keptFiles) {
            // A file already listed is left as it is, so the same path may be handed over with
            // more than one group.
            Statement keep(db_, "INSERT OR IGNORE INTO media_kept VALUES(?,?)");
            keep.bindText(1, gid_).bindText(2, path);
            keep.step();
        }
        // The task's progress commits with its segments, so after a crash the totals and the rows
        // still belong together.
        if (row)
            saveTask(*row);
        transaction.commit();
    };
    // A commit that waits syncs the log with every group before it.
    if (wait || syncFailed_.exchange(false)) {
        // Also taken after a background sync failed. A call with `wait` set does not consume that
        // flag, so the next ordinary commit waits as well.
        waitingForDisk(db_, save);
        return;
    }
    save();
    // Asked for after the commit, so the log already holds this group when the thread syncs it.
    syncLogLater();
}

std::vector<MediaSegment> MediaStateStore::loadSegments()
{
    std::vector<MediaSegment> segments;
    // Holds all segments in memory at once; forEachSegment itself passes them one by one, in the
    // same order.
    forEachSegment([&segments](const MediaSegment& segment) { segments.push_back(segment); });
    return segments;
}

void MediaStateStore::forEachSegment(const std::function<void(const MediaSegment&)>& visit)
{
    Statement query(db_, std::string("SELECT ") + kSegmentColumns +
                             " FROM media_segments WHERE gid=? ORDER BY period,track,number");
    query.bindText(1, gid_);
    // The query is still open while `visit` runs, so it should not change this task's segments:
    // SQLite does not define whether the running query would see such changes.
    while (query.step())
        visit(readSegment(query));
}

std::optional<MediaSegment> MediaStateStore::findSegment(int64_t period, const std::string& track, int64_t number)
{
    // The four conditions are the whole primary key, so there is at most one row.
    Statement query(db_, std::string("SELECT ") + kSegmentColumns +
                             " FROM media_segments WHERE gid=? AND period=? AND track=? AND number=?");
    query.bindText(1, gid_).bindInt64(2, period).bindText(3, track).bindInt64(4, number);
    if (!query.step())
        return std::nullopt;
    return readSegment(query);
}

// Tells whether a file is shared: another segment of this task has the same path. The segment
// described by the arguments does not count itself, and files named only as init are not looked
// at.
bool MediaStateStore::pathNamedElsewhere(const std::string& path, int64_t period, const std::string& track,
                                         int64_t number)
{
    Statement query(db_, "SELECT 1 FROM media_segments WHERE gid=? AND path=? AND "
                         "NOT (period=? AND track=? AND number=?) LIMIT 1");
    query.bindText(1, gid_).bindText(2, path).bindInt64(3, period).bindText(4, track).bindInt64(5, number);
    return query.step();
}

std::vector<MediaSegment> MediaStateStore::segmentsAfter(const std::string& track, int64_t period, int64_t number,
                                                       int64_t limit)
{
    // Strictly after the given position, in order of period and number: after period 1, number 9
    // come period 1, number 10 and then period 2, number 0. Passing the position of the last
    // segment returned therefore reads on without repeating it. The period is bound twice, once
    // for each half of the condition.
    Statement query(db_, std::string("SELECT ") + kSegmentColumns +
                             " FROM media_segments WHERE gid=? AND track=? AND (period>? OR (period=? AND number>?)) "
                             "ORDER BY period,number LIMIT ?");
    query.bindText(1, gid_).bindText(2, track).bindInt64(3, period).bindInt64(4, period).bindInt64(5, number).bindInt64(
        6, limit);
    std::vector<MediaSegment> segments;
    while (query.step())
        segments.push_back(readSegment(query));
    return segments;
}

std::vector<RecordedSpan> MediaStateStore::recordedSpans()
{
    // One span for each track, period and discontinuity: its furthest end and its latest start.
    // Segments at 0 lasting 4 and at 4 lasting 6 give 10 and 4. The two maxima are taken
    // separately and may come from different segments.
    Statement query(db_, "SELECT track,period,discontinuity,MAX(start+duration),MAX(start) FROM media_segments "
                         "WHERE gid=? GROUP BY track,period,discontinuity");
    query.bindText(1, gid_);
    std::vector<RecordedSpan> spans;
    while (query.step()) {
        spans.push_back({query.columnText(0), query.columnInt64(1), query.columnInt64(2), query.columnInt64(3),
                         query.columnInt64(4)});
    }
    return spans;
}

int64_t MediaStateStore::recordedBytes()
{
    // The inner query counts a file once however many segments share it: two segments naming one
    // file of 500 bytes and a third naming one of 300 give 800, not 1300. SUM over no rows is
    // null, which COALESCE turns into 0.
    Statement query(db_, "SELECT COALESCE(SUM(bytes),0) FROM (SELECT MAX(bytes) AS bytes FROM media_segments "
                         "WHERE gid=? GROUP BY path)");
    query.bindText(1, gid_);
    return query.step() ? query.columnInt64(0) : 0;
}

std::optional<std::string> MediaStateStore::findRecordedFile(const std::string& prefix)
{
    // The prefix is searched as the range from itself up to prefixEnd. Unlike LIKE, this takes '%'
    // and '_' in a path literally, and it suits the indexes on path and init. Segment files are
    // asked first, then initialisation files, then files kept ahead of their turn.
    const std::string end = prefixEnd(prefix);
    for (const auto& [table, column] : {std::pair{"media_segments", "path"}, std::pair{"media_segments", "init"},
                                        std::pair{"media_kept", "path"}}) {
        Statement query(db_, std::string("SELECT ") + column + " FROM " + table + " WHERE gid=? AND " + column +
                                 ">=? AND " + column + "<? LIMIT 1");
        query.bindText(1, gid_).bindText(2, prefix).bindText(3, end);
        if (query.step())
            return query.columnText(0);
    }
    return std::nullopt;
}

// Begins no transaction: checkIdentity and checkManifest call it inside theirs, so the deletions
// stand or fall with the new value that caused them. The recorded manifest digests stay.
void MediaStateStore::clearSegments()
{
    for (const char* sql : {"DELETE FROM media_segments WHERE gid=?", "DELETE FROM media_selections WHERE gid=?",
                            "DELETE FROM media_kept WHERE gid=?"}) {
        Statement clear(db_, sql);
        clear.bindText(1, gid_);
        clear.step();
    }
}

bool MediaStateStore::checkIdentity(const std::string& identity)
{
    Transaction transaction(db_);
    bool changed = false;
    {
        Statement query(db_, "SELECT value FROM media_identity WHERE gid=?");
        query.bindText(1, gid_);
        // A task without a stored identity is new and not changed, so its first check returns
        // false and only records the value.
        changed = query.step() && query.columnText(0) != identity;
    }
    {
        Statement save(db_, "INSERT OR REPLACE INTO media_identity VALUES(?,?)");
        save.bindText(1, gid_).bindText(2, identity);
        save.step();
    }
    if (changed) {
        // The transaction rolls back on the throw: the old identity stays.
        if (publication())
            throw std::runtime_error("Cannot change media selection while output publication is pending");
        // The recorded segments and manifest digests belong to the old identity, and resuming from
        // them would mix two selections in one output.
        clearSegments();
        Statement clear(db_, "DELETE FROM media_manifests WHERE gid=?");
        clear.bindText(1, gid_);
        clear.step();
    }
    transaction.commit();
    return changed;
}

bool MediaStateStore::checkManifest(const std::string& name, const std::string& digest)
{
    Transaction transaction(db_);
    bool changed = false;
    {
        Statement query(db_, "SELECT digest FROM media_manifests WHERE gid=? AND name=?");
        query.bindText(1, gid_).bindText(2, name);
        // A name seen for the first time is not a change; only a different digest under a known
        // name is.
        changed = query.step() && query.columnText(0) != digest;
    }
    {
        Statement save(db_, "INSERT OR REPLACE INTO media_manifests VALUES(?,?,?)");
        save.bindText(1, gid_).bindText(2, name).bindText(3, digest);
        save.step();
    }
    // All segments of the task go, not only those from this manifest, since the segment rows do
    // not say which manifest they came from.
    if (changed)
        clearSegments();
    transaction.commit();
    return changed;
}

// Unlike the two checks above, a difference here throws and leaves the recorded segments in place.
// The first check of a period and type only records the identity.
void MediaStateStore::checkSelection(int64_t period, const std::string& type, const std::string& identity)
{
    Transaction transaction(db_);
    {
        Statement query(db_, "SELECT identity FROM media_selections WHERE gid=? AND period=? AND type=?");
        query.bindText(1, gid_).bindInt64(2, period).bindText(3, type);
        if (query.step() && query.columnText(0) != identity)
            throw std::runtime_error("The selected media representation changed while resuming");
    }
    {
        Statement save(db_, "INSERT OR REPLACE INTO media_selections VALUES(?,?,?,?)");
        save.bindText(1, gid_).bindInt64(2, period).bindText(3, type).bindText(4, identity);
        save.step();
    }
    transaction.commit();
}

void MediaStateStore::savePublication(const Publication& publication)
{
    // On disk when this returns, so even after a crash of the machine the next run finds which
    // output and staging file were involved. The single statement is its own transaction.
    waitingForDisk(db_, [&] {
        Statement save(db_, "INSERT OR REPLACE INTO media_publication VALUES(?,?,?,?,?)");
        save.bindText(1, gid_)
            .bindText(2, publication.output)
            .bindText(3, publication.staging)
            .bindText(4, publication.digest)
            .bindInt64(5, publication.bytes);
        save.step();
    });
}

void MediaStateStore::clearPublication()
{
    // Does not wait for the disk: after a crash of the machine the publication row may be back,
    // and a resumed run has to cope with finding it.
    Statement clear(db_, "DELETE FROM media_publication WHERE gid=?");
    clear.bindText(1, gid_);
    clear.step();
}

// Looks for another download's unfinished work on the same output with the same identity and
// returns its GID. The one with the longest completed duration wins; equal ones are ordered by
// GID, so the answer does not vary.
std::optional<std::string> MediaStateStore::findRecording(const std::string& output, const std::string& identity)
{
    Statement query(db_,
                    "SELECT t.gid FROM media_tasks t JOIN media_identity i ON i.gid=t.gid "
                    "WHERE t.path=? AND i.value=? AND t.gid<>? AND t.state<>'complete' ORDER BY t.completed_duration DESC,t.gid LIMIT 1");
    query.bindText(1, output).bindText(2, identity).bindText(3, gid_);
    if (!query.step())
        return std::nullopt;
    return query.columnText(0);
}

void MediaStateStore::removeUnreferencedFolders(const std::string& mediaDir)
{
    // The folders are listed before the rows are read: a pipeline records
    // its identity before it makes its folder, so a folder seen here whose
    // GID no row names belongs to no download, now or later.
    const std::filesystem::path tasks = longPath(resolvePath(mediaDir, "tasks"));
    std::vector<std::filesystem::path> folders;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(tasks, ec), end; !ec && it != end; it.increment(ec))
        folders.push_back(it->path());
    // A missing or unreadable tasks directory also ends here, as the listing then stays empty.
    if (folders.empty())
        return;
    // All tables are asked, because a task that has just begun may so far have a row in only one
    // of them.
    std::set<std::string> named;
    for (const char* table : kTables) {
        Statement query(db_, std::string("SELECT DISTINCT gid FROM ") + table);
        while (query.step())
            named.insert(query.columnText(0));
    }
    for (const std::filesystem::path& folder : folders) {
        // The folder's name is the GID itself, as mediaTaskDir builds it.
        if (named.contains(pathToUtf8(folder.filename())))
            continue;
        // A folder that cannot be removed is only logged, and the others are still tried.
        std::filesystem::remove_all(folder, ec);
        if (ec)
            log::warn("media: cannot remove the unused folder {}: {}", pathToUtf8(folder), ec.message());
        else
            log::debug("media: removed the unused folder {}", pathToUtf8(folder));
    }
}

void MediaStateStore::discard(const std::string& mediaDir, const std::string& gid)
{
    // Both parts are needed to name one task's folder, which is removed below with all it holds.
    if (mediaDir.empty() || gid.empty())
        return;
    std::error_code ec;
    // Tested first because opening the store would create the database, and a discard should leave
    // nothing new behind.
    if (std::filesystem::exists(longPath(mediaDatabasePath(mediaDir)), ec)) {
        MediaStateStore store(mediaDir, gid);
        // Only a file under the name this program stages with: the row is
        // ours, but a path elsewhere is never deleted on its word.
        if (auto pending = store.publication(); pending && pending->staging == stagingPath(pending->output, gid))
            std::filesystem::remove(longPath(pending->staging));  // a missing file is no error
        // An output remuxed while recording is staged before anything is
        // published: a recording stopped for good leaves it there.
        MediaRow row;
        // The path is built from the output and this GID, so only this task's own staging file is
        // meant; a missing one is no error.
        if (store.loadTask(row) && !row.path.empty())
            std::filesystem::remove(longPath(stagingPath(row.path, gid)));
        // The rows go after the files they name: if a removal throws, they are still there for
        // another discard to find the files by.
        store.removeTask();
    }
    // Runs without a database too, and after the store has closed; a folder that does not exist is
    // no error.
    std::filesystem::remove_all(longPath(mediaTaskDir(mediaDir, gid)));
}

}  // namespace tulvo::media
