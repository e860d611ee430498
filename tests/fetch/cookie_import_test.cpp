// Browser cookie databases made here with SQLite in the real schemas' shape:
// which files count as databases, the lines each row gives, and the refusals.
#include <sqlite3.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/error.h"
#include "engine/test_files.h"
#include "fetch/cookie_import.h"
#include "support/failure.h"

namespace tulvo::fetch {
namespace {

using test::TempDir;

// A failed ASSERT leaves just this helper. The calling test is marked as failed but goes on with
// its next statement.
void exec(sqlite3* db, const std::string& sql)
{
    char* message = nullptr;
    ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message), SQLITE_OK) << (message ? message : "") << sql;
}

// A database at the path holding the statements' effect.
void makeDatabase(const std::string& path, const std::vector<std::string>& statements)
{
    // sqlite3_open creates the file when it does not exist, so the path may be new.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    // Outside an explicit transaction SQLite commits each statement by itself, so the rows are in
    // the file before the connection closes.
    for (const std::string& sql : statements)
        exec(db, sql);
    sqlite3_close(db);
}

// The name, value and host columns allow NULL, which the row without a host needs. Columns left
// out of an INSERT take their default or NULL.
const char* firefoxTable =
    "CREATE TABLE moz_cookies (id INTEGER PRIMARY KEY, originAttributes TEXT NOT NULL DEFAULT '', name TEXT, "
    "value TEXT, host TEXT, path TEXT, expiry INTEGER, lastAccessed INTEGER, creationTime INTEGER, isSecure "
    "INTEGER, isHttpOnly INTEGER, inBrowserElement INTEGER DEFAULT 0, sameSite INTEGER DEFAULT 0)";

// Most columns are NOT NULL without a default, so an INSERT has to name them even where the import
// result does not depend on them. The encrypted value has a default and can be left out.
const char* chromiumTable =
    "CREATE TABLE cookies (creation_utc INTEGER NOT NULL, host_key TEXT NOT NULL, top_frame_site_key TEXT NOT NULL, "
    "name TEXT NOT NULL, value TEXT NOT NULL, encrypted_value BLOB DEFAULT '', path TEXT NOT NULL, expires_utc "
    "INTEGER NOT NULL, is_secure INTEGER NOT NULL, is_httponly INTEGER NOT NULL, last_access_utc INTEGER NOT NULL)";

// The cookies are dropped, since just the failure's code and message matter here.
test::Failure readFailure(const std::string& path)
{
    return test::failureOf([&] { readBrowserCookies(path); });
}

// Seven rows go in and three lines come out. A row with an empty name, an empty value, a NULL host
// or a tab in its value gives no line.
TEST(CookieImport, FirefoxRowsBecomeNetscapeLines)
{
    TempDir dir;
    const std::string db = dir / "cookies.sqlite";
    // The \t in the last row is turned into a real tab by the C++ literal, so the stored value
    // contains one. In a tab-separated line it would split the value into two fields.
    makeDatabase(db, {
        firefoxTable,
        // name, value, host, path, expiry, secure, httponly
        "INSERT INTO moz_cookies (name, value, host, path, expiry, isSecure, isHttpOnly) VALUES"
        " ('sid', 'abc', '.example.test', '/', 1700000000000, 1, 0),"  // milliseconds
        " ('plain', 'v', 'host.test', '/app', 1700000000, 0, 1),"      // seconds, HttpOnly
        " ('nopath', 'x', 'h.test', '', 0, 0, 0),"
        " ('', 'noname', 'h.test', '/', 0, 0, 0),"
        " ('novalue', '', 'h.test', '/', 0, 0, 0),"
        " ('nohost', 'x', NULL, '/', 0, 0, 0),"
        " ('tab', 'a\tb', 'h.test', '/', 0, 0, 0)",
    });
    // The fields are host, whether subdomains match, path, secure, expiry, name and value. A
    // leading dot on the host sets the second field to TRUE, an empty path becomes a slash, and
    // 1700000000000 milliseconds become 1700000000 seconds.
    const std::vector<std::string> expected = {
        ".example.test\tTRUE\t/\tTRUE\t1700000000\tsid\tabc",
        "#HttpOnly_host.test\tFALSE\t/app\tFALSE\t1700000000\tplain\tv",
        "h.test\tFALSE\t/\tFALSE\t0\tnopath\tx",
    };
    EXPECT_EQ(readBrowserCookies(db), expected);
}

