// Segment bytes the client names by a local cache file and a byte range
// (a byte-range playlist whose resource was fetched once): the file itself
// when it holds exactly the range, else a copy of the range next to it. A
// manifest decides these names, so only regular files directly inside the
// task's cache directory are ever read, whatever links point where.
#pragma once

#include <cstdint>
#include <string>

namespace tulvo::media {

// A file holding bytes first to last (last negative: to the end) of the
// cache file at location. Throws std::runtime_error "Manifest requested a
// file outside its media cache", "Cached media resource does not contain the
// required byte range" or "Cannot materialize media byte range".
std::string materializeLocalRange(const std::string& cacheDir, const std::string& location, int64_t first,
                                  int64_t last);

}  // namespace tulvo::media
