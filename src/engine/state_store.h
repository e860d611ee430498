// The keeper of persistent state: decides the state directory once, hands
// each subsystem a sub-directory of it, and keeps the resume rows of the
// downloads that resume by byte ranges in "stream/state.db". Runs on the
// main loop; the database may be opened on the work pool (prepare), which
// takes its first open, WAL switch and schema with their syncs off the loop.
// Resume-row failures are logged and never fail a download.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/gid.h"

namespace tulvo {

class Database;
class WorkPool;

// Half-open byte ranges [start, end), ascending and not overlapping.
using ByteRanges = std::vector<std::pair<int64_t, int64_t>>;

struct ResumeRecord {
    Gid gid = 0;
    std::string uri;
    std::string path;
    std::string etag;
    std::string lastModified;
    int64_t totalLength = 0;
    ByteRanges ranges;
};

// The state directory from the state-dir option's value: that value when
// set, else "$XDG_STATE_HOME/tulvex" (when absolute) or
// "~/.local/state/tulvex"; made absolute against the current directory.
std::string decideStateDir(std::string_view stateDirOption);

class StateStore {
public:
    // dir: as decideStateDir gives it. Creates nothing yet.
    explicit StateStore(std::string dir);
    ~StateStore();
    StateStore(const StateStore&) = delete;
    StateStore& operator=(const StateStore&) = delete;

    const std::string& dir() const { return dir_; }
    // The sub-directory (may hold "/"), created with its missing ancestors
    // (mode 0700); a creation failure shows in the caller's own file operation.
    std::string directory(std::string_view name);
    // Starts opening the resume database on the pool, when it is not open
    // yet: rows saved or removed meanwhile wait for it instead of the loop,
    // and a read waits for the open (and those rows) where it needs them.
    void prepare(WorkPool& pool);
    // The resume database, opened on first call; throws Error 17.
    Database& database();

    std::optional<ResumeRecord> load(Gid gid);
    void save(const ResumeRecord& record);
    // The same, and committed runs (on the loop, in a later turn) once the
    // row is in the database or its save failed: what a download does that
    // the row must precede, such as giving its file a length.
    void save(const ResumeRecord& record, WorkPool& pool, std::function<void()> committed);
    // Takes over the row that another download stored for the same path.
    std::optional<ResumeRecord> adopt(const std::string& path, Gid gid);
    // The row another download stored for the same path, left where it is.
    std::optional<ResumeRecord> peek(const std::string& path, Gid gid);
    void remove(Gid gid);

    // How long a statement waits for another process's lock; for tests.
    void setBusyTimeout(int milliseconds) { busyTimeoutMs_ = milliseconds; }

    struct Opening;

private:
    // The GID text of another download's row for path; empty for none.
    std::string donorFor(const std::string& path, const std::string& own);
    std::string databasePath();
    // Takes the database the pool opened, then runs what waited for it.
    void adoptOpened();
    bool openFinished() const;
    void saveNow(const ResumeRecord& record);
    void removeNow(Gid gid);
    // Logs a warning unless it repeats the last one.
    void warnOnce(std::string text);

    std::string dir_;
    std::string lastWarning_;
    std::unique_ptr<Database> db_;
    int busyTimeoutMs_;
    // While the pool opens the database: the open, and the saves (records)
    // and removals (GIDs) that wait for it, in their order.
    std::shared_ptr<Opening> opening_;
    std::vector<std::variant<ResumeRecord, Gid>> waiting_;
    // Run once the waiting rows are written.
    std::vector<std::pair<WorkPool*, std::function<void()>>> committed_;
    // For the open's completion, which may come after the store went.
    std::shared_ptr<StateStore*> self_;
};

// "0-1048576,2097152-3000000"; empty for no ranges.
std::string formatRanges(const ByteRanges& ranges);
// Nothing for a malformed, empty, overlapping or descending range.
std::optional<ByteRanges> parseRanges(std::string_view text);

// Bytes the ranges cover.
int64_t rangesLength(const ByteRanges& ranges);
// The part of stored ranges that lies inside a file of the given size (none
// for a size below 1): bytes beyond the end of the file on disk are not
// there, whatever a record says, since the file may have been cut or
// replaced after the record was written.
ByteRanges clipRangesToSize(const ByteRanges& ranges, int64_t size);

}  // namespace tulvo
