#include "media/output_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <system_error>

#include <openssl/evp.h>

#include "media/media_cache.h"
#include "media/media_paths.h"

namespace tulvo::media {

namespace {

constexpr int kSeekSize = 0x10000;   // FFmpeg's AVSEEK_SIZE
constexpr int kSeekForce = 0x20000;  // FFmpeg's AVSEEK_FORCE
// The output is made durable when it is published. Its writeback is started
// every few megabytes as it is written (without waiting for it), so that on
// a disk the final flush finds little left to write.
constexpr int64_t kWritebackStep = 8 * 1048576;

}  // namespace

OutputFile::OutputFile(const std::string& path) : path_(path), hashedEnd_(kOutputHeadBytes)
{
    // Read as well: the header is hashed from the file when it is closed.
    fd_ = ::open(longPath(path).c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd_ < 0)
        throw std::system_error(errno, std::generic_category(), "Cannot create media output");
    tail_ = EVP_MD_CTX_new();
    if (tail_ == nullptr || EVP_DigestInit_ex(tail_, EVP_sha256(), nullptr) != 1)
        hashable_ = false;
}

OutputFile::~OutputFile()
{
    if (fd_ >= 0)
        ::close(fd_);
    EVP_MD_CTX_free(tail_);
}

void OutputFile::hashWritten(const uint8_t* data, int64_t offset, int64_t size)
{
    const int64_t from = std::max(offset, kOutputHeadBytes);
    const int64_t end = offset + size;
    if (!hashable_ || end <= from)
        return;  // the header is read back at the end
    if (sealed_) {
        // The index goes after the media; a rewrite of media is not one.
        if (from < hashedEnd_)
            hashable_ = false;
        return;
    }
    // Bytes already hashed rewritten, or a hole left: the hash no longer
    // follows the file.
    if (from != hashedEnd_ ||
        EVP_DigestUpdate(tail_, data + (from - offset), static_cast<size_t>(end - from)) != 1) {
        hashable_ = false;
        return;
    }
    hashedEnd_ = end;
}

void OutputFile::sealMedia() { sealed_ = true; }

int OutputFile::write(const uint8_t* data, int size)
{
    for (int done = 0; done < size;) {
        const ssize_t n = ::pwrite(fd_, data + done, static_cast<size_t>(size - done), position_ + done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return n < 0 ? -errno : -EIO;
        done += static_cast<int>(n);
    }
    hashWritten(data, position_, size);
    position_ += size;
    size_ = std::max(size_, position_);
    if (position_ - writebackFrom_ >= kWritebackStep) {
        // Only a hint: a file system without it is flushed whole at the end.
        ::sync_file_range(fd_, writebackFrom_, position_ - writebackFrom_, SYNC_FILE_RANGE_WRITE);
        writebackFrom_ = position_;
    }
    return size;
}

int64_t OutputFile::seek(int64_t offset, int whence)
{
    if (whence == kSeekSize)
        return size_;
    int64_t target = 0;
    switch (whence & ~kSeekForce) {
    case SEEK_SET: target = offset; break;
    case SEEK_CUR: target = position_ + offset; break;
    case SEEK_END: target = size_ + offset; break;
    default: return -EINVAL;
    }
    if (target < 0)
        return -EINVAL;
    position_ = target;
    return target;
}

std::string OutputFile::close()
{
    const std::string digest = hashable_ ? finishOutputDigest(fd_, size_, hashedEnd_, tail_) : std::string();
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0)
        throw std::system_error(errno, std::generic_category(), "Cannot close media output");
    return hashable_ ? digest : outputDigest(path_);
}

}  // namespace tulvo::media
