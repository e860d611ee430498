#include "engine/database.h"

#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <unordered_map>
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

struct Database::Cache {
    struct Entry {
        sqlite3_stmt* stmt;
        bool inUse;
    };
    // Statements normally live on one thread; the lock keeps a shared
    // connection correct anyway.
    // The program's texts are a handful of constants; this only bounds odd callers.
    static constexpr size_t kMaxKept = 64;

    std::mutex mutex;
    std::unordered_map<std::string, Entry> entries;

    ~Cache()
    {
        for (auto& [sql, entry] : entries)
            sqlite3_finalize(entry.stmt);
    }

    // The kept statement for the text when it is free.
    sqlite3_stmt* take(std::string_view sql)
    {
        std::lock_guard lock(mutex);
        auto found = entries.find(std::string(sql));
        if (found == entries.end() || found->second.inUse)
            return nullptr;
        found->second.inUse = true;
        return found->second.stmt;
    }

    // Keeps a freshly compiled statement; false when the text already has one
    // (a nested use of the same text), which the caller then finalizes itself.
    bool keep(std::string_view sql, sqlite3_stmt* stmt)
    {
        std::lock_guard lock(mutex);
        if (entries.size() >= kMaxKept)
            return false;
        return entries.emplace(std::string(sql), Entry{stmt, true}).second;
    }

    void giveBack(sqlite3_stmt* stmt)
    {
        // Reset ends a half-read query, so a kept statement holds no lock.
        // Its result repeats the last step's failure, already reported.
        sqlite3_reset(stmt);
        sqlite3_clear_bindings(stmt);
        std::lock_guard lock(mutex);
        for (auto& [sql, entry] : entries) {
            if (entry.stmt == stmt)
                entry.inUse = false;
        }
    }
};

namespace {

// A database in a directory this process cannot write fails with SQLite's
// "unable to open database file" at its first write, which names neither
// the directory nor the cause: say those instead.
[[noreturn]] void refuseUnwritable(const std::string& path, const std::string& sqliteMessage)
{
    // A folder that could not be made is named by the nearest one that
    // exists: that is the one that refuses.
    auto parent = pathFromUtf8(path).parent_path();
    std::error_code missing;
    while (parent.has_relative_path() && !std::filesystem::exists(parent, missing))
        parent = parent.parent_path();
    const std::string dir = parent.empty() ? std::string(".") : pathToUtf8(parent);
    if (::access(dir.c_str(), W_OK) != 0 && (errno == EACCES || errno == EROFS || errno == EPERM)) {
        const int error = errno;
        throwError(ErrorCode::WriteFailed, "Cannot write the state directory {}: {}", dir,
                   std::system_category().message(error));
    }
    throwError(ErrorCode::WriteFailed, "Cannot open {}: {}", path, sqliteMessage);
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
        refuseUnwritable(path, message);
    }
    db_ = db;
    cache_ = std::make_unique<Cache>();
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
            const int code = rc & 0xff;
            sqlite3_close_v2(std::exchange(db_, nullptr));
            if (code == SQLITE_CANTOPEN || code == SQLITE_READONLY)
                refuseUnwritable(path, message);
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
    cache_.reset();  // finalized before the connection closes
    if (db_)
        sqlite3_close_v2(db_);
}

Database::Database(Database&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), cache_(std::move(other.cache_))
{
}

Database& Database::operator=(Database&& other) noexcept
{
    if (this != &other) {
        cache_.reset();
        if (db_)
            sqlite3_close_v2(db_);
        db_ = std::exchange(other.db_, nullptr);
        cache_ = std::move(other.cache_);
    }
    return *this;
}

void Database::keepLogAtClose()
{
    sqlite3_db_config(db_, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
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
    if (db.cache_ && (stmt_ = db.cache_->take(sql)) != nullptr) {
        cache_ = db.cache_.get();
        return;
    }
    if (sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &stmt_,
                           nullptr) != SQLITE_OK) {
        sqlite3_finalize(std::exchange(stmt_, nullptr));
        fail("prepare");
    }
    // An empty text compiles to no statement; nothing to keep then.
    if (stmt_ != nullptr && db.cache_ && db.cache_->keep(sql, stmt_))
        cache_ = db.cache_.get();
}

Statement::~Statement()
{
    if (cache_ != nullptr)
        cache_->giveBack(stmt_);
    else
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
