#include "media/media_paths.h"

#include <stdexcept>
#include <string>

#include "core/path.h"

namespace tulvo::media {

std::filesystem::path longPath(std::string_view utf8Path)
{
    const std::filesystem::path path = pathFromUtf8(utf8Path);
    std::error_code ec;
    std::filesystem::path absolute = std::filesystem::absolute(path, ec);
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

}  // namespace tulvo::media
