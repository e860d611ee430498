// A thin wrapper over SQLite: every state database is opened the same way
// (directory created, busy time-out, write-ahead log, synchronous=NORMAL),
// with prepared statements and scoped immediate transactions. Every SQLite
// failure throws Error 17 naming the failing step.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

struct sqlite3;
struct sqlite3_stmt;

namespace tulvo {

class Database {
public:
    static constexpr int kBusyTimeoutMs = 5000;

    // busyTimeoutMs: how long a statement waits for another connection's lock.
    explicit Database(const std::string& path, int busyTimeoutMs = kBusyTimeoutMs);
    ~Database();
    Database(Database&& other) noexcept;
    Database& operator=(Database&& other) noexcept;
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;

    // Runs one or more statements without reading rows.
    void exec(const std::string& sql);
    // The last connection's close then leaves the write-ahead log to the next
    // open instead of checkpointing it with its syncs as the program exits.
    // Commits are not synced under synchronous=NORMAL either: a crash may
    // lose the newest ones, never leave the database torn.
    void keepLogAtClose();
    sqlite3* handle() const { return db_; }

private:
    friend class Statement;
    // Compiled statements kept by their text: every download's start and end
    // run the same few, and compiling one costs more than running it.
    struct Cache;

    sqlite3* db_ = nullptr;
    std::unique_ptr<Cache> cache_;
};

// One prepared statement; its Database must outlive it.
class Statement {
public:
    Statement(Database& db, std::string_view sql);
    ~Statement();
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    // Parameters are 1-based; texts and blobs are copied by SQLite.
    Statement& bindText(int index, std::string_view text);
    Statement& bindBlob(int index, std::string_view bytes);
    Statement& bindInt64(int index, int64_t value);
    // True for a row, false when done.
    bool step();
    // Columns are 0-based; NULL reads as empty or 0.
    std::string columnText(int column) const;
    int64_t columnInt64(int column) const;
    std::string columnBlob(int column) const;

private:
    [[noreturn]] void fail(std::string_view stepName) const;

    sqlite3* db_;
    sqlite3_stmt* stmt_ = nullptr;
    // Where a kept statement goes back; null for one compiled just for this.
    Database::Cache* cache_ = nullptr;
};

// "BEGIN IMMEDIATE" now; rolled back on destruction unless committed.
// Declare statements after it so that they are finalized first.
class Transaction {
public:
    explicit Transaction(Database& db);
    ~Transaction();
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;

    void commit();

private:
    Database& db_;
    bool committed_ = false;
};

}  // namespace tulvo
