// Reading untrusted local input of bounded size: torrent and Metalink files
// named by a user or a finished download, stored resume data, and lists that
// are read as streams.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace tulvo {

enum class ReadResult { Ok, Unreadable, TooLarge };

// Reads a regular file of at most limit bytes into bytes. A file over the
// limit leaves only its first byte there (it tells which reader's refusal
// applies).
ReadResult readBounded(const std::string& path, int64_t limit, std::string& bytes);

// A regular file read piece by piece, for input read as a stream: opened
// and judged as readBounded does.
class PieceReader {
public:
    PieceReader() = default;
    ~PieceReader();
    PieceReader(const PieceReader&) = delete;
    PieceReader& operator=(const PieceReader&) = delete;

    // The file's size, or -1 when the path names no regular file that can
    // be opened.
    int64_t open(const std::string& path);
    // Appends up to count more bytes to out: how many, 0 at the end of the
    // file, -1 when reading failed.
    int64_t readSome(std::string& out, size_t count);

private:
    int fd_ = -1;
};

// What a local input file is expected to hold; Either judges an oversized
// file by its first byte.
enum class InputKind { Either, Torrent, Metalink };

// A local torrent or Metalink file's bytes: regular files only and no more
// than the readers accept, checked before the content is read. Throws Error
// 15 (unreadable), 26 or 20 (too large for a torrent or a Metalink document).
std::string readInputDocument(const std::string& path, InputKind kind = InputKind::Either);

// Refuses a local file that holds neither a torrent nor a Metalink document,
// naming both: Error 26 when its name says torrent (".torrent", any case),
// else 20.
[[noreturn]] void refuseUnknownDocument(const std::string& path);

}  // namespace tulvo
