// Path conversion and the whole-file helpers. writeFileAtomic is what keeps the
// session and resume files whole across a crash or power cut: old or new,
// never half of each.
#include "core/path.h"

#include <cerrno>
#include <cstdlib>
#include <vector>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/text.h"

namespace tulvo {

namespace {

constexpr size_t maxNameBytes = 240;
constexpr size_t maxExtensionBytes = 31;

std::string slashed(std::string_view text)
{
    std::string out(text);
    for (auto& c : out)
        if (c == '\\')
            c = '/';
    return out;
}

std::string environmentValue(const char* name)
{
    const char* value = std::getenv(name);
    return value ? std::string(value) : std::string();
}

bool isReservedDeviceName(std::string_view name)
{
    const std::string stem = toLower(name.substr(0, name.find('.')));
    if (stem == "con" || stem == "prn" || stem == "aux" || stem == "nul")
        return true;
    return stem.size() == 4 && (stem.compare(0, 3, "com") == 0 || stem.compare(0, 3, "lpt") == 0) &&
           stem[3] >= '1' && stem[3] <= '9';
}

int closeKeepingErrno(int fd)
{
    const int saved = errno;
    const int result = ::close(fd);
    errno = saved;
    return result;
}

bool writeAll(int fd, std::string_view content)
{
    while (!content.empty()) {
        const ssize_t written = ::write(fd, content.data(), content.size());
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        content.remove_prefix(static_cast<size_t>(written));
    }
    return true;
}

// Makes the rename itself durable. File systems that cannot sync a directory
// say so with EINVAL; the rename has happened either way.
void syncDirectoryOf(const std::filesystem::path& path)
{
    std::filesystem::path directory = path.parent_path();
    if (directory.empty())
        directory = ".";
    const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return;
    ::fsync(fd);
    ::close(fd);
}

}  // namespace

std::filesystem::path pathFromUtf8(std::string_view text)
{
    return std::filesystem::path(std::string(text));
}

std::string pathToUtf8(const std::filesystem::path& path)
{
    return slashed(path.native());
}

std::string resolvePath(std::string_view base, std::string_view path)
{
    // What path's operator/ does here, on the text: a path object splits its
    // components when it is made, which cost more than the rest of deciding
    // a small download's file. A root name exists only on Windows.
    std::string target = slashed(path);
    if (target.starts_with('/') || base.empty())
        return target;
    std::string joined = slashed(base);
    if (!joined.ends_with('/'))
        joined += '/';
    joined += target;
    return joined;
}

std::string pathAsDirSpellsIt(const std::string& path, const std::string& dir)
{
    if (dir.empty() || dir.starts_with('/') || !path.starts_with('/'))
        return path;
    std::error_code error;
    std::filesystem::path folder = std::filesystem::absolute(pathFromUtf8(dir), error).lexically_normal();
    if (error)
        return path;
    if (!folder.has_filename())
        folder = folder.parent_path();  // "dir/" and "." end in an empty name
    const std::filesystem::path inside = pathFromUtf8(path).lexically_relative(folder);
    const std::string relative = pathToUtf8(inside);
    if (relative.empty() || relative == "." || relative.starts_with("../") || relative == "..")
        return path;
    return resolvePath(dir, relative);
}

std::string_view fileExtension(std::string_view path)
{
    const size_t slash = path.rfind('/');
    const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    if (name == "." || name == "..")
        return {};
    const size_t dot = name.rfind('.');
    return dot == std::string_view::npos || dot == 0 ? std::string_view() : name.substr(dot);
}

std::string sanitizeFileName(std::string_view input)
{
    std::string name(input);
    for (auto& c : name) {
        const auto byte = static_cast<unsigned char>(c);
        switch (c) {
        case '"': case '*': case '/': case ':': case '<': case '>': case '?': case '\\': case '|':
            c = '_';
            break;
        default:
            if (byte < 0x20 || byte == 0x7F)
                c = '_';
        }
    }
    // Names in a legacy code page are taken as Latin-1, the likeliest guess.
    if (!isValidUtf8(name))
        name = latin1ToUtf8(name);
    while (!name.empty() && (name.back() == '.' || name.back() == ' '))
        name.pop_back();
    const size_t firstKept = name.find_first_not_of(' ');
    if (firstKept == std::string::npos)
        return {};
    name.erase(0, firstKept);
    if (isReservedDeviceName(name))
        name.insert(0, "_");
    if (name.size() > maxNameBytes) {
        std::string extension;
        const size_t dot = name.rfind('.');
        if (dot != std::string::npos && name.size() - dot <= maxExtensionBytes)
            extension = name.substr(dot);
        name.resize(maxNameBytes - extension.size());
        while (!name.empty() && !isValidUtf8(name))
            name.pop_back();
        name += extension;
    }
    return name;
}

bool samePath(std::string_view a, std::string_view b)
{
    const auto normal = [](std::string_view text) {
        return pathToUtf8(pathFromUtf8(slashed(text)).lexically_normal());
    };
    return normal(a) == normal(b);
}

bool isSafeRelativePath(std::string_view text)
{
    if (text.empty() || text.front() == '/' || text.front() == '\\')
        return false;
    const auto isLetter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
    if (text.size() >= 2 && isLetter(text[0]) && text[1] == ':')
        return false;
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find_first_of("/\\", start);
        if (end == std::string_view::npos)
            end = text.size();
        if (text.substr(start, end - start) == "..")
            return false;
        start = end + 1;
    }
    return true;
}

