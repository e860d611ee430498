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
    const int flags = O_RDWR | O_CREAT | O_CLOEXEC | (origin == NameOrigin::Program ? O_NOFOLLOW : 0);
    auto openFile = [&] {
        int fd;
        do
            fd = ::open(file.c_str(), flags, 0666);
        while (fd < 0 && errno == EINTR);
        return fd;
    };
    int fd = openFile();
    if (fd < 0 && errno == ENOENT) {
        const std::filesystem::path path = pathFromUtf8(file);
        if (path.has_parent_path() && !makeDirectories(path.parent_path(), 0777))
            fd = openFile();
    }
    return fd;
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
    auto hold = std::unique_ptr<FileHold>(new FileHold(fd));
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
