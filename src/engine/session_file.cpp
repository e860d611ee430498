// Writing the session file: the unfinished downloads as input-file entries,
// so that feeding the file back restores them. No value may break a line:
// a line break inside one would read back as entries or options of its own.
// Also the lock that keeps a second process from writing the same file.
#include "engine/session_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <mutex>
#include <set>
#include <system_error>

#include "core/error.h"
#include "core/gid.h"
#include "core/log.h"
#include "core/options.h"
#include "core/path.h"
#include "core/text.h"
#include "engine/task.h"

namespace tulvo {
namespace {

// A byte that would end the line (or, in a URI, the piece) it is written in.
bool breaksLine(std::string_view text)
{
    return text.find_first_of("\r\n") != std::string_view::npos;
}

// Options the session block writes itself, or that must not come back.
bool isSessionOwnedName(std::string_view name)
{
    return name == "gid" || name == "pause" || name == "error-code" || name == "error-message";
}

bool needsSaving(const Task& task)
{
    if (!task.followedBy().empty())
        return false;
    switch (task.state()) {
    case TaskState::Complete:
        return task.options()->getBool("force-save") || !task.settled();
    case TaskState::Error:
        return task.errorCode() != ErrorCode::NotFound ||
               task.options()->getBool("save-not-found");
    case TaskState::Removed:
        return false;
    default:
        return true;
    }
}

// The URIs as one line. A URI is written trimmed, since the reader trims it;
// one holding a line break or a TAB is left out, since it would read back as
// other URIs or as lines of their own.
std::string uriLine(const Task& task)
{
    std::string line;
    for (const auto& uri : task.uris()) {
        const auto text = trim(uri);
        if (text.empty())
            continue;
        if (breaksLine(text) || text.find('\t') != std::string_view::npos) {
            log::warn("Session file: a URI of download {} holds a line break or TAB; it is left out",
                      formatGid(task.gid()));
            continue;
        }
        if (!line.empty())
            line += '\t';
        line += text;
    }
    return line;
}

// A holder that let go between our try and our question leaves no pid:
// the next round takes the lock.
constexpr int kSessionLockRounds = 8;

// The session files this process holds: a second lock of one file here would
// succeed (POSIX locks of one process never conflict) and its release would
// end the first.
std::mutex heldSessionsMutex;
std::set<std::string> heldSessions;

struct flock wholeFileLock(short type)
{
    struct flock lock {};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = 0;
    lock.l_len = 0;
    return lock;
}

// The process that holds the lock file, 0 when none does (any more). The
// kernel's answer first; the pid the holder wrote in the file where the
// kernel cannot name it (a holder in another pid namespace).
pid_t sessionLockHolder(int fd)
{
    struct flock lock = wholeFileLock(F_WRLCK);
    if (::fcntl(fd, F_GETLK, &lock) != 0 || lock.l_type == F_UNLCK)
        return 0;
    if (lock.l_pid > 0)
        return lock.l_pid;
    char text[32] = {};
    const ssize_t got = ::pread(fd, text, sizeof text - 1, 0);
    int written = 0;
    if (got > 0)
        std::from_chars(text, text + got, written);
    return written > 0 ? written : lock.l_pid;
}

// Whether the path still names the file open at fd: a holder that ended
// removed the file it locked, and a lock on that one guards nothing.
bool namesOpenFile(const std::string& path, int fd)
{
    struct stat named {};
    struct stat opened {};
    return ::stat(pathFromUtf8(path).c_str(), &named) == 0 && ::fstat(fd, &opened) == 0 && named.st_dev == opened.st_dev
        && named.st_ino == opened.st_ino;
}

[[noreturn]] void refuseSessionFile(const std::string& path, int error)
{
    throwError(ErrorCode::BadInput, "Cannot write the session file {}: {}", path,
               std::generic_category().message(error));
}

[[noreturn]] void refuseSessionInUse(const std::string& path, pid_t holder)
{
    throwError(ErrorCode::BadInput, "The session file {} is in use by another tulvex process (pid {})", path,
               holder);
}

}  // namespace

SessionFileLock::SessionFileLock(std::string sessionPath)
    : sessionPath_(std::move(sessionPath)), lockPath_(sessionPath_ + ".lock")
{
    struct stat named {};
    if (::stat(pathFromUtf8(sessionPath_).c_str(), &named) == 0 && S_ISDIR(named.st_mode))
        refuseSessionFile(sessionPath_, EISDIR);
    {
        std::lock_guard lock(heldSessionsMutex);
        if (!heldSessions.insert(lockPath_).second)
            refuseSessionInUse(sessionPath_, ::getpid());
    }
    try {
        for (int round = 0; round < kSessionLockRounds && fd_ < 0; ++round) {
            // Not a link: the lock file is ours to make, never one planted for us.
            const int fd = ::open(pathFromUtf8(lockPath_).c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
            if (fd < 0)
                refuseSessionFile(sessionPath_, errno);
            struct flock lock = wholeFileLock(F_WRLCK);
            if (::fcntl(fd, F_SETLK, &lock) != 0) {
                const int error = errno;
                if (error != EACCES && error != EAGAIN) {
                    // A file system without record locks: the session is still
                    // saved, as it was before there was a lock.
                    log::warn("The session file {} cannot be locked ({}); another process could write it too",
                              sessionPath_, std::generic_category().message(error));
                    fd_ = fd;
                    break;
                }
                const pid_t holder = sessionLockHolder(fd);
                ::close(fd);
                if (holder != 0)
                    refuseSessionInUse(sessionPath_, holder);
                continue;
            }
            if (!namesOpenFile(lockPath_, fd)) {
                ::close(fd);
                continue;
            }
            // For people who look: the kernel's lock is what counts.
            const std::string pid = std::to_string(::getpid()) + "\n";
            if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, pid.data(), pid.size(), 0) < 0)
                log::debug("Could not note the pid in {}", lockPath_);
            fd_ = fd;
        }
        if (fd_ < 0)
            refuseSessionInUse(sessionPath_, 0);
    } catch (...) {
        std::lock_guard lock(heldSessionsMutex);
        heldSessions.erase(lockPath_);
        throw;
    }
}

