// Reading Firefox (moz_cookies) and Chromium (cookies) databases through
// SQLite directly; the state-store wrapper is for the program's own files.
#include "fetch/cookie_import.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "core/error.h"
#include "core/path.h"

namespace tulvo::fetch {

namespace {

constexpr std::string_view sqliteHeader{"SQLite format 3\0", 16};

// Both queries give: host, path, secure, HttpOnly, expiry in Unix seconds
// (0 for a session cookie), name, value. Firefox stores milliseconds in newer
// profiles; Chromium microseconds since 1601.
constexpr const char* cookieQueries[] = {
    "SELECT host, path, isSecure, isHttpOnly, CASE WHEN expiry > 100000000000 THEN expiry / 1000 ELSE "
    "expiry END, name, value FROM moz_cookies",
    "SELECT host_key, path, is_secure, is_httponly, CASE WHEN expires_utc <= 0 THEN 0 ELSE max(1, "
    "expires_utc / 1000000 - 11644473600) END, name, value FROM cookies",
};

// "#", "?" and "%" would end or change the path inside SQLite's URI form.
std::string databaseUri(const std::string& absolutePath)
{
    std::string uri = absolutePath.starts_with("/") ? "file:" : "file:/";
    for (char c : absolutePath) {
        switch (c) {
        case '#': uri += "%23"; break;
        case '?': uri += "%3f"; break;
        case '%': uri += "%25"; break;
        default: uri += c;
        }
    }
    return uri + "?immutable=1";
}

std::string column(sqlite3_stmt* statement, int index)
{
    const auto* text = sqlite3_column_text(statement, index);
    if (!text)
        return {};
    return std::string(reinterpret_cast<const char*>(text), static_cast<size_t>(sqlite3_column_bytes(statement, index)));
}

bool fitsCookieLine(std::string_view field) { return field.find_first_of("\t\r\n") == std::string_view::npos; }

// Closes on every path, errors included.
struct Connection {
    sqlite3* db = nullptr;
    sqlite3_stmt* statement = nullptr;
    ~Connection()
    {
        sqlite3_finalize(statement);
        sqlite3_close_v2(db);
    }
};

}  // namespace

bool isSqliteFile(const std::string& path)
{
    // Without blocking: a FIFO named here must not stall the event loop.
    const int fd = ::open(pathFromUtf8(path).c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0)
        return false;
    struct stat st {};
    char header[16];
    const bool isDatabase = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
                            ::pread(fd, header, sizeof header, 0) == static_cast<ssize_t>(sizeof header) &&
                            std::string_view(header, sizeof header) == sqliteHeader;
    ::close(fd);
    return isDatabase;
}

std::string cookieFileStamp(const std::string& path)
{
    std::error_code ec;
    const auto file = pathFromUtf8(path);
    const std::uintmax_t size = std::filesystem::file_size(file, ec);
    const auto time = std::filesystem::last_write_time(file, ec);
    return std::to_string(size) + ":" + std::to_string(time.time_since_epoch().count());
}

std::vector<std::string> readBrowserCookies(const std::string& path)
{
    const std::string absolute = pathToUtf8(std::filesystem::absolute(pathFromUtf8(path)));
    Connection connection;
    const int opened = sqlite3_open_v2(databaseUri(absolute).c_str(), &connection.db,
                                       SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr);
    if (opened != SQLITE_OK)
        throwError(ErrorCode::CannotRead, "Cannot open cookie database {}: {}", path, sqlite3_errstr(opened));

    for (const char* query : cookieQueries) {
        if (sqlite3_prepare_v2(connection.db, query, -1, &connection.statement, nullptr) == SQLITE_OK)
            break;
        sqlite3_finalize(connection.statement);
        connection.statement = nullptr;
    }
    if (!connection.statement)
        throwError(ErrorCode::CannotRead, "Unsupported cookie database {}: no Firefox or Chromium cookie table",
                   path);

    std::vector<std::string> lines;
    // A read error part-way ends the list with what was read.
    while (sqlite3_step(connection.statement) == SQLITE_ROW) {
        const std::string host = column(connection.statement, 0);
        const std::string cookiePath = column(connection.statement, 1);
        const bool secure = sqlite3_column_int64(connection.statement, 2) != 0;
        const bool httpOnly = sqlite3_column_int64(connection.statement, 3) != 0;
        const int64_t expiry = sqlite3_column_int64(connection.statement, 4);
        const std::string name = column(connection.statement, 5);
        const std::string value = column(connection.statement, 6);
        // Chromium keeps most values only encrypted; those rows are of no use.
        if (host.empty() || name.empty() || value.empty())
            continue;
        // A TAB or line break would shift or split the fields of the line.
        if (!fitsCookieLine(host) || !fitsCookieLine(cookiePath) || !fitsCookieLine(name) || !fitsCookieLine(value))
            continue;
        std::string line = httpOnly ? "#HttpOnly_" : "";
        line += host;
        line += host.starts_with(".") ? "\tTRUE\t" : "\tFALSE\t";
        line += cookiePath.empty() ? "/" : cookiePath;
        line += secure ? "\tTRUE\t" : "\tFALSE\t";
        line += std::to_string(expiry);
        line += "\t" + name + "\t" + value;
        lines.push_back(std::move(line));
    }
    return lines;
}

}  // namespace tulvo::fetch
