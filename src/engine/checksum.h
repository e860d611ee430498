// Message digests over files with OpenSSL: a whole file, a file piece by
// piece against expected digests, and the asynchronous verification of a
// download's checksum on the work pool.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct evp_md_st;

namespace tulvo {

class WorkPool;

// Expected digests of fixed-length pieces of one file, piece 0 first.
struct PieceHashes {
    std::string type;  // digest name, as digestByName takes it
    int64_t length = 0;  // piece length in bytes
    std::vector<std::string> hashes;  // lower-case hexadecimal
};

// "md5", "sha-1", "sha-224", "sha-256", "sha-384", "sha-512", any letter case.
const evp_md_st* digestByName(std::string_view name);

// Lower-case hex digest of the whole file; empty when the name is unknown or
// the file cannot be read. Blocking.
std::string fileDigest(const std::string& path, std::string_view name);

// Indices of the pieces whose digest differs; nothing when the check cannot
// run (unknown type, piece length below 1, unreadable file). Blocking.
std::optional<std::vector<int64_t>> pieceDigests(const std::string& path, const PieceHashes& pieces);

// Verification result: nothing when verified, else the failure message.
using VerifyDone = std::function<void(std::optional<std::string>)>;

// Checks the file against "name=digest" (hex in either case, or base64) on
// the pool; done runs on the main loop. Returns at once.
void verifyChecksum(WorkPool& pool, const std::string& path, const std::string& checksum, VerifyDone done);

}  // namespace tulvo