bool isVolumeAvailable(std::string_view)
{
    return true;
}

std::string driveUnavailableHint(std::string_view)
{
    return {};
}

std::string homeDirectory()
{
    for (const char* name : {"HOME", "USERPROFILE"}) {
        const std::string value = environmentValue(name);
        if (!value.empty())
            return pathToUtf8(pathFromUtf8(value));
    }
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
    passwd entry{};
    passwd* found = nullptr;
    while (true) {
        const int rc = ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found);
        if (rc == ERANGE && buffer.size() < (1u << 20)) {
            buffer.resize(buffer.size() * 2);
            continue;
        }
        if (rc != 0 || !found || !found->pw_dir)
            return {};
        return pathToUtf8(pathFromUtf8(found->pw_dir));
    }
}

std::string defaultConfigPath()
{
    std::string base = environmentValue("XDG_CONFIG_HOME");
    if (base.empty() || !pathFromUtf8(base).is_absolute())
        base = homeDirectory() + "/.config";
    return base + "/tulvo/tulvo.conf";
}

bool writeFileAtomic(std::string_view pathText, std::string_view content, unsigned mode)
{
    const std::filesystem::path path = pathFromUtf8(pathText);
    std::filesystem::path temporary = path;
    temporary += ".tmp";

    // A leftover ".tmp" may carry looser permissions or be a planted link;
    // start from nothing so that O_EXCL gives a fresh file with our mode.
    ::unlink(temporary.c_str());
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                          static_cast<mode_t>(mode));
    if (fd < 0)
        return false;
    bool ok = writeAll(fd, content) && ::fsync(fd) == 0;
    if (::close(fd) != 0)
        ok = false;
    if (ok && ::rename(temporary.c_str(), path.c_str()) == 0) {
        syncDirectoryOf(path);
        return true;
    }
    const int saved = errno;
    ::unlink(temporary.c_str());
    errno = saved;
    return false;
}

std::optional<std::string> readFile(std::string_view pathText)
{
    const std::filesystem::path path = pathFromUtf8(pathText);
    // O_NONBLOCK keeps a FIFO from hanging the open; regular files ignore it.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return std::nullopt;
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        closeKeepingErrno(fd);
        return std::nullopt;
    }
    std::string content;
    if (info.st_size > 0)
        content.reserve(static_cast<size_t>(info.st_size));
    char buffer[65536];
    while (true) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            closeKeepingErrno(fd);
            return std::nullopt;
        }
        if (got == 0)
            break;
        content.append(buffer, static_cast<size_t>(got));
    }
    ::close(fd);
    return content;
}

std::error_code makeDirectories(const std::filesystem::path& path, unsigned mode)
{
    // From the last element up: the folder is usually there already, or only
    // its last element is missing, and walking down from the root cost a
    // mkdir and a stat for every ancestor.
    int error = ::mkdir(path.c_str(), static_cast<mode_t>(mode)) == 0 ? 0 : errno;
    if (error == ENOENT) {
        const std::filesystem::path parent = path.parent_path();
        if (!parent.empty() && parent != path) {
            if (const std::error_code ec = makeDirectories(parent, mode))
                return ec;
            error = ::mkdir(path.c_str(), static_cast<mode_t>(mode)) == 0 ? 0 : errno;
        }
    }
    if (error == 0)
        return {};
    // Taken meanwhile, or there before: a folder, or a link to one, serves.
    std::error_code ec;
    if (std::filesystem::is_directory(path, ec))
        return {};
    if (error == EEXIST || error == ENOTDIR)
        return std::make_error_code(std::errc::not_a_directory);
    return {error, std::system_category()};
}

}  // namespace tulvo
