// How media code names and makes its files: every path it opens, creates,
// sizes, renames or removes goes through longPath, so a relative "dir" or a
// path with "." and ".." elements means one file whatever the thread's view.
#pragma once

#include <filesystem>
#include <string_view>

namespace tulvo::media {

// The path made absolute against the current directory and lexically
// normalised.
std::filesystem::path longPath(std::string_view utf8Path);

// Who may enter the directories createDirectories makes: the output's folder
// is the user's like any download folder; the media state and working
// folders hold URLs, keys and plans, and stay the owner's alone.
enum class DirectoryAccess { Shared, Private };

// Creates the directory with its missing parents. Throws a runtime error
// "Cannot create <dir>: <hint>" when the path's volume is missing, else a
// file-system error for "create_directories".
void createDirectories(std::string_view utf8Dir, DirectoryAccess access = DirectoryAccess::Shared);

// Removes the folder and all it holds, as std::filesystem::remove_all does
// (the same errors), its files from two threads: freeing a removed file's
// cached pages is most of the cost, and runs outside the folder's lock.
void removeFolder(std::string_view utf8Dir);

}  // namespace tulvo::media
