#include "engine/state_store.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include <boost/asio/io_context.hpp>

#include "core/error.h"
#include "core/log.h"
#include "engine/database.h"
#include "engine/test_files.h"
#include "engine/work_pool.h"
#include "support/log_capture.h"

namespace tulvo {

bool operator==(const ResumeRecord& a, const ResumeRecord& b)
{
    return a.gid == b.gid && a.uri == b.uri && a.path == b.path && a.etag == b.etag &&
           a.lastModified == b.lastModified && a.totalLength == b.totalLength && a.ranges == b.ranges;
}

void PrintTo(const ResumeRecord& r, std::ostream* out)
{
    *out << "{" << r.gid << " " << r.uri << " " << r.path << " " << r.etag << " " << r.lastModified << " "
         << r.totalLength << " " << formatRanges(r.ranges) << "}";
}

namespace {

using test::TempDir;

constexpr Gid kA = 0x0123456789abcdefull;
constexpr Gid kB = 0xfedcba9876543210ull;

ResumeRecord record(Gid gid, std::string path, ByteRanges ranges = {{0, 100}, {200, 300}},
                    std::string etag = "\"e1\"")
{
    return {gid, "https://example.test/file.iso", std::move(path), std::move(etag),
            "Mon, 02 Jan 2006 15:04:05 GMT", 1000, std::move(ranges)};
}

ResumeRecord as(ResumeRecord r, Gid gid)
{
    r.gid = gid;
    return r;
}

using test::LogCapture;

// Restores the environment variables a test changes.
class EnvironmentGuard {
public:
    EnvironmentGuard()
    {
        for (const char* name : {"HOME", "XDG_STATE_HOME", "USERPROFILE"}) {
            const char* value = std::getenv(name);
            saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
        }
    }
    ~EnvironmentGuard()
    {
        for (const auto& [name, value] : saved_)
            value ? ::setenv(name.c_str(), value->c_str(), 1) : ::unsetenv(name.c_str());
    }

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST(StateDir, DecidedFromTheOptionOrTheUsersStateFolder)
{
    EnvironmentGuard guard;
    const std::string cwd = std::filesystem::current_path().string();
    struct Case {
        const char* name;
        const char* option;
        const char* xdgStateHome;  // nullptr: unset
        const char* home;
        std::string expected;
    };
    const Case cases[] = {
        {"absolute option", "/srv/state", "/xdg", "/home/u", "/srv/state"},
        {"relative option against the current directory", "rel/state", "/xdg", "/home/u", cwd + "/rel/state"},
        {"absolute XDG_STATE_HOME", "", "/xdg", "/home/u", "/xdg/tulvex"},
        {"relative XDG_STATE_HOME is ignored", "", "xdg", "/home/u", "/home/u/.local/state/tulvex"},
        {"no XDG_STATE_HOME", "", nullptr, "/home/u", "/home/u/.local/state/tulvex"},
    };
    for (const auto& c : cases) {
        c.xdgStateHome ? ::setenv("XDG_STATE_HOME", c.xdgStateHome, 1) : ::unsetenv("XDG_STATE_HOME");
        ::setenv("HOME", c.home, 1);
        EXPECT_EQ(decideStateDir(c.option), c.expected) << c.name;
    }
}

TEST(StateDir, SubDirectoriesAreCreatedPrivate)
{
    TempDir dir;
    StateStore store(dir / "state");
    EXPECT_FALSE(std::filesystem::exists(dir / "state")) << "nothing is created up front";
    EXPECT_EQ(store.directory("bittorrent/torrents"), dir / "state/bittorrent/torrents");
    for (const auto& name : {"state", "state/bittorrent", "state/bittorrent/torrents"}) {
        struct stat st {};
        ASSERT_EQ(::stat((dir / name).c_str(), &st), 0) << name;
        EXPECT_EQ(st.st_mode & 0777, 0700u) << name;
    }
}

class ResumeStore : public ::testing::Test {
protected:
    // gid text and path of every row, in gid order, read over a second connection.
    std::vector<std::pair<std::string, std::string>> rows()
    {
        Database db(dir / "state/stream/state.db");
        Statement select(db, "SELECT gid,path FROM downloads ORDER BY gid");
        std::vector<std::pair<std::string, std::string>> result;
        while (select.step())
            result.emplace_back(select.columnText(0), select.columnText(1));
        return result;
    }

