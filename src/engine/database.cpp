#include "engine/database.h"

#include <filesystem>
#include <utility>

#include <sqlite3.h>

#include "core/error.h"
#include "core/path.h"

namespace tulvo {

namespace {

constexpr int kJournalRetryMs = 10;

std::string connectionError(sqlite3* db)
{
    return db ? sqlite3_errmsg(db) : "out of memory";
}

}  // namespace

Database::Database(const std::string& path, int busyTimeoutMs)
{
    std::error_code ec;
    const auto file = pathFromUtf8(path);
    if (file.has_parent_path())
        std::filesystem::create_directories(file.parent_path(), ec);  // the open reports it

    sqlite3* db = nullptr;
    int rc = sqlite3_open_v2(path.c_str(), &db,
                             SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr);
    if (rc != SQLITE_OK) {
        std::string message = connectionError(db);
        sqlite3_close_v2(db);
        throwError(ErrorCode::WriteFailed, "Cannot open {}: {}", path, message);
    }
    db_ = db;
    sqlite3_busy_timeout(db_, busyTimeoutMs);

    // Another connection may hold the database while it opens; wait for it
    // as long as a statement would.
    int slept = 0;
    for (;;) {
        rc = sqlite3_exec(db_, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr);
        if (rc == SQLITE_OK)
            break;
        if ((rc & 0xff) != SQLITE_BUSY || slept >= busyTimeoutMs) {
            std::string message = connectionError(db_);
            sqlite3_close_v2(std::exchange(db_, nullptr));
            throwError(ErrorCode::WriteFailed, "SQLite {}: {}", "journal mode", message);
        }
        sqlite3_sleep(kJournalRetryMs);
        slept += kJournalRetryMs;
    }
    try {
        exec("PRAGMA synchronous=NORMAL;");
    } catch (...) {
        sqlite3_close_v2(std::exchange(db_, nullptr));
        throw;
    }
}

Database::~Database()
{
    if (db_)
        sqlite3_close_v2(db_);
}

Database::Database(Database&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}

Database& Database::operator=(Database&& other) noexcept
{
    if (this != &other) {
        if (db_)
            sqlite3_close_v2(db_);
        db_ = std::exchange(other.db_, nullptr);
    }
    return *this;
}

void Database::exec(const std::string& sql)
{
    char* error = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
        std::string message = error ? error : "";
        sqlite3_free(error);
        throwError(ErrorCode::WriteFailed, "SQLite: {}", message);
    }
}

Statement::Statement(Database& db, std::string_view sql) : db_(db.handle())
{
    if (sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt_, nullptr) != SQLITE_OK) {
        sqlite3_finalize(std::exchange(stmt_, nullptr));
        fail("prepare");
    }
}

Statement::~Statement()
{
    sqlite3_finalize(stmt_);
}

void Statement::fail(std::string_view stepName) const
{
    throwError(ErrorCode::WriteFailed, "SQLite {}: {}", stepName, connectionError(db_));
}

Statement& Statement::bindText(int index, std::string_view text)
{
    if (sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT) !=
        SQLITE_OK)
        fail("bind");
    return *this;
}

Statement& Statement::bindBlob(int index, std::string_view bytes)
{
    if (sqlite3_bind_blob(stmt_, index, bytes.data(), static_cast<int>(bytes.size()), SQLITE_TRANSIENT) !=
        SQLITE_OK)
        fail("bind");
    return *this;
}

Statement& Statement::bindInt64(int index, int64_t value)
{
    if (sqlite3_bind_int64(stmt_, index, value) != SQLITE_OK)
        fail("bind");
    return *this;
}

bool Statement::step()
{
    const int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW)
        return true;
    if (rc == SQLITE_DONE)
        return false;
    fail("step");
}

std::string Statement::columnText(int column) const
{
    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, column));
    return text ? std::string(text) : std::string();
}

int64_t Statement::columnInt64(int column) const
{
    return sqlite3_column_int64(stmt_, column);
}

std::string Statement::columnBlob(int column) const
{
    const void* data = sqlite3_column_blob(stmt_, column);
    const int size = sqlite3_column_bytes(stmt_, column);
    return data ? std::string(static_cast<const char*>(data), static_cast<size_t>(size)) : std::string();
}

Transaction::Transaction(Database& db) : db_(db)
{
    db_.exec("BEGIN IMMEDIATE");
}

Transaction::~Transaction()
{
    if (!committed_)
        sqlite3_exec(db_.handle(), "ROLLBACK", nullptr, nullptr, nullptr);
}

void Transaction::commit()
{
    db_.exec("COMMIT");
    committed_ = true;
}

}  // namespace tulvo
