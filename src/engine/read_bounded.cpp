// Bounded reads of local input files, for the task creation of torrent and
// Metalink files and for stored resume data.
#include "engine/read_bounded.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/error.h"
#include "core/text.h"

namespace tulvo {

namespace {

// Metalink documents and torrent files share the reader's 64 MiB bound.
constexpr int64_t maxDocumentSize = 67108864;

struct Descriptor {
    int fd = -1;
    ~Descriptor()
    {
        if (fd >= 0)
            ::close(fd);
    }
};

}  // namespace

// The file is opened without blocking (a FIFO would otherwise wait for a
// writer) and judged by its own descriptor, so what is checked is what is read.
ReadResult readBounded(const std::string& path, int64_t limit, std::string& bytes)
{
    Descriptor file;
    file.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (file.fd < 0)
        return ReadResult::Unreadable;
    struct stat st {};
    if (::fstat(file.fd, &st) != 0 || !S_ISREG(st.st_mode))
        return ReadResult::Unreadable;
    if (st.st_size > limit) {
        // Keep the first byte: it decides which reader's refusal applies.
        char first = 0;
        const bool haveFirst = ::read(file.fd, &first, 1) == 1;
        bytes.assign(haveFirst ? 1 : 0, first);
        return ReadResult::TooLarge;
    }
    bytes.clear();
    bytes.reserve(static_cast<size_t>(st.st_size));
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(file.fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return ReadResult::Unreadable;
        if (n == 0)
            break;
        bytes.append(buffer, static_cast<size_t>(n));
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
