// Whether a log file can be written, judged without opening it: the start-up
// driver asks before the daemon step, where only the daemon may open its log
// (a FIFO's reader would see a writer come and go), and log::init asks before
// the sink opens it, so that either refusal names the path and the system's
// reason.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <system_error>

#include "core/error.h"
#include "core/path.h"

namespace tulvo::log {

// Throws Error 28 "Cannot write the log file {}: {}" when the file could not
// be opened for appending: a folder in its place, no write permission or a
// read-only file system, or, where it is missing, a nearest existing folder
// that cannot take the folders and the file to be made. Nothing for no file
// or standard output ("-").
inline void refuseUnwritableLogFile(const std::string& file)
{
    if (file.empty() || file == "-")
        return;
    const auto refuse = [&file](int error) {
        throwError(ErrorCode::BadInput, "Cannot write the log file {}: {}", file,
                   std::generic_category().message(error));
    };
    const std::filesystem::path path = pathFromUtf8(file);
    struct stat named {};
    if (::stat(path.c_str(), &named) == 0) {
        if (S_ISDIR(named.st_mode))
            refuse(EISDIR);
        if (::access(path.c_str(), W_OK) != 0)
            refuse(errno);
        return;
    }
    if (errno != ENOENT)
        refuse(errno);
    // Missing folders are made: the nearest one that exists must take them.
    std::filesystem::path folder = path.parent_path();
    for (;;) {
        if (folder.empty())
            folder = ".";
        if (::stat(folder.c_str(), &named) == 0)
            break;
        if (errno != ENOENT)
            refuse(errno);
        folder = folder.parent_path();
    }
    if (!S_ISDIR(named.st_mode))
        refuse(ENOTDIR);
    if (::access(folder.c_str(), W_OK) != 0)
        refuse(errno);
}

}  // namespace tulvo::log
