// Bounded reads of local input files, for the task creation of torrent and
// Metalink files and for stored resume data, and files read piece by piece.
#include "engine/read_bounded.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "core/error.h"
#include "core/text.h"

namespace tulvo {

namespace {

// Metalink documents and torrent files share the reader's 64 MiB bound.
constexpr int64_t maxDocumentSize = 67108864;

}  // namespace

PieceReader::~PieceReader()
{
    if (fd_ >= 0)
        ::close(fd_);
}

// The file is opened without blocking (a FIFO would otherwise wait for a
// writer) and judged by its own descriptor, so what is checked is what is read.
int64_t PieceReader::open(const std::string& path)
{
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd_ < 0)
        return -1;
    struct stat st {};
    if (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode))
        return -1;
    return st.st_size;
}

int64_t PieceReader::readSome(std::string& out, size_t count)
{
    const size_t before = out.size();
    out.resize(before + count);
    ssize_t n;
    do
        n = ::read(fd_, out.data() + before, count);
    while (n < 0 && errno == EINTR);
    out.resize(before + static_cast<size_t>(std::max<ssize_t>(n, 0)));
    return n;
}

ReadResult readBounded(const std::string& path, int64_t limit, std::string& bytes)
{
    PieceReader file;
    const int64_t size = file.open(path);
    if (size < 0)
        return ReadResult::Unreadable;
    bytes.clear();
    if (size > limit) {
        // Keep the first byte: it decides which reader's refusal applies.
        file.readSome(bytes, 1);
        return ReadResult::TooLarge;
    }
    bytes.reserve(static_cast<size_t>(size));
    for (;;) {
        const int64_t n = file.readSome(bytes, 65536);
        if (n < 0)
            return ReadResult::Unreadable;
        if (n == 0)
            break;
        if (static_cast<int64_t>(bytes.size()) > limit)  // grew while being read
            return ReadResult::TooLarge;
    }
    return ReadResult::Ok;
}

std::string readInputDocument(const std::string& path, InputKind kind)
{
    std::string bytes;
    switch (readBounded(path, maxDocumentSize, bytes)) {
    case ReadResult::Ok:
        return bytes;
    case ReadResult::Unreadable:
        throwError(ErrorCode::CannotRead, "Cannot read {}", path);
    case ReadResult::TooLarge:
        break;
    }
    if (kind == InputKind::Torrent || (kind == InputKind::Either && !bytes.empty() && bytes.front() == 'd'))
        throwError(ErrorCode::BadTorrent, "Invalid torrent file: {}", "the file is larger than 64 MiB");
    throwError(ErrorCode::BadMetalink, "The Metalink document is too large");
}

void refuseUnknownDocument(const std::string& path)
{
    const bool torrentName = path.size() >= 8 && iequals(std::string_view(path).substr(path.size() - 8), ".torrent");
    throwError(torrentName ? ErrorCode::BadTorrent : ErrorCode::BadMetalink,
               "{} is neither a torrent file nor a Metalink document", path);
}

}  // namespace tulvo
