#include "media/chunk_hasher.h"

#include <system_error>

#include <openssl/evp.h>

namespace tulvo::media {

namespace {

// Below this a hand-over costs more than hashing the chunk here.
constexpr size_t kHandOverBytes = 32768;

bool update(EVP_MD_CTX* context, const char* data, size_t size)
{
    return EVP_DigestUpdate(context, data, size) == 1;
}

}  // namespace

ChunkHasher::~ChunkHasher()
{
    {
        std::lock_guard lock(mutex_);
        closing_ = true;
    }
    posted_.notify_all();
    if (thread_.joinable())
        thread_.join();
}

bool ChunkHasher::writeAndHash(EVP_MD_CTX* context, const char* data, size_t size, const std::function<bool()>& write,
                               bool& hashed)
{
    std::unique_lock lock(mutex_);
    if (!thread_.joinable() && !threadFailed_ && size >= kHandOverBytes) {
        try {
            thread_ = std::thread([this] { run(); });
        } catch (const std::system_error&) {
            threadFailed_ = true;
        }
    }
    if (size < kHandOverBytes || !thread_.joinable()) {
        lock.unlock();
        const bool written = write();
        if (!update(context, data, size))
            hashed = false;
        return written;
    }
    state_ = State::Posted;
    context_ = context;
    data_ = data;
    size_ = size;
    lock.unlock();
    posted_.notify_one();

    const bool written = write();

    lock.lock();
    if (state_ == State::Posted) {
        // The helper did not get to it: take it back.
        state_ = State::Idle;
        lock.unlock();
        if (!update(context, data, size))
            hashed = false;
        return written;
    }
    done_.wait(lock, [this] { return state_ == State::Done; });
    state_ = State::Idle;
    if (!hashed_)
        hashed = false;
    return written;
}

void ChunkHasher::run()
{
    std::unique_lock lock(mutex_);
    while (true) {
        posted_.wait(lock, [this] { return closing_ || state_ == State::Posted; });
        if (closing_)
            return;
        state_ = State::Taken;
        EVP_MD_CTX* context = context_;
        const char* data = data_;
        const size_t size = size_;
        lock.unlock();
        const bool ok = update(context, data, size);
        lock.lock();
        hashed_ = ok;
        state_ = State::Done;
        done_.notify_one();
    }
}

}  // namespace tulvo::media
