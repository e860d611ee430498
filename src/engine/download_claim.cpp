#include "engine/download_claim.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <mutex>
#include <set>
#include <system_error>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "core/error.h"
#include "core/log.h"
#include "core/path.h"
#include "core/text.h"
#include "engine/state_store.h"

namespace tulvo {

namespace {

constexpr std::string_view kClaimsDir = "claims";
// A taker loses a round only to a holder that released at that moment.
constexpr int kRounds = 16;

// The keys this process holds, so that no claim file is opened twice here.
std::mutex registryMutex;
std::set<std::string> heldKeys;

void forget(const std::string& key)
{
    std::lock_guard lock(registryMutex);
    heldKeys.erase(key);
}

std::string keyDigest(std::string_view key)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (EVP_Digest(key.data(), key.size(), digest, &size, EVP_sha256(), nullptr) != 1)
        throw std::system_error(std::make_error_code(std::errc::not_enough_memory));
    return toHex(digest, size);
}

int lockFile(int fd, short type, int command)
{
    struct flock lock {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    return ::fcntl(fd, command, &lock);
}

// The pid holding a lock on fd, 0 when none does (any more).
pid_t lockHolder(int fd)
{
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    if (::fcntl(fd, F_GETLK, &lock) != 0 || lock.l_type == F_UNLCK)
        return 0;
    return lock.l_pid;
}

// Whether path still names the file open on fd: a holder that released
// unlinked it, and a file made after that is another one.
bool stillNamed(int fd, const std::string& path)
{
    struct stat open {};
    struct stat named {};
    return ::fstat(fd, &open) == 0 && ::stat(path.c_str(), &named) == 0 && open.st_dev == named.st_dev
        && open.st_ino == named.st_ino;
}

}  // namespace

DownloadClaim::DownloadClaim(std::string key, std::string file, int fd)
    : key_(std::move(key)), file_(std::move(file)), fd_(fd)
{
}

DownloadClaim::~DownloadClaim()
{
    // Unlinked while still locked: a taker that opened it meanwhile finds the
    // name gone once it gets the lock, and tries again.
    ::unlink(file_.c_str());
    ::close(fd_);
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
    std::string file;
    try {
        file = resolvePath(store.directory(kClaimsDir), keyDigest(key));
    } catch (...) {
        forget(ownKey);
        throw;
    }
    auto unguarded = [&](int error) -> std::unique_ptr<DownloadClaim> {
        forget(ownKey);
        log::warn("Cannot claim {} for this process ({}): {}", subject, file, std::system_category().message(error));
        return nullptr;
    };
    for (int round = 0; round < kRounds; ++round) {
        const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0)
            return unguarded(errno);
        if (lockFile(fd, F_WRLCK, F_SETLK) != 0) {
            const int error = errno;
            const pid_t holder = error == EAGAIN || error == EACCES ? lockHolder(fd) : 0;
            // This process holds no lock on the file, so closing it drops none.
            ::close(fd);
            if (error != EAGAIN && error != EACCES)
                return unguarded(error);
            if (holder == 0)
                continue;  // released between the two calls
            forget(ownKey);
            throwError(ErrorCode::DuplicateDownload, "{} is being downloaded by another tulvex process (pid {})",
                       subject, holder);
        }
        if (!stillNamed(fd, file)) {
            ::close(fd);  // drops the lock on a file nobody will look at again
            continue;
        }
        // For a person who looks: who holds it and what.
        const std::string note = fmt::format("{}\n{}\n", ::getpid(), key);
        if (::ftruncate(fd, 0) == 0)
            (void)!::pwrite(fd, note.data(), note.size(), 0);
        return std::unique_ptr<DownloadClaim>(new DownloadClaim(ownKey, std::move(file), fd));
    }
    return unguarded(EAGAIN);
}

std::string fileClaimKey(const std::string& path)
{
    std::error_code ec;
    std::filesystem::path absolute = std::filesystem::absolute(pathFromUtf8(path), ec);
    if (ec)
        absolute = pathFromUtf8(path);
    std::filesystem::path canonical = std::filesystem::weakly_canonical(absolute, ec);
    return "file:" + pathToUtf8(ec ? absolute.lexically_normal() : canonical);
}

}  // namespace tulvo
