/*
 * Makes media paths absolute and normalised, and creates and removes directories through them.
 * Errors leave as exceptions, with a hint about the volume put in front of the plain file-system
 * error when there is one.
 */
#include "media/media_paths.h"

#include <unistd.h>

#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/path.h"

namespace tulvo::media {

std::filesystem::path longPath(std::string_view utf8Path)
{
    const std::filesystem::path path = pathFromUtf8(utf8Path);
    std::error_code ec;
    std::filesystem::path absolute = std::filesystem::absolute(path, ec);
    // If the current directory cannot be read, the path is normalised as given and may stay
    // relative.
    return (ec ? path : absolute).lexically_normal();
}

void createDirectories(std::string_view utf8Dir, DirectoryAccess access)
{
    const std::filesystem::path path = longPath(utf8Dir);
    const std::error_code ec = makeDirectories(path, access == DirectoryAccess::Private ? 0700 : 0777);
    if (!ec)
        return;
    if (const std::string hint = driveUnavailableHint(utf8Dir); !hint.empty())
        throw std::runtime_error("Cannot create " + std::string(utf8Dir) + ": " + hint);
    throw std::filesystem::filesystem_error("create_directories", path, ec);
}

void removeFolder(std::string_view utf8Dir)
{
    const std::filesystem::path folder = longPath(utf8Dir);
    std::vector<std::string> files;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        // Names are collected before anything is unlinked, so the directory does not change under
        // the iterator.
        if (it->is_regular_file(ec) && !ec)
            files.push_back(it->path().native());
    }
    // A file that fails here fails again, with its error, in remove_all.
    auto unlinkEvery = [&files](size_t first) {
        // Each thread takes every second file: of five, the helper removes 1 and 3 and the caller
        // 0, 2 and 4.
        for (size_t i = first; i < files.size(); i += 2)
            ::unlink(files[i].c_str());
    };
    if (files.size() > 1) {
        std::thread helper(unlinkEvery, 1);
        unlinkEvery(0);
        helper.join();
    } else {
        unlinkEvery(0);
    }
    std::filesystem::remove_all(folder);
}

}  // namespace tulvo::media