    TempDir dir;
    StateStore store{dir / "state"};
};

TEST_F(ResumeStore, DatabaseHoldsExactlyTheDownloadsTable)
{
    store.save(record(kA, "/dl/a.iso"));
    const std::string db = dir / "state/stream/state.db";
    EXPECT_EQ(test::commandOutput("sqlite3 '" + db + "' .schema"),
              "CREATE TABLE downloads(gid TEXT PRIMARY KEY, uri TEXT NOT NULL, path TEXT NOT NULL, etag TEXT "
              "NOT NULL, last_modified TEXT NOT NULL, total_length INTEGER NOT NULL, completed_length INTEGER "
              "NOT NULL, completed_ranges TEXT NOT NULL, updated_at INTEGER NOT NULL DEFAULT (unixepoch()));\n");
    EXPECT_EQ(test::commandOutput("sqlite3 '" + db + "' 'PRAGMA journal_mode'"), "wal\n");
    EXPECT_EQ(test::commandOutput("sqlite3 '" + db +
                                  "' 'SELECT gid,completed_length,completed_ranges FROM downloads'"),
              "0123456789abcdef|200|0-100,200-300\n");
}

TEST_F(ResumeStore, Scenarios)
{
    enum class Action { Load, Adopt, Remove };
    struct Case {
        const char* name;
        std::vector<ResumeRecord> saved;  // in order
        Action action;
        Gid gid;
        std::string path;  // for adopt
        std::optional<ResumeRecord> expected;  // of load and adopt
        std::vector<std::pair<std::string, std::string>> rows;  // afterwards
    };
    const std::string a = "0123456789abcdef", b = "fedcba9876543210";
    const Case cases[] = {
        {"save then load gives the record back", {record(kA, "/dl/p.iso")}, Action::Load, kA, "",
         record(kA, "/dl/p.iso"), {{a, "/dl/p.iso"}}},
        {"a record without ranges", {record(kA, "/dl/p.iso", {})}, Action::Load, kA, "",
         record(kA, "/dl/p.iso", {}), {{a, "/dl/p.iso"}}},
        {"load of an unknown download", {record(kA, "/dl/p.iso")}, Action::Load, kB, "", std::nullopt,
         {{a, "/dl/p.iso"}}},
        {"the same path saved by another download replaces the row",
         {record(kA, "/dl/p.iso"), record(kB, "/dl/p.iso")}, Action::Load, kA, "", std::nullopt,
         {{b, "/dl/p.iso"}}},
        {"saving again updates in place",
         {record(kA, "/dl/p.iso"), record(kA, "/dl/q.iso", {{0, 999}}, "\"e2\"")}, Action::Load, kA, "",
         record(kA, "/dl/q.iso", {{0, 999}}, "\"e2\""), {{a, "/dl/q.iso"}}},
        {"adopt re-keys the row of another download with the same path", {record(kA, "/dl/p.iso")},
         Action::Adopt, kB, "/dl/./sub/../p.iso", as(record(kA, "/dl/p.iso"), kB), {{b, "/dl/p.iso"}}},
        {"adopt drops the own stale row first", {record(kA, "/dl/p.iso"), record(kB, "/dl/q.iso", {{5, 6}})},
         Action::Adopt, kB, "/dl/p.iso", as(record(kA, "/dl/p.iso"), kB), {{b, "/dl/p.iso"}}},
        {"adopt of the own row only gives nothing", {record(kA, "/dl/p.iso")}, Action::Adopt, kA,
         "/dl/p.iso", std::nullopt, {{a, "/dl/p.iso"}}},
        {"adopt without a row for the path", {record(kA, "/dl/p.iso")}, Action::Adopt, kB, "/dl/P.iso",
         std::nullopt, {{a, "/dl/p.iso"}}},
        {"remove drops only its row", {record(kA, "/dl/p.iso"), record(kB, "/dl/q.iso")}, Action::Remove, kA,
         "", std::nullopt, {{b, "/dl/q.iso"}}},
        {"remove of an unknown download is no error", {record(kA, "/dl/p.iso")}, Action::Remove, kB, "",
         std::nullopt, {{a, "/dl/p.iso"}}},
    };
    for (const auto& c : cases) {
        std::filesystem::remove_all(dir / "state");
        StateStore fresh(dir / "state");
        for (const auto& r : c.saved)
            fresh.save(r);
        std::optional<ResumeRecord> result;
        switch (c.action) {
        case Action::Load: result = fresh.load(c.gid); break;
        case Action::Adopt: result = fresh.adopt(c.path, c.gid); break;
        case Action::Remove: fresh.remove(c.gid); break;
        }
        EXPECT_EQ(result, c.expected) << c.name;
        EXPECT_EQ(rows(), c.rows) << c.name;
    }
}

TEST_F(ResumeStore, StoredRangesThatDoNotParseLoadAsNothing)
{
    struct Case {
        const char* stored;
        std::optional<ByteRanges> expected;
    };
    const Case cases[] = {
        {"", ByteRanges{}},
        {"0-10 , 20-30", ByteRanges{{0, 10}, {20, 30}}},
        {"0-5,5-9", ByteRanges{{0, 5}, {5, 9}}},
        {"0-10,5-20", std::nullopt},
        {"10-10", std::nullopt},
        {"a-b", std::nullopt},
    };
    for (const auto& c : cases) {
        store.save(record(kA, "/dl/p.iso"));
        Statement(store.database(), "UPDATE downloads SET completed_ranges=?1").bindText(1, c.stored).step();
        auto loaded = store.load(kA);
        if (c.expected) {
            ASSERT_TRUE(loaded) << c.stored;
            EXPECT_EQ(loaded->ranges, *c.expected) << c.stored;
        } else {
            EXPECT_EQ(loaded, std::nullopt) << c.stored;
        }
        EXPECT_EQ(rows().size(), 1u) << "the row stays";
    }
}

TEST_F(ResumeStore, NoCredentialsOnDisk)
{
    ResumeRecord secret = record(kA, "/dl/p.iso");
    secret.uri = "https://user:hunter2@example.test/p.iso?token=s3cr3t";
    store.save(secret);
    const std::string dump = test::commandOutput("sqlite3 '" + (dir / "state/stream/state.db") + "' .dump");
    EXPECT_NE(dump.find("https://example.test/p.iso"), std::string::npos) << dump;
    EXPECT_EQ(dump.find("hunter2"), std::string::npos) << dump;
    EXPECT_EQ(dump.find("s3cr3t"), std::string::npos) << dump;
    EXPECT_EQ(store.load(kA)->uri, "https://example.test/p.iso");
}

TEST_F(ResumeStore, SavingAgainRefreshesTheTime)
{
    store.save(record(kA, "/dl/p.iso"));
    Statement(store.database(), "UPDATE downloads SET updated_at=0").step();
    store.save(record(kA, "/dl/p.iso", {{0, 10}}));
    Statement select(store.database(), "SELECT updated_at,completed_length FROM downloads");
    ASSERT_TRUE(select.step());
    EXPECT_GT(select.columnInt64(0), 1700000000);
    EXPECT_EQ(select.columnInt64(1), 10);
}

TEST_F(ResumeStore, ALockedDatabaseKeepsTheOldRow)
{
    LogCapture log(dir);
    store.setBusyTimeout(200);
    store.save(record(kA, "/dl/p.iso"));
    {
        Database other(dir / "state/stream/state.db");
        Transaction lock(other);  // another process writing for longer than the time-out
        store.save(record(kA, "/dl/p.iso", {{0, 1000}}));
        EXPECT_EQ(store.load(kA), record(kA, "/dl/p.iso")) << "readers are not blocked";
    }
    EXPECT_NE(log.text().find("[warn] Could not save resume data: SQLite: database is locked\r\n"),
              std::string::npos)
        << log.text();
    EXPECT_EQ(store.load(kA), record(kA, "/dl/p.iso"));
    store.save(record(kA, "/dl/p.iso", {{0, 1000}}));
    EXPECT_EQ(store.load(kA), record(kA, "/dl/p.iso", {{0, 1000}})) << "usable once the lock is gone";
}

TEST(ResumeStorePrepared, OpenedOnThePoolWithWhatWaitedForItInOrder)
{
    TempDir dir;
    const std::string a = "0123456789abcdef", b = "fedcba9876543210";
    // The steps run while the pool may or may not have opened the database:
    // either way they land in order.
    for (bool waitForOpen : {false, true}) {
        std::filesystem::remove_all(dir / "state");
        boost::asio::io_context loop;
        WorkPool pool(loop);
        StateStore store(dir / "state");
        store.prepare(pool);
        if (waitForOpen) {
            pool.join();  // opened by a pool thread, the loop not involved
            EXPECT_TRUE(std::filesystem::exists(dir / "state/stream/state.db"));
        }
        store.save(record(kA, "/dl/p.iso", {{0, 1}}));
        store.save(record(kB, "/dl/q.iso"));
        store.remove(kA);
        store.save(record(kA, "/dl/p.iso", {{0, 50}}));
        store.save(record(kA, "/dl/p.iso", {{0, 99}}));
        loop.run();  // the open's completion, when it came first
        EXPECT_EQ(store.load(kA), record(kA, "/dl/p.iso", {{0, 99}})) << waitForOpen;
        EXPECT_EQ(store.load(kB), record(kB, "/dl/q.iso")) << waitForOpen;
        Statement select(store.database(), "SELECT gid FROM downloads ORDER BY gid");
        std::vector<std::string> gids;
        while (select.step())
            gids.push_back(select.columnText(0));
        EXPECT_EQ(gids, (std::vector<std::string>{a, b})) << waitForOpen;
    }
}

TEST(ResumeStorePrepared, RowsWaitingForAFailedOpenAreReported)
{
    TempDir dir;
    LogCapture log(dir);
    test::writeBytes(dir / "plain", "x");
    boost::asio::io_context loop;
    WorkPool pool(loop);
    {
        StateStore store(dir / "plain/state");
        store.prepare(pool);
        store.save(record(kA, "/dl/p.iso"));
        pool.join();
        EXPECT_EQ(store.load(kA), std::nullopt);
    }
    EXPECT_NE(log.text().find("[warn] Could not save resume data: Cannot open " + (dir / "plain/state/stream/state.db")),
              std::string::npos)
        << log.text();
}

TEST(ResumeStoreFailures, AnUnopenableDatabaseIsReportedNotThrown)
{
    TempDir dir;
    LogCapture log(dir);
    test::writeBytes(dir / "plain", "x");
    StateStore store(dir / "plain/state");
    EXPECT_THROW(store.database(), Error);
    EXPECT_NO_THROW(store.save(record(kA, "/dl/p.iso")));
    EXPECT_EQ(store.load(kA), std::nullopt);
    EXPECT_EQ(store.adopt("/dl/p.iso", kB), std::nullopt);
    EXPECT_NO_THROW(store.remove(kA));
    const std::string reason = "Cannot open " + (dir / "plain/state/stream/state.db") + ": ";
    for (const auto& message : {"Could not save resume data: ", "Resume data unavailable: ",
                                "Could not remove resume data: "})
        EXPECT_NE(log.text().find(std::string("[warn] ") + message + reason), std::string::npos)
            << message << "\n" << log.text();
}

TEST(Ranges, TextForm)
{
    struct Case {
        ByteRanges ranges;
        std::string text;
    };
    const Case cases[] = {
        {{}, ""},
        {{{0, 1}}, "0-1"},
        {{{0, 1048576}, {2097152, 3000000}}, "0-1048576,2097152-3000000"},
        {{{0, 9223372036854775807}}, "0-9223372036854775807"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(formatRanges(c.ranges), c.text);
        EXPECT_EQ(parseRanges(c.text), c.ranges) << c.text;
    }
    struct Parse {
        const char* text;
        std::optional<ByteRanges> expected;
    };
    const Parse parses[] = {
        {",, ,", ByteRanges{}},
        {"007-010", ByteRanges{{7, 10}}},
        {"5", std::nullopt},
        {"5-", std::nullopt},
        {"-5", std::nullopt},
        {"1-2-3", std::nullopt},
        {"+1-2", std::nullopt},
        {"20-30,0-10", std::nullopt},
        {"0-99999999999999999999", std::nullopt},
    };
    for (const auto& c : parses)
        EXPECT_EQ(parseRanges(c.text), c.expected) << c.text;
}

TEST(Ranges, ClippedToTheFileOnDisk)
{
    const ByteRanges stored = {{0, 100}, {200, 300}, {400, 500}};
    struct Case {
        const char* name;
        int64_t size;
        ByteRanges kept;
    };
    const Case cases[] = {
        {"a file as long as the record keeps every range", 500, stored},
        {"a longer file keeps every range", 1000, stored},
        {"a file cut inside a range keeps that range's head", 250, {{0, 100}, {200, 250}}},
        {"a file cut at a range's start loses that range", 200, {{0, 100}}},
        {"a file cut in a gap keeps what lies before", 150, {{0, 100}}},
        {"an empty file keeps nothing", 0, {}},
        {"an unreadable size keeps nothing", -1, {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(clipRangesToSize(stored, c.size), c.kept) << c.name;
    EXPECT_EQ(rangesLength(stored), 300);
    EXPECT_EQ(rangesLength({}), 0);
}

}  // namespace
}  // namespace tulvo
