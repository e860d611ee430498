// The names of the media cache. Every file a task fetches is named by what
// was asked for (the cache key: URL and byte range) and, once finished, by
// what arrived (the SHA-256 of its content), so a resumed task proves by
// hashing that a file it finds is the one it recorded.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tulvo::media {

// SHA-256 as 64 lower-case hexadecimal digits. Throws std::runtime_error
// "Cannot hash media resource identity".
std::string sha256Hex(std::string_view bytes);

// SHA-256 of a file's content, read in 64 KiB pieces. Throws std::runtime_error.
std::string fileSha256Hex(const std::string& path);

// sha256Hex of the URL, a line feed, first, a line feed and last in decimal.
std::string cacheKey(std::string_view url, int64_t first, int64_t last);

}  // namespace tulvo::media
