/*
 * Runs the SQLite wrapper against real database files, each test in a temporary directory of its
 * own. A Database is opened first, Statement objects are built on it, bound and stepped, and a
 * Transaction groups writes until it is committed or leaves its scope. A failing SQLite call is
 * expected as an Error, which failure() turns into a pair that can be compared. The later tests
 * cover what reaches beyond one statement: repeated use of one SQL text, locks after a half-read
 * query, and two connections that want the write lock.
 */
#include "engine/database.h"

#include "core/error.h"
#include "engine/test_files.h"

namespace tulvo {
namespace {

using test::TempDir;

// Runs the statement and returns the thrown Error's code and text.
template <typename Action>
std::pair<ErrorCode, std::string> failure(Action action)
{
    try {
        action();
    } catch (const Error& e) {
        return {e.code, e.what()};
    }
    // Reached only when the action threw nothing, so a test that expects WriteFailed fails here
    // instead of passing unnoticed.
    return {ErrorCode::None, "no error"};
}

// Steps once and returns the first column of the first row as text, so numbers compare as strings
// such as "0". The statement ends with the call and leaves no query open on the connection.
std::string single(Database& db, std::string_view sql)
{
    Statement statement(db, sql);
    return statement.step() ? statement.columnText(0) : "no row";
}

TEST(Database, OpensWithItsDirectoryInWriteAheadMode)
{
    TempDir dir;
    // Neither a nor a/b exists yet. SQLite creates a database file but no folders, so the wrapper
    // has to make them before it opens.
    const std::string path = dir / "a/b/state.db";
    Database db(path);
    EXPECT_TRUE(std::filesystem::exists(path));
    EXPECT_EQ(single(db, "PRAGMA journal_mode"), "wal");
    EXPECT_EQ(single(db, "PRAGMA synchronous"), "1") << "NORMAL";

    Database moved = std::move(db);
    // The source must give up its handle, or two objects would own one connection.
    EXPECT_EQ(db.handle(), nullptr);
    EXPECT_EQ(single(moved, "SELECT 7"), "7");
}

TEST(Database, FailuresCarryCode17AndTheFailingStep)
{
    TempDir dir;
    // A regular file stands where the first case needs a folder, so no database can be made below
    // it.
    test::writeBytes(dir / "plain", "x");
    Database db(dir / "t.db");
    db.exec("CREATE TABLE t(x TEXT NOT NULL)");

    struct Case {
        const char* name;
        std::function<void()> action;
        std::string message;
    };
    const Case cases[] = {
        {"open below a regular file", [&] { Database bad(dir / "plain/x.db"); },
         "Cannot open " + (dir / "plain/x.db") + ": unable to open database file"},
        {"exec", [&] { db.exec("NOT SQL"); }, "SQLite: near \"NOT\": syntax error"},
        {"prepare", [&] { Statement s(db, "SELECT FROM"); }, "SQLite prepare: near \"FROM\": syntax error"},
        {"bind", [&] { Statement(db, "SELECT ?1").bindInt64(2, 1); }, "SQLite bind: column index out of range"},
        {"step", [&] { Statement(db, "INSERT INTO t(x) VALUES(NULL)").step(); },
         "SQLite step: NOT NULL constraint failed: t.x"},
    };
    for (const auto& c : cases) {
        auto [code, message] = failure(c.action);
        EXPECT_EQ(code, ErrorCode::WriteFailed) << c.name;
        EXPECT_EQ(message, c.message) << c.name;
    }
    EXPECT_EQ(single(db, "SELECT count(*) FROM t"), "0") << "the connection stays usable";
}

TEST(Database, StatementsBindAndReadColumns)
{
    TempDir dir;
    Database db(dir / "t.db");
    db.exec("CREATE TABLE t(a TEXT, b BLOB, c INTEGER)");
    // The explicit length keeps the leading NUL: three control bytes and "zero" make 7. Built from
    // the literal alone, the string would end at the first byte and be empty.
    const std::string blob("\0\1\2zero", 7);
    Statement(db, "INSERT INTO t VALUES(?1,?2,?3)").bindText(1, "text").bindBlob(2, blob).bindInt64(3, -5).step();
    Statement(db, "INSERT INTO t VALUES(NULL,NULL,NULL)").step();

    Statement select(db, "SELECT a,b,c FROM t ORDER BY rowid");
    ASSERT_TRUE(select.step());
    EXPECT_EQ(select.columnText(0), "text");
    EXPECT_EQ(select.columnBlob(1), blob);
    EXPECT_EQ(select.columnInt64(2), -5);
    ASSERT_TRUE(select.step());
    // A NULL column reads as empty text, an empty blob or 0, so these getters do not tell NULL
    // from such a value.
    EXPECT_EQ(select.columnText(0), "");
    EXPECT_EQ(select.columnBlob(1), "");
    EXPECT_EQ(select.columnInt64(2), 0);
    EXPECT_FALSE(select.step());
}

TEST(Database, TransactionRollsBackUnlessCommitted)
{
    TempDir dir;
    Database db(dir / "t.db");
    db.exec("CREATE TABLE t(x INTEGER)");
    struct Case {
        bool commit;
        const char* expectedCount;
    };
    // The uncommitted case comes first: its row must vanish, giving "0", so that the committed one
    // then counts "1" in the same table.
    for (const auto& c : {Case{false, "0"}, Case{true, "1"}}) {
        {
            Transaction transaction(db);
            Statement(db, "INSERT INTO t VALUES(1)").step();
            if (c.commit)
                transaction.commit();
        }
        // Counted after the block has closed, because inside the transaction this connection would
        // see its own uncommitted row.
        EXPECT_EQ(single(db, "SELECT count(*) FROM t"), c.expectedCount);
    }
}

TEST(Database, ReusedStatementsStartCleanEveryTime)
{
    TempDir dir;
    Database db(dir / "t.db");
    db.exec("CREATE TABLE t(k TEXT NOT NULL, v INTEGER)");
    const char* insert = "INSERT INTO t VALUES(?1,?2)";
    const char* select = "SELECT v FROM t WHERE k=?1 ORDER BY v";

    // Bindings of an earlier use never leak into the next one.
    Statement(db, insert).bindText(1, "a").bindInt64(2, 1).step();
    // Parameter 2 is left unbound, which SQLite takes as NULL. A 1 left over from the insert
    // before would make the count below "0".
    Statement(db, insert).bindText(1, "b").step();
    EXPECT_EQ(single(db, "SELECT count(*) FROM t WHERE k='b' AND v IS NULL"), "1");

    // A failed step leaves the text usable.
    EXPECT_EQ(failure([&] { Statement(db, insert).step(); }).first, ErrorCode::WriteFailed) << "k is unbound";
    Statement(db, insert).bindText(1, "a").bindInt64(2, 2).step();

    // Two live uses of one text read independently.
    {
        Statement outer(db, select);
        outer.bindText(1, "a");
        ASSERT_TRUE(outer.step());
        {
            Statement inner(db, select);
            inner.bindText(1, "a");
            ASSERT_TRUE(inner.step());
            ASSERT_TRUE(inner.step());
            EXPECT_EQ(inner.columnInt64(0), 2);
        }
        // The inner query has moved on to 2 by now. A cursor shared by both would have taken the
        // outer one off its first row.
        EXPECT_EQ(outer.columnInt64(0), 1);
        ASSERT_TRUE(outer.step());
        EXPECT_EQ(outer.columnInt64(0), 2);
        EXPECT_FALSE(outer.step());
    }

    // A kept statement follows a schema change.
    const char* star = "SELECT * FROM t ORDER BY v DESC";
    // NULL sorts last in descending order, so the first row is the one with v = 2, whose k is "a".
    EXPECT_EQ(single(db, star), "a");
    db.exec("ALTER TABLE t ADD COLUMN w TEXT DEFAULT 'new'");
    {
        Statement again(db, star);
        ASSERT_TRUE(again.step());
        EXPECT_EQ(again.columnText(2), "new");
    }
    db.exec("ALTER TABLE t RENAME COLUMN k TO key");
    // The text still names k, which no longer exists, so the statement must fail rather than run
    // as it was prepared before the rename.
    EXPECT_EQ(failure([&] { Statement(db, select).bindText(1, "a").step(); }).first, ErrorCode::WriteFailed);
}

TEST(Database, HalfReadQueryHoldsNoLockAfterItEnds)
{
    TempDir dir;
    Database reader(dir / "t.db");
    reader.exec("CREATE TABLE t(x INTEGER); INSERT INTO t VALUES(1),(2)");
    Database writer(dir / "t.db", 200);
    // The second round repeats the query text after a half-read use; the insert at the end of the
    // first brings back the row with x = 2 for it to delete.
    for (int round = 0; round < 2; ++round) {
        {
            Statement select(reader, "SELECT x FROM t");
            ASSERT_TRUE(select.step());  // stops after the first row
        }
        // With the query still open the checkpoint below could not complete.
        Transaction transaction(writer);
        Statement(writer, "DELETE FROM t WHERE x=2").step();
        transaction.commit();
        EXPECT_EQ(single(writer, "PRAGMA wal_checkpoint(TRUNCATE)"), "0") << "round " << round;
        EXPECT_EQ(single(reader, "SELECT count(*) FROM t"), "1");
        reader.exec("INSERT INTO t VALUES(2)");
    }
}

TEST(Database, WriterWaitsForTheBusyTimeOutThenFails)
{
    TempDir dir;
    Database holder(dir / "t.db");
    holder.exec("CREATE TABLE t(x INTEGER)");
    Database waiter(dir / "t.db", 200);
    Transaction lock(holder);  // holds the write lock until the end of the test
    // Neither transaction runs a statement of its own, so the write lock has to be taken when a
    // transaction begins, not at its first write.
    auto [code, message] = failure([&] { Transaction second(waiter); });
    EXPECT_EQ(code, ErrorCode::WriteFailed);
    EXPECT_EQ(message, "SQLite: database is locked");
    EXPECT_EQ(single(waiter, "SELECT count(*) FROM t"), "0") << "readers still read";
}

}  // namespace
}  // namespace tulvo