SessionFileLock::~SessionFileLock()
{
    // Removed while still locked: a process waiting for it finds the path
    // gone or naming a new file, never a free lock on a removed one.
    if (namesOpenFile(lockPath_, fd_))
        ::unlink(pathFromUtf8(lockPath_).c_str());
    ::close(fd_);
    std::lock_guard lock(heldSessionsMutex);
    heldSessions.erase(lockPath_);
}

std::string serializeSession(const std::vector<TaskPtr>& tasks)
{
    std::string text;
    for (const auto& task : tasks) {
        if (!task || !needsSaving(*task))
            continue;
        const std::string uris = uriLine(*task);
        if (uris.empty())
            continue;
        text += uris + "\n";
        text += " gid=" + formatGid(task->gid()) + "\n";
        if (task->state() == TaskState::Paused)
            text += " pause=true\n";
        // Read back, it checks the file it wrote rather than writing another.
        if (task->state() == TaskState::Complete && !task->settled() && !task->options()->hasLocal("continue"))
            text += " continue=true\n";
        if (task->state() == TaskState::Error) {
            // Neither line break may reach the file: either would end the line
            // early and let the rest of the message read as an entry.
            std::string message = task->errorMessage();
            std::replace(message.begin(), message.end(), '\n', ' ');
            std::replace(message.begin(), message.end(), '\r', ' ');
            text += " error-code=" + std::to_string(errorNumber(task->errorCode())) + "\n";
            text += " error-message=" + message + "\n";
        }
        for (const auto& [name, value] : task->options()->own()) {
            if (isSessionOwnedName(name))
                continue;
            if (name.empty() || breaksLine(name) || name.find('=') != std::string::npos)
                continue;
            // A list option holds its items one per LF: each becomes its own line.
            for (const auto& piece : split(value, '\n')) {
                if (breaksLine(piece)) {
                    log::warn("Session file: option {} of download {} holds a line break; it is left out",
                              name, formatGid(task->gid()));
                    continue;
                }
                text += " " + name + "=" + piece + "\n";
            }
        }
    }
    return text;
}

}  // namespace tulvo
