// Hashes a reader's buffers on a helper thread, a buffer at a time, while
// the reader fills the next one: a large file's digest then costs the longer
// of reading and hashing instead of both. Nothing is copied: a buffer stays
// the caller's, who must not touch it again before the next post or settle.
// One buffer is in hand at a time, so each digest sees its bytes in the
// order they were posted. A buffer the helper has not taken up when the next
// one comes (a busy machine) is hashed by the caller itself rather than
// waited for. Private to src/media.
#pragma once

#include <condition_variable>
#include <cstddef>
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

    // Settles the buffer in hand, then hands over this one: its bytes are
    // added to `context`, and `hashed` is cleared if that fails. `data`,
    // `context` and `hashed` must stay valid until the next post or settle.
    void post(evp_md_ctx_st* context, const char* data, size_t size, bool& hashed);
    // Returns once no buffer is in hand: hashed by the helper, or here.
    void settle();

private:
    enum class State { Idle, Posted, Taken };

    void settleLocked(std::unique_lock<std::mutex>& lock);
    void run();

    std::mutex mutex_;
    std::condition_variable posted_;  // a buffer is waiting, or the hasher is closing
    std::condition_variable done_;  // the helper finished the buffer it took
    State state_ = State::Idle;
    evp_md_ctx_st* context_ = nullptr;
    const char* data_ = nullptr;
    size_t size_ = 0;
    bool* hashed_ = nullptr;
    bool closing_ = false;
    bool threadFailed_ = false;
    std::thread thread_;
};

}  // namespace tulvo::media
