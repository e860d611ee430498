// The file a remux writes. Muxers write the media in order; they go back
// to fill in sizes only in the header (MP4's mdat size; Matroska's sizes,
// seek head and duration) and in the index they write last (MP4's moov, whose
// boxes get their sizes once their content is out). So the file's output
// digest (media_cache.h) is computed from the media bytes past the header as
// they are written, once each, and closing the file reads back only the
// header and the index written after sealMedia(), never the media. A muxer
// that rewrites media already written, or leaves a hole, gets the digest
// the slow way: the file is read back when it is closed. The writes and
// their hashing run on a thread of the file's own, behind a queue of a few
// megabytes, so that the remux goes on while they do. One thread writes
// through the object.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct evp_md_ctx_st;  // OpenSSL's EVP_MD_CTX

namespace tulvo::media {

class OutputFile {
public:
    // Creates `path` (truncating an old file); throws std::system_error.
    explicit OutputFile(const std::string& path);
    ~OutputFile();
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    // Queues the bytes for the current position; the byte count, or the
    // negative errno an earlier write failed with.
    int write(const uint8_t* data, int size);
    // Waits until every queued write is done: 0, or the negative errno of
    // the first that failed.
    int flush();
    // FFmpeg's seek: SEEK_SET, SEEK_CUR, SEEK_END or AVSEEK_SIZE (0x10000),
    // AVSEEK_FORCE ignored. The new position, or a negative errno.
    int64_t seek(int64_t offset, int whence);
    // The media is out: what follows (the muxer's index and the sizes it
    // fills in) is hashed from the file when it is closed.
    void sealMedia();
    // Closes the file and returns its outputDigest. Throws
    // std::system_error or std::runtime_error.
    std::string close();

private:
    // A queued write, or the seal (no bytes) in its place among them.
    struct Chunk {
        int64_t offset = 0;
        std::unique_ptr<uint8_t[]> data;
        size_t size = 0;
        bool seal = false;
    };
    void enqueue(Chunk chunk);
    // The writer thread: takes chunks in order until closed.
    void writeQueued();
    // Writes one chunk where it goes and hashes it; false when writing failed.
    bool store(const Chunk& chunk);
    void hashWritten(const uint8_t* data, int64_t offset, int64_t size);
    // Ends the writer thread once the queue is empty.
    void stopWriter();

    std::string path_;
    int fd_ = -1;
    // Where the muxer stands, for its seeks; the writer's own state below.
    int64_t position_ = 0;
    int64_t size_ = 0;
    std::mutex mutex_;
    std::condition_variable queued_;  // the writer waits on it
    std::condition_variable room_;  // writes wait on it while the queue is full, close until it is empty
    std::deque<Chunk> queue_;
    int64_t queuedBytes_ = 0;
    bool writing_ = false;  // the writer holds a chunk taken off the queue
    std::vector<std::unique_ptr<uint8_t[]>> spare_;  // buffers of kChunkBytes to reuse
    int error_ = 0;  // the first write's errno
    bool stopping_ = false;
    std::thread writer_;
    // The digest of the file's bytes from kOutputHeadBytes to hashedEnd_, as
    // they were written; close() adds the header.
    evp_md_ctx_st* tail_ = nullptr;
    int64_t hashedEnd_;
    bool hashable_ = true;  // false: read back at close
    bool sealed_ = false;
    int64_t writebackFrom_ = 0;  // where the writeback not yet started begins
};

}  // namespace tulvo::media
