// File handle and path operations over POSIX: positional reads and writes on
// one descriptor, ftruncate for sparse lengths, fallocate plus zero writes for
// real blocks. A close does not sync: durability is asked for separately and
// comes off the loop in groups (durability.h).
#include "engine/file.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <filesystem>
#include <memory>

#include <fmt/format.h>

#include "core/path.h"

namespace fs = std::filesystem;

namespace tulvo {

namespace {

constexpr uint64_t kMaxCall = 1ull << 30;  // bytes handed to one system call
constexpr int64_t kZeroPiece = 4 << 20;  // zero-fill step of a full allocation
constexpr size_t kCopyBuffer = 1 << 20;

std::error_code lastError()
{
    return {errno, std::system_category()};
}

std::error_code systemError(int value)
{
    return {value, std::system_category()};
}

// One process-wide block of zeros, made on the first full allocation.
const char* zeroPiece()
{
    static const std::unique_ptr<char[]> zeros(new char[kZeroPiece]());
    return zeros.get();
}

// Makes a finished rename durable; a failure only loses durability, not data.
void syncDirectoryOf(const std::string& path)
{
    fs::path parent = pathFromUtf8(path).parent_path();
    if (parent.empty())
        parent = ".";
    int fd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return;
    ::fsync(fd);
    ::close(fd);
}

std::error_code writeAll(int fd, const char* data, size_t size)
{
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return lastError();
        }
        if (n == 0)
            return systemError(EIO);
        data += n;
        size -= static_cast<size_t>(n);
    }
    return {};
}

// Copies a regular file's bytes, mode and times to an open descriptor and
// flushes them to the device.
std::error_code copyContent(int in, const struct stat& st, int out)
{
    std::unique_ptr<char[]> buffer(new char[kCopyBuffer]);
    for (;;) {
        ssize_t n = ::read(in, buffer.get(), kCopyBuffer);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return lastError();
        }
        if (n == 0)
            break;
        if (auto ec = writeAll(out, buffer.get(), static_cast<size_t>(n)))
            return ec;
    }
    ::fchmod(out, st.st_mode & 07777);
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    ::futimens(out, times);
    if (::fdatasync(out) != 0)
        return lastError();
    return {};
}

// A move across file systems: copy, flush, then remove the source. With
// replace the copy goes to a temporary name first so that a failed copy
// never destroys the old target; without it the target is created
// exclusively, so a file that appeared meanwhile is never overwritten.
std::error_code copyAcross(const std::string& from, const std::string& to, bool replace)
{
    int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0)
        return lastError();
    struct stat st {};
    if (::fstat(in, &st) != 0) {
        auto ec = lastError();
        ::close(in);
        return ec;
    }
    if (!S_ISREG(st.st_mode)) {
        ::close(in);
        return systemError(EXDEV);  // only regular files are copied
    }
    std::string target = replace ? to + ".XXXXXX" : to;
    int out = replace ? ::mkostemp(target.data(), O_CLOEXEC)
                      : ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (out < 0) {
        auto ec = lastError();
        ::close(in);
        return ec;
    }
    std::error_code ec = copyContent(in, st, out);
    ::close(in);
    if (::close(out) != 0 && !ec)
        ec = lastError();
    if (!ec && replace && ::rename(target.c_str(), to.c_str()) != 0)
        ec = lastError();
    if (ec) {
        ::unlink(target.c_str());
        return ec;
    }
    syncDirectoryOf(to);
    if (::unlink(from.c_str()) != 0)
        return lastError();  // the copy stays; the move counts as failed
    return {};
}

// rename that refuses an existing target, also one created a moment ago.
std::error_code renameNoReplace(const std::string& from, const std::string& to)
{
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
        return {};
    int error = errno;
    if (error != EINVAL && error != ENOSYS && error != ENOTSUP)
        return systemError(error);
    // The file system lacks the flag: a hard link fails when the target exists.
    if (::link(from.c_str(), to.c_str()) == 0) {
        if (::unlink(from.c_str()) != 0) {
            auto ec = lastError();
            ::unlink(to.c_str());
            return ec;
        }
        return {};
    }
    error = errno;
    if (error != EPERM && error != ENOTSUP && error != EMLINK)
        return systemError(error);
    // Neither works here (no hard links): the narrowest check left.
    struct stat st {};
    if (::lstat(to.c_str(), &st) == 0)
        return systemError(EEXIST);
    if (::rename(from.c_str(), to.c_str()) != 0)
        return lastError();
    return {};
}

