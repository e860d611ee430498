// Browser cookie databases (Firefox and Chromium profiles) read as Netscape
// cookie lines for the shared cookie store; a text cookie file goes to curl
// as it is.
#pragma once

#include <string>
#include <vector>

namespace tulvo::fetch {

// The file begins with the 16-byte SQLite header; false when missing or unreadable.
bool isSqliteFile(const std::string& path);

// "<size>:<last-write time>", so that a changed database is imported again.
std::string cookieFileStamp(const std::string& path);

// The database's cookies as Netscape cookie lines, in query order. The
// database is opened read-only and immutable: a browser holding it open is
// neither waited for nor disturbed. Throws Error 15.
std::vector<std::string> readBrowserCookies(const std::string& path);

}  // namespace tulvo::fetch