// Chromium counts microseconds from 1601, so 13300000000000000 is 13300000000 seconds, and less
// the 11644473600 seconds up to 1970 that leaves 1655526400.
TEST(CookieImport, ChromiumRowsBecomeNetscapeLines)
{
    TempDir dir;
    const std::string db = dir / "Cookies";
    makeDatabase(db, {
        chromiumTable,
        "INSERT INTO cookies (creation_utc, host_key, top_frame_site_key, name, value, path, expires_utc, is_secure,"
        " is_httponly, last_access_utc) VALUES"
        " (1, '.example.test', '', 'sid', 'abc', '/', 13300000000000000, 1, 1, 1),"
        " (2, 'host.test', '', 'session', 'v', '/a', 0, 0, 0, 1),"
        " (3, 'host.test', '', 'old', 'v', '/', 5, 0, 0, 1),"             // before 1970: kept at 1
        " (4, 'host.test', '', 'encrypted', '', '/', 0, 0, 0, 1)",        // value only encrypted
    });
    // An expiry of 0 marks a session cookie and passes through as 0. The cookie that expired
    // before 1970 gets 1 instead, because 0 would turn it into a session cookie. The row with just
    // an encrypted value gives no line.
    const std::vector<std::string> expected = {
        "#HttpOnly_.example.test\tTRUE\t/\tTRUE\t1655526400\tsid\tabc",
        "host.test\tFALSE\t/a\tFALSE\t0\tsession\tv",
        "host.test\tFALSE\t/\tFALSE\t1\told\tv",
    };
    EXPECT_EQ(readBrowserCookies(db), expected);
}

// In an SQLite URI a question mark starts the query, a hash the fragment, and %20 stands for a
// blank. A path put into a URI without escaping would therefore name another file.
TEST(CookieImport, PathsWithUriCharactersOpen)
{
    TempDir dir;
    for (const char* name : {"a#b.sqlite", "a?b.sqlite", "a%20b.sqlite", "a%b?c#d"}) {
        const std::string db = dir / name;
        // sqlite3_open takes a path that does not begin with file: literally, so the database
        // really gets the odd name.
        makeDatabase(db, {firefoxTable,
                          "INSERT INTO moz_cookies (name, value, host, path, expiry, isSecure, isHttpOnly) VALUES"
                          " ('n', 'v', 'h.test', '/', 0, 0, 0)"});
        EXPECT_EQ(readBrowserCookies(db), std::vector<std::string>{"h.test\tFALSE\t/\tFALSE\t0\tn\tv"}) << name;
    }
    // A relative path is taken against the current directory.
    const std::string previous = std::filesystem::current_path();
    std::filesystem::current_path(dir.path());
    const auto lines = readBrowserCookies("a#b.sqlite");
    // The current directory belongs to the whole process, so it is put back before the temporary
    // directory goes away and other tests run.
    std::filesystem::current_path(previous);
    EXPECT_EQ(lines.size(), 1u);
}

TEST(CookieImport, LockedDatabaseIsReadWithoutWaiting)
{
    TempDir dir;
    const std::string db = dir / "cookies.sqlite";
    makeDatabase(db, {firefoxTable,
                      "INSERT INTO moz_cookies (name, value, host, path, expiry, isSecure, isHttpOnly) VALUES"
                      " ('n', 'v', 'h.test', '/', 0, 0, 0)"});
    // A second connection plays the browser that has the file open during the import.
    sqlite3* browser = nullptr;
    ASSERT_EQ(sqlite3_open(db.c_str(), &browser), SQLITE_OK);
    // The exclusive lock keeps other connections that honour locks from reading, so an ordinary
    // read would fail as busy or wait. The lock lasts until the ROLLBACK below, and the import has
    // to run in between.
    exec(browser, "BEGIN EXCLUSIVE");
    exec(browser, "INSERT INTO moz_cookies (name, value, host, path) VALUES ('m', 'w', 'h.test', '/')");
    EXPECT_EQ(readBrowserCookies(db).size(), 1u);  // the committed row only
    exec(browser, "ROLLBACK");
    sqlite3_close(browser);
}