// Directory inside base by whole path elements: /d/dl2 is not inside /d/dl.
bool isInside(const fs::path& dir, const fs::path& base)
{
    auto d = dir.begin();
    for (auto b = base.begin(); b != base.end(); ++b, ++d) {
        if (b->empty())
            continue;  // the trailing empty element of "/d/dl/"
        if (d == dir.end() || *d != *b)
            return false;
    }
    return true;
}

fs::path absoluteNormal(const std::string& text)
{
    std::error_code ec;
    fs::path path = fs::absolute(pathFromUtf8(text), ec).lexically_normal();
    if (!path.has_filename() && path.has_relative_path())
        path = path.parent_path();
    return path;
}

}  // namespace

File::~File()
{
    if (fd_ >= 0)
        ::close(fd_);
}

int openDescriptor(const std::string& path, int flags, unsigned mode)
{
    auto openFile = [&] {
        int fd;
        do
            fd = ::open(path.c_str(), flags, static_cast<mode_t>(mode));
        while (fd < 0 && errno == EINTR);
        return fd;
    };
    // The folder is made only when the open finds it missing: most files go
    // into a folder that is there, and looking first cost a stat each (and a
    // path object, which splits every component).
    int fd = openFile();
    if (fd >= 0 || errno != ENOENT || (flags & O_CREAT) == 0)
        return fd;
    const fs::path file = pathFromUtf8(path);
    if (!file.has_parent_path())
        return fd;
    if (const std::error_code ec = makeDirectories(file.parent_path(), (mode & 077) == 0 ? 0700 : 0777)) {
        errno = ec.value();
        return -1;
    }
    return openFile();
}

std::error_code File::open(const std::string& path, bool truncate, bool followLinks)
{
    close();
    const int flags = O_RDWR | O_CREAT | O_CLOEXEC | (truncate ? O_TRUNC : 0) | (followLinks ? 0 : O_NOFOLLOW);
    const int fd = openDescriptor(path, flags, 0666);
    if (fd < 0)
        return lastError();
    fd_ = fd;
    writable_ = true;
    return {};
}

std::error_code File::openRead(const std::string& path)
{
    close();
    int fd;
    do
        fd = ::open(pathFromUtf8(path).c_str(), O_RDONLY | O_CLOEXEC);
    while (fd < 0 && errno == EINTR);
    if (fd < 0)
        return lastError();
    ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    fd_ = fd;
    writable_ = false;
    return {};
}

std::error_code File::close()
{
    if (fd_ < 0)
        return {};
    std::error_code ec;
    if (::close(fd_) != 0 && errno != EINTR)
        ec = lastError();
    fd_ = -1;
    writable_ = false;
    return ec;
}

void File::startWriteback(uint64_t offset, uint64_t size)
{
    if (fd_ >= 0 && writable_ && size > 0)
        ::sync_file_range(fd_, static_cast<off64_t>(offset), static_cast<off64_t>(size), SYNC_FILE_RANGE_WRITE);
}

int File::syncHandle() const
{
    if (fd_ < 0 || !writable_)
        return -1;
    return ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
}

std::error_code File::write(uint64_t offset, const void* data, uint64_t size)
{
    if (offset > static_cast<uint64_t>(INT64_MAX) || size > static_cast<uint64_t>(INT64_MAX) - offset)
        return systemError(EFBIG);
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        ssize_t n = ::pwrite(fd_, p, std::min(size, kMaxCall), static_cast<off_t>(offset));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return lastError();
        }
        if (n == 0)
            return systemError(EIO);
        p += n;
        offset += static_cast<uint64_t>(n);
        size -= static_cast<uint64_t>(n);
    }
    return {};
}

std::error_code File::read(uint64_t offset, void* buffer, uint64_t size, uint64_t& count)
{
    if (offset > static_cast<uint64_t>(INT64_MAX)) {
        count = 0;
        return {};
    }
    ssize_t n;
    do
        n = ::pread(fd_, buffer, std::min(size, kMaxCall), static_cast<off_t>(offset));
    while (n < 0 && errno == EINTR);
    if (n < 0)
        return lastError();
    count = static_cast<uint64_t>(n);
    return {};
}

std::error_code File::setLength(int64_t length)
{
    if (length < 0)
        return systemError(EINVAL);
    int result;
    do
        result = ::ftruncate(fd_, static_cast<off_t>(length));
    while (result != 0 && errno == EINTR);
    return result == 0 ? std::error_code{} : lastError();
}

