// Hashes a received chunk on a helper thread while the transfer loop writes
// the same chunk to its file, so a segment costs the loop the longer of the
// two instead of both. Nothing is copied: the loop waits for the hash before
// it hands the chunk back to libcurl, so one chunk is hashed at a time, in
// the order received. When the helper has not picked the chunk up by the
// time the write is done (a busy machine), the loop hashes it itself rather
// than wait for a thread that is not running. Private to src/media.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <thread>

struct evp_md_ctx_st;  // OpenSSL's EVP_MD_CTX

namespace tulvo::media {

class ChunkHasher {
public:
    ChunkHasher() = default;
    ~ChunkHasher();
    ChunkHasher(const ChunkHasher&) = delete;
    ChunkHasher& operator=(const ChunkHasher&) = delete;

    // Adds the bytes to `context` while `write` runs on the calling thread;
    // returns what `write` returned. `hashed` becomes false when adding the
    // bytes to the digest failed.
    bool writeAndHash(evp_md_ctx_st* context, const char* data, size_t size, const std::function<bool()>& write,
                      bool& hashed);

private:
    enum class State { Idle, Posted, Taken, Done };

    void run();

    std::mutex mutex_;
    std::condition_variable posted_;  // a chunk is waiting, or the hasher is closing
    std::condition_variable done_;  // the helper finished the chunk it took
    State state_ = State::Idle;
    evp_md_ctx_st* context_ = nullptr;
    const char* data_ = nullptr;
    size_t size_ = 0;
    bool hashed_ = true;
    bool closing_ = false;
    bool threadFailed_ = false;
    std::thread thread_;
};

}  // namespace tulvo::media
