// The file a remux writes. Muxers write the media in order and go back
// only to fill in sizes: MP4's mdat size in the header, the box sizes of
// the index it writes last; Matroska's sizes, seek head and duration in
// its header. So the file's output digest (media_cache.h) is computed from
// the bytes past the header as they are written, and publishing the file
// reads back only the header and whatever was rewritten near the end,
// instead of the whole file. Worker thread only.
#pragma once

#include <cstdint>
#include <deque>
#include <string>

struct evp_md_ctx_st;  // OpenSSL's EVP_MD_CTX

namespace tulvo::media {

class OutputFile {
public:
    // Creates `path` (truncating an old file); throws std::system_error.
    explicit OutputFile(const std::string& path);
    ~OutputFile();
    OutputFile(const OutputFile&) = delete;
    OutputFile& operator=(const OutputFile&) = delete;

    // At the current position; the byte count, or a negative errno.
    int write(const uint8_t* data, int size);
    // FFmpeg's seek: SEEK_SET, SEEK_CUR, SEEK_END or AVSEEK_SIZE (0x10000),
    // AVSEEK_FORCE ignored. The new position, or a negative errno.
    int64_t seek(int64_t offset, int whence);
    // Closes the file and returns its outputDigest. Throws
    // std::system_error or std::runtime_error.
    std::string close();

private:
    // The digest's state before the bytes from `offset` on.
    struct Checkpoint {
        int64_t offset;
        evp_md_ctx_st* state;
    };

    void hashWritten(const uint8_t* data, int64_t offset, int64_t size);
    void rollBack(int64_t offset);

    std::string path_;
    int fd_ = -1;
    int64_t position_ = 0;
    int64_t size_ = 0;
    // The file's bytes from kOutputHeadBytes to hashedEnd_, as they stand:
    // a write into them rolls the digest back to the last checkpoint before
    // it, and close() reads from hashedEnd_ on.
    evp_md_ctx_st* tail_ = nullptr;
    int64_t hashedEnd_;
    std::deque<Checkpoint> checkpoints_;  // oldest first
    bool hashable_ = true;
};

}  // namespace tulvo::media
