#include "engine/download_claim.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "core/error.h"
#include "core/log.h"
#include "core/path.h"
#include "engine/file.h"
#include "engine/state_store.h"

namespace tulvo {

struct DownloadClaim::LockFile {
    LockFile(std::string path, int fd, const struct stat& opened)
        : path(std::move(path)), fd(fd), device(opened.st_dev), inode(opened.st_ino)
    {
    }
    ~LockFile() { ::close(fd); }
    LockFile(const LockFile&) = delete;
    LockFile& operator=(const LockFile&) = delete;

    const std::string path;
    const int fd;
    // What fd is: compared with what path names now.
    const dev_t device;
    const ino_t inode;
};

namespace {

constexpr std::string_view kLockFile = "claims.lock";
// Lock offsets stay below 2^62, well inside what an off_t can name.
constexpr int kOffsetBits = 62;
// A taker loses a round only to a holder that released at that moment.
constexpr int kRounds = 16;

// The keys this process holds, so that no byte is locked twice here, the
// lock files in use by path (a claim keeps its own open), and the lock file
// path of each state directory spelling, made once.
std::mutex registryMutex;
std::set<std::string> heldKeys;
std::map<std::string, std::weak_ptr<DownloadClaim::LockFile>> lockFiles;
std::map<std::string, std::string, std::less<>> lockPaths;

void forget(const std::string& key)
{
    std::lock_guard lock(registryMutex);
    heldKeys.erase(key);
}

// FNV-1a over the key, folded to 62 bits. Any stable spread serves: keys
// are this user's own paths, and a collision only refuses a download with
// the other's pid. A cryptographic digest here cost the first claim of every
// run half a millisecond of OpenSSL set-up.
int64_t keyOffset(std::string_view key)
{
    uint64_t hash = 0xcbf29ce484222325ull;
    for (const unsigned char c : key) {
        hash ^= c;
        hash *= 0x100000001b3ull;
    }
    return static_cast<int64_t>((hash ^ (hash >> kOffsetBits)) & ((uint64_t{1} << kOffsetBits) - 1));
}

int lockByte(int fd, int64_t offset, short type, int command)
{
    struct flock lock {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = offset;
    lock.l_len = 1;
    return ::fcntl(fd, command, &lock);
}

// The pid holding the byte at offset, 0 when none does (any more).
pid_t lockHolder(int fd, int64_t offset)
{
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = offset;
    lock.l_len = 1;
    if (::fcntl(fd, F_GETLK, &lock) != 0 || lock.l_type == F_UNLCK)
        return 0;
    return lock.l_pid;
}

// Whether the path still names the open lock file: a state directory
// removed and made again holds another lock file, which other processes use.
bool stillNamed(const DownloadClaim::LockFile& file)
{
    struct stat named {};
    return ::stat(file.path.c_str(), &named) == 0 && named.st_dev == file.device && named.st_ino == file.inode;
}

// Under registryMutex.
const std::string& lockPath(const StateStore& store)
{
    std::string& path = lockPaths[store.dir()];
    if (path.empty())
        path = resolvePath(store.dir(), kLockFile);
    return path;
}

// The lock file in the state directory, opened once for all claims in it;
// errno is kept when it cannot be opened.
std::shared_ptr<DownloadClaim::LockFile> lockFileAt(StateStore& store)
{
    std::lock_guard lock(registryMutex);
    const std::string& path = lockPath(store);
    std::weak_ptr<DownloadClaim::LockFile>& entry = lockFiles[path];
    if (std::shared_ptr<DownloadClaim::LockFile> open = entry.lock(); open && stillNamed(*open))
        return open;
    store.directory(".");  // made when missing
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return nullptr;
    struct stat opened {};
    if (::fstat(fd, &opened) != 0) {
        const int error = errno;
        ::close(fd);
        errno = error;
        return nullptr;
    }
    auto file = std::make_shared<DownloadClaim::LockFile>(path, fd, opened);
    entry = file;
    return file;
}

// Folders already resolved, by the spelling they were named with, and the
// identity they had then: a download into a known folder costs one stat
// where resolving its path cost a stat and a readlink per component. The
// identity check catches a spelling that names another folder now.
struct ResolvedFolder {
    dev_t device;
    ino_t inode;
    std::string canonical;
};
constexpr size_t kResolvedFolders = 64;
std::mutex foldersMutex;
std::map<std::string, ResolvedFolder, std::less<>> resolvedFolders;

// The canonical path of an existing folder, nullopt when there is none.
std::optional<std::string> resolvedFolder(const std::string& spelling)
{
    struct stat now {};
    if (::stat(spelling.c_str(), &now) != 0 || !S_ISDIR(now.st_mode))
        return std::nullopt;
    std::lock_guard lock(foldersMutex);
    if (auto known = resolvedFolders.find(spelling); known != resolvedFolders.end()) {
        if (known->second.device == now.st_dev && known->second.inode == now.st_ino)
            return known->second.canonical;
        resolvedFolders.erase(known);
    }
    std::error_code ec;
    const std::filesystem::path canonical = std::filesystem::canonical(pathFromUtf8(spelling), ec);
    if (ec)
        return std::nullopt;
    if (resolvedFolders.size() >= kResolvedFolders)
        resolvedFolders.clear();
    return resolvedFolders.insert_or_assign(spelling, ResolvedFolder{now.st_dev, now.st_ino, pathToUtf8(canonical)})
        .first->second.canonical;
}

// Whether the last component of path is missing or no symbolic link.
bool nameIsNoLink(const std::string& path, const PathLook* look)
{
    const PathLook own = look ? *look : PathLook::at(path);
    return own.error == 0 ? !own.link : own.error == ENOENT;
}

}  // namespace

DownloadClaim::DownloadClaim(std::string key, std::shared_ptr<LockFile> file, int64_t offset)
    : key_(std::move(key)), file_(std::move(file)), offset_(offset)
{
}

DownloadClaim::~DownloadClaim()
{
    lockByte(file_->fd, offset_, F_UNLCK, F_SETLK);
    forget(key_);
}

std::unique_ptr<DownloadClaim> DownloadClaim::take(StateStore& store, std::string_view key, std::string_view subject)
{
    const std::string ownKey(key);
    {
        std::lock_guard lock(registryMutex);
        if (!heldKeys.insert(ownKey).second)
            throwError(ErrorCode::DuplicateDownload, "{} is already being downloaded", subject);
    }
    const int64_t offset = keyOffset(key);
    auto unguarded = [&](int error) -> std::unique_ptr<DownloadClaim> {
        forget(ownKey);
        log::warn("{} is downloaded without a claim against other tulvex processes: cannot lock {}: {}", subject,
                  resolvePath(store.dir(), kLockFile), std::system_category().message(error));
        return nullptr;
    };
    std::shared_ptr<LockFile> file;
    try {
        file = lockFileAt(store);
    } catch (...) {
        forget(ownKey);
        throw;
    }
    if (!file)
        return unguarded(errno);
    for (int round = 0; round < kRounds; ++round) {
        if (lockByte(file->fd, offset, F_WRLCK, F_SETLK) == 0)
            return std::unique_ptr<DownloadClaim>(new DownloadClaim(ownKey, std::move(file), offset));
        const int error = errno;
        if (error != EAGAIN && error != EACCES)
            return unguarded(error);
        const pid_t holder = lockHolder(file->fd, offset);
        if (holder == 0)
            continue;  // released between the two calls
        forget(ownKey);
        throwError(ErrorCode::DuplicateDownload, "{} is being downloaded by another tulvex process (pid {})",
                   subject, holder);
    }
    return unguarded(EAGAIN);
}

std::string fileClaimKey(const std::string& path, const PathLook* look)
{
    // The name and its folder split as text: path objects cost more than the
    // stats on this path, taken once per download.
    const size_t slash = path.rfind('/');
    const std::string_view name = slash == std::string::npos ? std::string_view(path)
                                                              : std::string_view(path).substr(slash + 1);
    const bool plainName = !name.empty() && name != "." && name != "..";
    // A name that is itself a link is followed, as the full resolution does.
    if (plainName && nameIsNoLink(path, look)) {
        const std::string folder = slash == std::string::npos ? std::string(".")
                                   : slash == 0              ? std::string("/")
                                                             : path.substr(0, slash);
        if (std::optional<std::string> canonical = resolvedFolder(folder))
            return fmt::format("file:{}{}{}", *canonical, canonical->ends_with('/') ? "" : "/", name);
    }
    std::error_code ec;
    const std::filesystem::path given = pathFromUtf8(path);
    std::filesystem::path absolute = std::filesystem::absolute(given, ec);
    if (ec)
        absolute = given;
    std::filesystem::path canonical = std::filesystem::weakly_canonical(absolute, ec);
    return "file:" + pathToUtf8(ec ? absolute.lexically_normal() : canonical);
}

}  // namespace tulvo
