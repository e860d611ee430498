/*
 * Turns a cached file and an inclusive byte range into a path whose file holds those bytes. The
 * location is resolved and checked against the cache directory before its size is read. A file
 * that already fits is returned as it is; otherwise the range is copied in pieces to a sibling
 * file, and a copy that falls short ends in an exception instead of a path.
 */
#include "media/local_range.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <stdexcept>

#include <fmt/format.h>

#include "core/path.h"
#include "engine/download_file.h"
#include "media/media_paths.h"
#include "media/media_cache.h"

namespace tulvo::media {

namespace fs = std::filesystem;

namespace {

constexpr size_t kPiece = 65536;

[[noreturn]] void copyFailed() { throw std::runtime_error("Cannot materialize media byte range"); }

void copyRange(const fs::path& from, const fs::path& to, int64_t first, int64_t last)
{
    const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0)
        copyFailed();
    const int out = openPlainFile(pathToUtf8(to), NameOrigin::Program, {.mode = 0600});
    if (out < 0) {
        ::close(in);
        copyFailed();
    }
    bool ok = true;
    std::string piece(kPiece, '\0');
    int64_t offset = first;
    // Both ends are inclusive, hence the + 1 below: 0 to 65536 is 65537 bytes, one full piece and
    // then one byte.
    while (ok && offset <= last) {
        const size_t want = static_cast<size_t>(std::min<int64_t>(kPiece, last - offset + 1));
        const ssize_t got = ::pread(in, piece.data(), want, offset);
        if (got != static_cast<ssize_t>(want)) {
            ok = false;
            break;
        }
        // write may take fewer bytes than offered, so the rest is offered again; a result of 0 or
        // less ends both loops.
        for (size_t done = 0; ok && done < want;) {
            const ssize_t n = ::write(out, piece.data() + done, want - done);
            ok = n > 0;
            done += n > 0 ? static_cast<size_t>(n) : 0;
        }
        offset += static_cast<int64_t>(want);
    }
    ::close(in);
    // The close comes first in the test so that it runs after a failed copy too, and its result
    // counts because a write error may show only there.
    if (::close(out) != 0 || !ok)
        copyFailed();
}

}  // namespace

std::string materializeLocalRange(const std::string& cacheDir, const std::string& location, int64_t first,
                                  int64_t last)
{
    // Both sides with every link resolved, the file's own included: a link
    // inside the cache that points elsewhere names the elsewhere.
    std::error_code ec;
    const fs::path dir = fs::weakly_canonical(longPath(cacheDir), ec);
    const fs::path file = ec ? fs::path() : fs::weakly_canonical(longPath(location), ec);
    if (ec || file.parent_path() != dir || !fs::is_regular_file(fs::symlink_status(file, ec)))
        throw std::runtime_error("Manifest requested a file outside its media cache");
    if (last < 0)
        return pathToUtf8(file);
    const auto size = static_cast<int64_t>(fs::file_size(file));
    // Only lengths are compared: a file of 100 bytes also stands for the range 500 to 599.
    if (size == last - first + 1)
        return pathToUtf8(file);
    if (last < first || last >= size)
        throw std::runtime_error("Cached media resource does not contain the required byte range");
    // The name depends on the source path and the bounds alone, so the same range names the same
    // copy again.
    const fs::path copy = dir / sha256Hex(fmt::format("{}:{}:{}", pathToUtf8(file), first, last));
    copyRange(file, copy, first, last);
    return pathToUtf8(copy);
}

}  // namespace tulvo::media
