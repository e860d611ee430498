// Small helpers for tests that work on real files: a private directory that
// is removed afterwards, whole-file reads and writes, and random content.
#pragma once

#include <stdlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace tulvo::test {

inline constexpr int64_t kMiB = 1 << 20;

inline void writeBytes(const std::string& path, const std::string& bytes)
{
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    ASSERT_TRUE(out.good()) << path;
}

inline std::string readBytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    return content.str();
}

inline std::string randomBytes(size_t size, unsigned seed)
{
    std::mt19937 engine(seed);
    std::string bytes(size, '\0');
    for (auto& c : bytes)
        c = static_cast<char>(engine());
    return bytes;
}

// Standard output of a shell command, for reference tools such as sha1sum.
inline std::string commandOutput(const std::string& command)
{
    std::string output;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe)
        return output;
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
        output.append(buffer, n);
    ::pclose(pipe);
    return output;
}

}  // namespace tulvo::test

#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace tulvo::test {

// A file length whose full allocation takes far longer than a test waits
// (8 GiB), kept to half the free space so that a small disk never fills up.
inline int64_t largeAllocation(const std::string& directory)
{
    int64_t length = 8ll << 30;
    struct statvfs fs {};
    if (::statvfs(directory.c_str(), &fs) == 0)
        length = std::min<int64_t>(length, static_cast<int64_t>(fs.f_bavail) * fs.f_frsize / 2);
    return length;
}

// Blocks until the file in the watched directory has grown to at least
// minSize bytes, woken by the file system's change events; false after a
// generous bound (a hang, not a slow machine).
inline bool waitForSize(const std::string& directory, const std::string& path, int64_t minSize)
{
    int fd = ::inotify_init1(IN_CLOEXEC);
    if (fd < 0)
        return false;
    ::inotify_add_watch(fd, directory.c_str(), IN_MODIFY | IN_CREATE);
    bool reached = false;
    for (int rounds = 0; rounds < 100000 && !reached; ++rounds) {
        struct stat st {};
        if (::stat(path.c_str(), &st) == 0 && st.st_size >= minSize) {
            reached = true;
            break;
        }
        struct pollfd wait {fd, POLLIN, 0};
        if (::poll(&wait, 1, 120000) <= 0)
            break;
        char events[4096];
        if (::read(fd, events, sizeof events) < 0)
            break;
    }
    ::close(fd);
    return reached;
}

}  // namespace tulvo::test
