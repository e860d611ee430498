// The names of the media cache. Every file a task fetches is named by what
// was asked for (the cache key: URL and byte range) and, once finished, by
// what arrived (the SHA-256 of its content), so a resumed task proves by
// hashing that a file it finds is the one it recorded.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

struct evp_md_ctx_st;  // OpenSSL's EVP_MD_CTX

namespace tulvo::media {

// SHA-256 as 64 lower-case hexadecimal digits. Throws std::runtime_error
// "Cannot hash media resource identity".
std::string sha256Hex(std::string_view bytes);

// SHA-256 of a file's content, read in 64 KiB pieces. Throws std::runtime_error.
std::string fileSha256Hex(const std::string& path);

// What tells a file this run hashed from another without reading it:
// device, inode, size and modification time. Taken before a file is read
// for its digest, so a change made while it is read shows as well.
struct FileIdentity {
    uint64_t device = 0;
    uint64_t inode = 0;
    int64_t size = 0;
    int64_t modified = 0;  // nanoseconds since the epoch
    bool operator==(const FileIdentity&) const = default;
};
// None when the path names no file.
std::optional<FileIdentity> fileIdentity(const std::string& path);

// The digest a publication records of an output file: SHA-256 of its bytes
// from kOutputHeadBytes on, followed by its first kOutputHeadBytes (all of a
// shorter file, whose digest is thus its plain SHA-256). Muxers fill in a
// file's header after its media, so in this order the writer hashes the
// media as it writes it and reads back only the header (OutputFile).
// Throws std::runtime_error.
inline constexpr int64_t kOutputHeadBytes = 1048576;
std::string outputDigest(const std::string& path);
// Completes an outputDigest from `tail`, which holds the bytes from
// kOutputHeadBytes to `hashedEnd` of the open file of `size` bytes: adds
// the rest, then the first kOutputHeadBytes. Returns hexadecimal text.
std::string finishOutputDigest(int fd, int64_t size, int64_t hashedEnd, evp_md_ctx_st* tail);

// sha256Hex of the URL, a line feed, first, a line feed and last in decimal.
std::string cacheKey(std::string_view url, int64_t first, int64_t last);

}  // namespace tulvo::media