std::error_code File::allocate(int64_t length, bool full)
{
    struct stat st {};
    if (::fstat(fd_, &st) != 0)
        return lastError();
    const int64_t size = st.st_size;
    if (size >= length)
        return {};
    if (!full)
        return setLength(length);  // the tail stays a hole

    // Reserve first so that a full disk shows at once rather than after
    // gigabytes of zeros; file systems without fallocate just get the zeros.
    if (::fallocate(fd_, FALLOC_FL_KEEP_SIZE, size, length - size) != 0 && errno != EOPNOTSUPP &&
        errno != ENOSYS && errno != EINVAL)
        return lastError();

    // A stopped fill gives back the reservation beyond what it wrote (only
    // zeros lie there); ext4 does on the truncate already, others may not.
    auto releaseFrom = [&](int64_t position) {
        ::fallocate(fd_, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, position, length - position);
    };
    const char* zeros = zeroPiece();
    for (int64_t position = size; position < length; position += kZeroPiece) {
        if (abort.load()) {
            auto ec = setLength(position);
            releaseFrom(position);
            return ec;
        }
        const auto piece = static_cast<uint64_t>(std::min(length - position, kZeroPiece));
        if (auto ec = write(static_cast<uint64_t>(position), zeros, piece)) {
            releaseFrom(position);
            return ec;
        }
    }
    return {};
}

std::error_code File::flush()
{
    if (::fdatasync(fd_) != 0 && errno != EINVAL)
        return lastError();
    return {};
}

bool isDiskFull(std::error_code error)
{
    const bool system = error.category() == std::system_category() || error.category() == std::generic_category();
    return system && (error.value() == ENOSPC || error.value() == EDQUOT);
}

bool isOutOfDescriptors(std::error_code error)
{
    const bool system = error.category() == std::system_category() || error.category() == std::generic_category();
    return system && (error.value() == EMFILE || error.value() == ENFILE);
}

bool isFullAllocation(std::string_view fileAllocation)
{
    return fileAllocation == "falloc" || fileAllocation == "prealloc";
}

bool isParenthesesStyle(std::string_view renamingStyle)
{
    return renamingStyle == "parentheses";
}

std::error_code removeFile(const std::string& path)
{
    std::error_code ec;
    fs::remove(pathFromUtf8(path), ec);
    return ec;
}

std::error_code renameFile(const std::string& from, const std::string& to)
{
    if (::rename(pathFromUtf8(from).c_str(), pathFromUtf8(to).c_str()) == 0) {
        syncDirectoryOf(to);
        return {};
    }
    if (errno != EXDEV)
        return lastError();
    return copyAcross(from, to, true);
}

bool fileExists(const std::string& path)
{
    // The UTF-8 text is the native name here; building a filesystem path
    // first would cost more than the system call on every download's start.
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

PathLook PathLook::at(const std::string& path)
{
    PathLook look;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        look.error = errno;
        return look;
    }
    look.link = S_ISLNK(st.st_mode);
    look.mode = st.st_mode;
    return look;
}

bool fileExists(const std::string& path, const PathLook& look)
{
    // An lstat fails where a stat of the same text does: only the last
    // component is treated differently, and only when it is a link.
    if (look.error != 0)
        return false;
    return !look.link || fileExists(path);
}

namespace {

// Whether an absolute path is already in normal form: no empty, "." or ".."
// component but a last empty one, so that normalising gives it back as it is.
bool isNormalAbsolute(std::string_view path)
{
    if (!path.starts_with('/'))
        return false;
    for (size_t start = 1; start <= path.size();) {
        const size_t end = std::min(path.find('/', start), path.size());
        const std::string_view part = path.substr(start, end - start);
        if ((part.empty() && end != path.size()) || part == "." || part == "..")
            return false;
        start = end + 1;
    }
    return true;
}

}  // namespace

namespace {

// The look is used only where it was taken of the very text checked: the
// normal form of another spelling may name another file.
bool deviceOutputLooked(const std::string& path, const PathLook* look)
{
    if (path == "-")
        return true;
    // Asked once per download: a path already absolute and normal is taken
    // as it stands, without path objects.
    std::error_code error;
    const bool normalAlready = isNormalAbsolute(path);
    const std::string normal =
        normalAlready ? path : pathToUtf8(fs::absolute(pathFromUtf8(path), error).lexically_normal());
    const std::string text = normal + "/";
    for (std::string_view system : {"/dev/", "/proc/", "/sys/"})
        if (text.starts_with(system) && !text.starts_with("/dev/shm/"))
            return true;
    if (normalAlready && look && !look->link)
        return look->error == 0 && !S_ISREG(look->mode) && !S_ISDIR(look->mode);
    struct stat st {};
    return ::stat(normal.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode);
}

}  // namespace

