#include "engine/download_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "core/error.h"
#include "core/log.h"
#include "core/options.h"
#include "core/path.h"
#include "engine/output.h"
#include "engine/task_creation.h"

namespace tulvo {

namespace {

// The hold is a lock on bytes far past any file's end, which no read or
// write touches: one byte that a single holder locks, and one byte per
// holder at holdBase + 1 + its pid, which names the holder to the process
// it refuses. Open-file-description locks are used because a process's
// plain record locks on a file all go when it closes any descriptor of it,
// as the Output and the checks of a download do; their holder's pid is not
// reported, hence the byte that tells it.
constexpr off_t holdBase = off_t{1} << 62;
constexpr off_t pidSpan = off_t{1} << 32;
// A taker loses a round only to a holder that released at that moment.
constexpr int holdRounds = 16;

int lockRange(int fd, off_t start, off_t length, short type, int command)
{
    struct flock lock {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = start;
    lock.l_len = length;
    lock.l_pid = 0;
    return ::fcntl(fd, command, &lock);
}

// The pid whose byte another holder locked; 0 when none is locked (any more).
pid_t holdingPid(int fd)
{
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = holdBase + 1;
    lock.l_len = pidSpan;
    lock.l_pid = 0;
    if (::fcntl(fd, F_OFD_GETLK, &lock) != 0 || lock.l_type == F_UNLCK)
        return 0;
    return static_cast<pid_t>(lock.l_start - holdBase - 1);
}

int openForHold(const std::string& file, NameOrigin origin)
{
    return openDescriptor(file, O_RDWR | O_CREAT | O_CLOEXEC | (origin == NameOrigin::Program ? O_NOFOLLOW : 0), 0666);
}

// A look at a file that may be held, never at what a link there names; it
// stays closed when there is no plain file (a FIFO does not block it).
int openToLook(const std::string& file, int access)
{
    int fd;
    do
        fd = ::open(file.c_str(), access | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    struct stat st {};
    if (fd >= 0 && (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// The holder of the open file, when another process holds it.
pid_t otherHolder(int fd)
{
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = holdBase;
    lock.l_len = 1;
    if (::fcntl(fd, F_OFD_GETLK, &lock) != 0 || lock.l_type == F_UNLCK)
        return 0;
    const pid_t holder = holdingPid(fd);
    return holder == ::getpid() ? 0 : holder;
}

pid_t otherHolder(const std::string& file)
{
    const int fd = openToLook(file, O_RDONLY);
    if (fd < 0)
        return 0;
    const pid_t holder = otherHolder(fd);
    ::close(fd);
    return holder;
}

// Whether a hold of this process is on the open file: its pid's byte is
// locked, by a description other than this one.
bool heldHere(int fd)
{
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = holdBase + 1 + ::getpid();
    lock.l_len = 1;
    return ::fcntl(fd, F_OFD_GETLK, &lock) == 0 && lock.l_type != F_UNLCK;
}

}  // namespace

bool nameTaken(const std::string& path, NameOrigin origin, const PathLook& look)
{
    // An entry that cannot be looked at (a folder missing or not one) is
    // none: the open says why it cannot make one.
    if (origin == NameOrigin::Program)
        return look.error == 0;
    return fileExists(path, look);
}

bool nameTaken(const std::string& path, NameOrigin origin)
{
    return nameTaken(path, origin, PathLook::at(path));
}

ExistingFile existingFileRule(const Options& options, bool mayContinue)
{
    if (mayContinue && options.getBool("continue"))
        return ExistingFile::Continue;
    if (options.getBool("allow-overwrite"))
        return ExistingFile::Overwrite;
    if (options.getBool("auto-file-renaming"))
        return ExistingFile::Rename;
    return ExistingFile::Refuse;
}

std::string numberedNameOrRefuse(const std::string& path, const Options& options, const TakenTest& taken)
{
    std::optional<std::string> numbered;
    if (options.getBool("auto-file-renaming"))
        numbered = numberedName(path, isParenthesesStyle(options.get("auto-file-renaming-style")), taken);
    if (!numbered)
        throwError(ErrorCode::FileExists, "{} already exists", path);
    return *numbered;
}

FileHold::~FileHold()
{
    ::close(fd_);  // the locks go with the descriptor
}

std::unique_ptr<FileHold> FileHold::take(const std::string& file, NameOrigin origin, std::string_view subject)
{
    const int fd = openForHold(file, origin);
    if (fd < 0)
        return nullptr;
    auto hold = std::unique_ptr<FileHold>(new FileHold(fd, file));
    const pid_t own = ::getpid();
    if (lockRange(fd, holdBase + 1 + own, 1, F_WRLCK, F_OFD_SETLK) != 0) {
        const int error = errno;
        // Another hold of this process has this pid's byte.
        if (error == EAGAIN || error == EACCES)
            throwError(ErrorCode::DuplicateDownload, "{} is already being downloaded", subject);
        log::debug("Cannot hold {} for this process: {}", file, std::system_category().message(error));
        return nullptr;
    }
    for (int round = 0; round < holdRounds; ++round) {
        if (lockRange(fd, holdBase, 1, F_WRLCK, F_OFD_SETLK) == 0)
            return hold;
        const int error = errno;
        if (error != EAGAIN && error != EACCES) {
            log::debug("Cannot hold {} for this process: {}", file, std::system_category().message(error));
            return nullptr;
        }
        if (const pid_t holder = holdingPid(fd); holder != 0)
            throwError(ErrorCode::DuplicateDownload, "{} is being downloaded by another tulvex process (pid {})",
                       subject, holder);
    }
    return nullptr;
}

void FileHold::removeIfEmpty()
{
    struct stat held {};
    struct stat named {};
    if (::fstat(fd_, &held) == 0 && held.st_size == 0 && ::lstat(file_.c_str(), &named) == 0
        && named.st_dev == held.st_dev && named.st_ino == held.st_ino)
        ::unlink(file_.c_str());
}

pid_t heldElsewhere(const std::string& file, std::string_view stagedSuffix)
{
    if (const pid_t holder = otherHolder(file))
        return holder;
    if (stagedSuffix.empty())
        return 0;
    const std::filesystem::path path = pathFromUtf8(file);
    const std::string prefix = pathToUtf8(path.filename()) + ".";
    std::error_code ec;
    std::filesystem::directory_iterator entries(path.has_parent_path() ? path.parent_path() : ".", ec);
    for (; !ec && entries != std::filesystem::directory_iterator(); entries.increment(ec)) {
        const std::string name = pathToUtf8(entries->path().filename());
        if (name.size() <= prefix.size() + stagedSuffix.size() || !name.starts_with(prefix)
            || !name.ends_with(stagedSuffix))
            continue;
        const std::string_view tag =
            std::string_view(name).substr(prefix.size(), name.size() - prefix.size() - stagedSuffix.size());
        if (tag.find('.') != std::string_view::npos)
            continue;  // beside another name that begins with this one
        if (const pid_t holder = otherHolder(pathToUtf8(entries->path())))
            return holder;
    }
    return 0;
}

void abandonFile(const std::string& file)
{
    const int fd = openToLook(file, O_WRONLY);
    const bool keepName = fd >= 0 && heldHere(fd) && ::ftruncate(fd, 0) == 0;
    if (fd >= 0)
        ::close(fd);
    if (!keepName)
        ::unlink(file.c_str());  // a file already gone is no failure
}

int openPlainFile(const std::string& file, NameOrigin origin, const PlainOpen& how)
{
    refuseDeviceOutput(file);
    const int flags = (how.read ? O_RDWR : O_WRONLY) | O_CREAT | O_CLOEXEC | O_NONBLOCK | O_NOCTTY
        | (how.truncate ? O_TRUNC : 0) | (origin == NameOrigin::Program ? O_NOFOLLOW : 0);
    const int fd = openDescriptor(file, flags, how.mode);
    if (fd < 0)
        return -1;
    // What came in the moment since the look is judged by what was opened.
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        errno = EINVAL;
        return -1;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    if ((how.mode & 077) == 0 && (st.st_mode & 07777) != how.mode)
        ::fchmod(fd, static_cast<mode_t>(how.mode));
    return fd;
}

void DownloadFile::claim(const std::string& file, NameOrigin origin, bool truncate, std::string_view subject)
{
    const PathLook look = PathLook::at(file);
    refuseDeviceOutput(file, &look);
    // Replacing a program's name replaces a link there, never what it names.
    if (origin == NameOrigin::Program && truncate && look.error == 0 && look.link)
        ::unlink(file.c_str());  // a failure shows in the open, which refuses the link
    hold_.reset();
    hold_ = FileHold::take(file, origin, subject);
}

void DownloadFile::open(const std::shared_ptr<Output>& output, NameOrigin origin, bool truncate,
                        bool fullAllocation, int64_t length, const Record& record, Done done)
{
    if (origin == NameOrigin::Program)
        output->refuseLinks();
    auto openNow = [output, truncate, fullAllocation, length, done = std::move(done)]() mutable {
        output->open(truncate, fullAllocation, length, std::move(done));
    };
    if (!record) {
        openNow();
        return;
    }
    record(std::move(openNow));
}

}  // namespace tulvo
