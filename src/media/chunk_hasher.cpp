/*
 * Feeds buffers to OpenSSL digests through a single slot shared by the caller and a helper thread.
 * The slot goes from Idle to Posted to Taken and back, or straight from Posted to Idle when the
 * caller hashes it. The mutex guards each change, but the helper hashes with it released.
 */
#include "media/chunk_hasher.h"

#include <system_error>

#include <openssl/evp.h>

namespace tulvo::media {

namespace {

void update(EVP_MD_CTX* context, const char* data, size_t size, bool& hashed)
{
    if (EVP_DigestUpdate(context, data, size) != 1)
        hashed = false;
}

}  // namespace

ChunkHasher::~ChunkHasher()
{
    std::unique_lock lock(mutex_);
    // Must come before `closing_` is set: run returns on closing without looking at a posted
    // buffer, whose bytes would be missing from the digest.
    settleLocked(lock);
    closing_ = true;
    lock.unlock();
    posted_.notify_all();
    if (thread_.joinable())
        thread_.join();
}

void ChunkHasher::post(EVP_MD_CTX* context, const char* data, size_t size, bool& hashed)
{
    std::unique_lock lock(mutex_);
    settleLocked(lock);
    if (!thread_.joinable() && !threadFailed_) {
        try {
            thread_ = std::thread([this] { run(); });
        } catch (const std::system_error&) {
            // Remembered, so later posts hash on the calling thread without trying again.
            threadFailed_ = true;
        }
    }
    if (threadFailed_) {
        lock.unlock();
        update(context, data, size, hashed);
        return;
    }
    state_ = State::Posted;
    context_ = context;
    data_ = data;
    size_ = size;
    hashed_ = &hashed;
    lock.unlock();
    posted_.notify_one();
}

void ChunkHasher::settle()
{
    std::unique_lock lock(mutex_);
    settleLocked(lock);
}

void ChunkHasher::settleLocked(std::unique_lock<std::mutex>& lock)
{
    if (state_ == State::Posted) {
        // The helper has not taken it up: hash it here, under the lock, so
        // that the helper cannot take it meanwhile.
        update(context_, data_, size_, *hashed_);
        state_ = State::Idle;
        return;
    }
    done_.wait(lock, [this] { return state_ == State::Idle; });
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
        bool hashed = true;
        lock.unlock();
        update(context, data, size, hashed);
        lock.lock();
        // Written under the lock and before Idle, so the caller sees the failure once settle
        // returns.
        if (!hashed)
            *hashed_ = false;
        state_ = State::Idle;
        done_.notify_all();
    }
}

}  // namespace tulvo::media