bool isDeviceOutput(const std::string& path) { return deviceOutputLooked(path, nullptr); }

bool isDeviceOutput(const std::string& path, const PathLook& look) { return deviceOutputLooked(path, &look); }

int64_t fileSize(const std::string& path)
{
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode))
        return -1;
    return st.st_size;
}

void setFileTime(const std::string& path, int64_t time)
{
    const struct timespec times[2] = {{static_cast<time_t>(time), 0}, {static_cast<time_t>(time), 0}};
    ::utimensat(AT_FDCWD, pathFromUtf8(path).c_str(), times, 0);
}

std::optional<std::string> numberedName(const std::string& path, bool parentheses,
                                        const TakenTest& taken)
{
    const fs::path file = pathFromUtf8(path);
    const std::string name = pathToUtf8(file.filename());
    // The extension runs from the last dot, unless that dot starts the name.
    std::string extension;
    if (name != "." && name != "..") {
        auto dot = name.rfind('.');
        if (dot != std::string::npos && dot != 0)
            extension = name.substr(dot);
    }
    const std::string stem = name.substr(0, name.size() - extension.size());
    const std::string base =
        file.has_parent_path() ? pathToUtf8(file.parent_path() / pathFromUtf8(stem)) : stem;

    for (int n = 1; n <= 9999; ++n) {
        std::string candidate = parentheses ? fmt::format("{} ({}){}", base, n, extension)
                                            : fmt::format("{}.{}{}", base, n, extension);
        // Any entry takes the name, a dangling link too: a file created
        // there would land where the link points.
        if (PathLook::at(candidate).error == 0)
            continue;
        if (!taken || !taken(candidate))
            return candidate;
    }
    return std::nullopt;
}

std::error_code moveFile(const std::string& from, const std::string& to)
{
    const fs::path target = pathFromUtf8(to);
    std::error_code ec;
    if (target.has_parent_path()) {
        fs::create_directories(target.parent_path(), ec);
        if (ec)
            return ec;
    }
    ec = renameNoReplace(pathToUtf8(pathFromUtf8(from)), pathToUtf8(target));
    if (ec == std::errc::cross_device_link)
        return copyAcross(from, to, false);
    if (!ec)
        syncDirectoryOf(to);
    return ec;
}

namespace {

std::string moveAll(const std::vector<std::pair<std::string, std::string>>& pairs, const std::string& baseDir)
{
    for (const auto& [from, to] : pairs)
        if (fileExists(to))
            return fmt::format("{} already exists", to);

    for (size_t i = 0; i < pairs.size(); ++i) {
        auto ec = moveFile(pairs[i].first, pairs[i].second);
        if (!ec)
            continue;
        std::string message =
            fmt::format("Cannot move {} to {}: {}", pairs[i].first, pairs[i].second, ec.message());
        // Undo in reverse; a file that cannot go back is named, so the user
        // knows where it is.
        for (size_t j = i; j-- > 0;) {
            if (auto back = moveFile(pairs[j].second, pairs[j].first))
                message += fmt::format("; {} could not be moved back to {}: {}", pairs[j].second,
                                       pairs[j].first, back.message());
        }
        return message;
    }

    const fs::path base = absoluteNormal(baseDir);
    for (const auto& pair : pairs) {
        fs::path dir = absoluteNormal(pair.first).parent_path();
        while (dir != base && dir.has_relative_path() && isInside(dir, base)) {
            std::error_code ec;
            if (!fs::is_empty(dir, ec) || ec)
                break;
            fs::remove(dir, ec);
            dir = dir.parent_path();
        }
    }
    return {};
}

}  // namespace

std::string moveFiles(const std::vector<std::pair<std::string, std::string>>& pairs,
                      const std::string& baseDir)
{
    // Runs as a pool job whose caller waits for the text: it must not throw.
    try {
        return moveAll(pairs, baseDir);
    } catch (const std::exception& e) {
        return fmt::format("Cannot move the files: {}", e.what());
    }
}

}  // namespace tulvo