TEST(CookieImport, RefusalsCarryCode15AndTheOptionText)
{
    TempDir dir;
    // This is a valid database with neither browser's table, so it gets past opening and fails on
    // the schema.
    const std::string other = dir / "other.sqlite";
    makeDatabase(other, {"CREATE TABLE t (x)"});
    // The text starts like the SQLite header but has a blank where the header has a NUL byte. It
    // is refused with the same message as a database with another schema.
    test::writeBytes(dir / "text.txt", "SQLite format 3 but not really a database, long enough to look\n");

    struct Case {
        const char* name;
        std::string path;
        // The full text is compared, path included. For the missing file it ends in SQLite's own
        // error text, which also shows that the read does not create the file, as a plain
        // sqlite3_open would.
        std::string message;
    } cases[] = {
        {"other schema", other, "Unsupported cookie database " + other + ": no Firefox or Chromium cookie table"},
        {"not a database", dir / "text.txt",
         "Unsupported cookie database " + (dir / "text.txt") + ": no Firefox or Chromium cookie table"},
        {"missing", dir / "missing.sqlite",
         "Cannot open cookie database " + (dir / "missing.sqlite") + ": unable to open database file"},
    };
    for (const Case& c : cases) {
        const test::Failure f = readFailure(c.path);
        EXPECT_EQ(f.code, ErrorCode::CannotRead) << c.name;
        EXPECT_EQ(f.message, c.message) << c.name;
    }
}

// The header is 16 bytes long: the text SQLite format 3 and a closing NUL. The short file stops
// before the NUL and the nonul file has an X in its place, so both are refused.
TEST(CookieImport, OnlyTheSqliteHeaderMakesADatabase)
{
    TempDir dir;
    // At least one statement is needed, because SQLite writes no header to a new file until
    // something is stored.
    makeDatabase(dir / "real.sqlite", {firefoxTable});
    test::writeBytes(dir / "netscape.txt", "# Netscape HTTP Cookie File\nh.test\tFALSE\t/\tFALSE\t0\tn\tv\n");
    test::writeBytes(dir / "empty", "");
    test::writeBytes(dir / "short", std::string("SQLite format 3", 15));
    test::writeBytes(dir / "nonul", "SQLite format 3X and more bytes");
    // Opening a FIFO for reading normally blocks until a writer comes, and none ever does here, so
    // a plain blocking open would hang the test.
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);  // must not wait for a writer
    struct Case {
        const char* name;
        bool expected;
    } cases[] = {
        {"real.sqlite", true}, {"netscape.txt", false}, {"empty", false},
        {"short", false},      {"nonul", false},        {"missing", false}, {"fifo", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(isSqliteFile(dir / c.name), c.expected) << c.name;
}

// The stamp starts with the file size and a colon. It lets a caller notice a changed file without
// reading the cookies, so it must stay the same while the file does.
TEST(CookieImport, StampFollowsSizeAndWriteTime)
{
    TempDir dir;
    const std::string path = dir / "cookies.sqlite";
    test::writeBytes(path, "12345");
    const std::string first = cookieFileStamp(path);
    EXPECT_TRUE(first.starts_with("5:")) << first;
    EXPECT_EQ(cookieFileStamp(path), first);

    // Same size, other write time.
    struct timespec times[2] = {{1000000000, 0}, {1000000000, 0}};
    // The second entry of times is the write time. A fixed moment far in the past differs from
    // that of the file just written, however coarse the file system's clock is.
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    const std::string touched = cookieFileStamp(path);
    EXPECT_NE(touched, first);
    EXPECT_TRUE(touched.starts_with("5:")) << touched;

    test::writeBytes(path, "123456");
    EXPECT_TRUE(cookieFileStamp(path).starts_with("6:"));
    // A missing file also yields a stamp instead of a failure, and one that differs from that of
    // the existing file.
    EXPECT_NE(cookieFileStamp(dir / "missing"), first);
}

}  // namespace
}  // namespace tulvo::fetch
