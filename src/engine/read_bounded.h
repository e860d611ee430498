// Reading untrusted local input of bounded size: input documents named by a
// user or a finished download, stored resume data, and lists that are read
// as streams.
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

}  // namespace tulvo
