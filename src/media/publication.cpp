#include "media/publication.h"

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include "core/path.h"
#include "engine/download_file.h"
#include "media/failure.h"
#include "media/media_cache.h"
#include "media/media_paths.h"
#include "media/segment_journal.h"

namespace tulvo::media {

namespace {

// The recorded text keeps the operating system's error number: a system
// error's own text would be replaced by the generic one when recorded.
[[noreturn]] void failPublication(int code)
{
    throw Failure(FailureKind::Other, fmt::format("Cannot publish media output: code={}", code));
}

// Moves without ever replacing: renameat2's RENAME_NOREPLACE, or on a file
// system that lacks it a hard link (which refuses an existing name as well)
// and the removal of the staging name. Plain rename(2) would silently
// replace a file the user put at the output path.
int renameNoReplace(const char* from, const char* to)
{
    if (::renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE) == 0)
        return 0;
    if (errno != EINVAL && errno != ENOSYS)
        return -1;
    if (::link(from, to) != 0)
        return -1;
    return ::unlink(from);
}

}  // namespace

StagingFileGuard::~StagingFileGuard()
{
    if (keep || path.empty())
        return;
    // While the task holds it, the staging file is only emptied: the next
    // assembly writes the same held file.
    abandonFile(pathToUtf8(longPath(path)));
}

bool publicationFileMatches(const Publication& publication, const std::string& path)
{
    std::error_code error;
    const std::filesystem::path file = longPath(path);
    if (!std::filesystem::is_regular_file(std::filesystem::symlink_status(file, error)) || error)
        return false;
    const auto size = std::filesystem::file_size(file, error);
    if (error || static_cast<int64_t>(size) != publication.bytes)
        return false;
    try {
        const std::string utf8 = pathToUtf8(file);
        return outputDigest(utf8) == publication.digest || fileSha256Hex(utf8) == publication.digest;
    } catch (const std::exception&) {
        return false;
    }
}

void publishOutput(const std::string& staging, const std::string& output, bool replace)
{
    const std::string from = pathToUtf8(longPath(staging));
    const std::filesystem::path target = longPath(output);
    const std::string to = pathToUtf8(target);
    const int result = replace ? std::rename(from.c_str(), to.c_str()) : renameNoReplace(from.c_str(), to.c_str());
    if (result != 0)
        failPublication(errno);
    // The new name is durable only once its directory is.
    try {
        syncDirectory(pathToUtf8(target.parent_path()));
    } catch (const std::system_error& error) {
        failPublication(error.code().value());
    }
}

}  // namespace tulvo::media
