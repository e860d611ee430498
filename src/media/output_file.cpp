#include "media/output_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <system_error>

#include <openssl/evp.h>

#include "core/path.h"
#include "engine/download_file.h"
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
// The muxer's writes are its I/O buffer's size (remuxer.cpp); two of them
// wait for the writer at most, which keeps it busy on a disk too.
constexpr size_t kChunkBytes = 262144;
constexpr int64_t kQueuedBytes = 524288;

}  // namespace

OutputFile::OutputFile(const std::string& path) : path_(path), hashedEnd_(kOutputHeadBytes)
{
    // Read as well: the header is hashed from the file when it is closed.
    // The name is the program's own: a link there is not followed.
    fd_ = openPlainFile(pathToUtf8(longPath(path)), NameOrigin::Program, {.read = true});
    if (fd_ < 0)
        throw std::system_error(errno, std::generic_category(), "Cannot create media output");
    tail_ = EVP_MD_CTX_new();
    if (tail_ == nullptr || EVP_DigestInit_ex(tail_, EVP_sha256(), nullptr) != 1)
        hashable_ = false;
    writer_ = std::thread([this] { writeQueued(); });
}

OutputFile::~OutputFile()
{
    stopWriter();
    if (fd_ >= 0)
        ::close(fd_);
    EVP_MD_CTX_free(tail_);
}

void OutputFile::stopWriter()
{
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    queued_.notify_all();
    if (writer_.joinable())
        writer_.join();
}

void OutputFile::enqueue(Chunk chunk)
{
    std::unique_lock lock(mutex_);
    room_.wait(lock, [this] { return queuedBytes_ < kQueuedBytes || error_ != 0; });
    queuedBytes_ += static_cast<int64_t>(chunk.size);
    queue_.push_back(std::move(chunk));
    lock.unlock();
    queued_.notify_one();
}

void OutputFile::writeQueued()
{
    while (true) {
        Chunk chunk;
        {
            std::unique_lock lock(mutex_);
            queued_.wait(lock, [this] { return !queue_.empty() || stopping_; });
            if (queue_.empty())
                return;
            chunk = std::move(queue_.front());
            queue_.pop_front();
            writing_ = true;
        }
        // After a failure the rest is dropped: the file is abandoned anyway.
        const bool failed = error_ != 0;
        const int stored = failed || store(chunk) ? 0 : errno;
        std::lock_guard lock(mutex_);
        if (stored != 0 && error_ == 0)
            error_ = stored;
        queuedBytes_ -= static_cast<int64_t>(chunk.size);
        writing_ = false;
        if (chunk.data && chunk.size <= kChunkBytes)
            spare_.push_back(std::move(chunk.data));
        room_.notify_all();
    }
}

bool OutputFile::store(const Chunk& chunk)
{
    if (chunk.seal) {
        sealed_ = true;
        return true;
    }
    for (size_t done = 0; done < chunk.size;) {
        const ssize_t n = ::pwrite(fd_, chunk.data.get() + done, chunk.size - done,
                                   chunk.offset + static_cast<int64_t>(done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            if (n == 0)
                errno = EIO;
            return false;
        }
        done += static_cast<size_t>(n);
    }
    hashWritten(chunk.data.get(), chunk.offset, static_cast<int64_t>(chunk.size));
    const int64_t end = chunk.offset + static_cast<int64_t>(chunk.size);
    if (end - writebackFrom_ >= kWritebackStep) {
        // Only a hint: a file system without it is flushed whole at the end.
        ::sync_file_range(fd_, writebackFrom_, end - writebackFrom_, SYNC_FILE_RANGE_WRITE);
        writebackFrom_ = end;
    }
    return true;
}

int OutputFile::flush()
{
    std::unique_lock lock(mutex_);
    room_.wait(lock, [this] { return (queue_.empty() && !writing_) || error_ != 0; });
    return error_ == 0 ? 0 : -error_;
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

void OutputFile::sealMedia()
{
    Chunk seal;
    seal.seal = true;
    enqueue(std::move(seal));
}

int OutputFile::write(const uint8_t* data, int size)
{
    if (size <= 0)
        return size;
    Chunk chunk;
    chunk.offset = position_;
    chunk.size = static_cast<size_t>(size);
    {
        std::lock_guard lock(mutex_);
        if (error_ != 0)
            return -error_;
        if (chunk.size <= kChunkBytes && !spare_.empty()) {
            chunk.data = std::move(spare_.back());
            spare_.pop_back();
        }
    }
    if (!chunk.data)
        chunk.data.reset(new uint8_t[std::max(chunk.size, kChunkBytes)]);
    std::copy(data, data + size, chunk.data.get());
    enqueue(std::move(chunk));
    position_ += size;
    size_ = std::max(size_, position_);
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
    const int flushed = flush();
    stopWriter();
    if (flushed != 0)
        throw std::system_error(-flushed, std::generic_category(), "Cannot write media output");
    const std::string digest = hashable_ ? finishOutputDigest(fd_, size_, hashedEnd_, tail_) : std::string();
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0)
        throw std::system_error(errno, std::generic_category(), "Cannot close media output");
    return hashable_ ? digest : outputDigest(path_);
}

}  // namespace tulvo::media
