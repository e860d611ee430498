// The file a remux writes. Muxers write the media in order; they go back
// to fill in sizes only in the header (MP4's mdat size; Matroska's sizes,
// seek head and duration) and in the index they write last (MP4's moov, whose
// boxes get their sizes once their content is out). So the file's output
// digest (media_cache.h) is computed from the media bytes past the header as
// they are written, once each, and closing the file reads back only the
// header and the index written after sealMedia(), never the media. A muxer
// that rewrites media already written, or leaves a hole, gets the digest
// the slow way: the file is read back when it is closed. Worker thread only.
#pragma once

#include <cstdint>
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
    // The media is out: what follows (the muxer's index and the sizes it
    // fills in) is hashed from the file when it is closed.
    void sealMedia();
    // Closes the file and returns its outputDigest. Throws
    // std::system_error or std::runtime_error.
    std::string close();

private:
    void hashWritten(const uint8_t* data, int64_t offset, int64_t size);

    std::string path_;
    int fd_ = -1;
    int64_t position_ = 0;
    int64_t size_ = 0;
    // The digest of the file's bytes from kOutputHeadBytes to hashedEnd_, as
    // they were written; close() adds the header.
    evp_md_ctx_st* tail_ = nullptr;
    int64_t hashedEnd_;
    bool hashable_ = true;  // false: read back at close
    bool sealed_ = false;
    int64_t writebackFrom_ = 0;  // where the writeback not yet started begins
};

}  // namespace tulvo::media
