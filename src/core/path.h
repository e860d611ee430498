// Paths and small file-system helpers. Paths travel as UTF-8 text with
// forward slashes; on Linux a path is bytes, so the conversion to a path
// object is an identity apart from the slash rule.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tulvo {

std::filesystem::path pathFromUtf8(std::string_view text);
// The path's text with every backslash turned into "/".
std::string pathToUtf8(const std::filesystem::path& path);

// The path unchanged when it is absolute or the base is empty, else base/path.
std::string resolvePath(std::string_view base, std::string_view path);
// A file's path as the download's folder option spells it, the way a
// download names its file from "dir" and its name: an absolute path inside
// a relative folder (a media recording's, libtorrent's) is shown as the
// others are; any other path unchanged.
std::string pathAsDirSpellsIt(const std::string& path, const std::string& dir);
// The last name's extension with its dot ("a/b.tar.gz": ".gz"), empty when it
// has none; a name that starts with its only dot (".profile") has none.
std::string_view fileExtension(std::string_view path);

// A name from outside made safe as one file name (never a separator, never a
// reserved device name, valid UTF-8, at most 240 bytes); may be empty.
std::string sanitizeFileName(std::string_view name);

// Equal after lexical normalisation; exact, since Linux names are case-sensitive.
bool samePath(std::string_view a, std::string_view b);

// True when the text can only name something inside the directory it is
// joined to: no root, no "X:" drive prefix, no ".." element ("\" separates too).
bool isSafeRelativePath(std::string_view text);

// Linux mounts are always reachable by path: always true, and the hint empty.
bool isVolumeAvailable(std::string_view path);
std::string driveUnavailableHint(std::string_view path);

// Creates the directory and its missing ancestors with the mode (umask
// applied); existing ones are left as they are. Nothing when it exists.
std::error_code makeDirectories(const std::filesystem::path& path, unsigned mode);

// HOME, then USERPROFILE, then the password database; empty when none.
std::string homeDirectory();
// $XDG_CONFIG_HOME (when absolute) or ~/.config, then "/tulvo/tulvo.conf".
std::string defaultConfigPath();

// Replaces the file whole: the content goes to "<path>.tmp" (created afresh
// with the mode, never through a symbolic link), is flushed to the device and
// renamed over the path. On failure the temporary file is removed and the old
// file, if any, is untouched.
bool writeFileAtomic(std::string_view path, std::string_view content, unsigned mode = 0666);

// The whole content of a regular file; nothing when it is not one or cannot be read.
std::optional<std::string> readFile(std::string_view path);

}  // namespace tulvo
