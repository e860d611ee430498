/*
 * Computes digests of whole files or of their pieces with OpenSSL and compares them with expected
 * values. A digest name is mapped to an algorithm, the file is fed through one buffer in bounded
 * reads, and the result is turned into hex text for comparison. Failures travel as an empty string
 * or nullopt, which keeps them apart from a mismatch. verifyChecksum wraps the whole-file path in
 * a pool job and hands its outcome to the pool's completion.
 */
#include "engine/checksum.h"

#include <array>
#include <memory>
#include <utility>

#include <openssl/evp.h>

#include "core/expected_checksum.h"
#include "core/text.h"
#include "engine/file.h"
#include "engine/work_pool.h"

namespace tulvo {

namespace {

constexpr size_t kReadBuffer = 1 << 20;

// By DigestKind.
constexpr std::array<const EVP_MD* (*)(), 6> kDigests{EVP_md5,    EVP_sha1,   EVP_sha224,
                                                       EVP_sha256, EVP_sha384, EVP_sha512};

// Lets unique_ptr release the OpenSSL context on every early return.
struct ContextFree {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
using Context = std::unique_ptr<EVP_MD_CTX, ContextFree>;

// Ends the running digest; the context needs a new EVP_DigestInit_ex before further use. Empty
// text means failure, which no real digest can produce.
std::string finish(EVP_MD_CTX* context)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (EVP_DigestFinal_ex(context, digest, &size) != 1)
        return {};
    return toHex(std::string_view(reinterpret_cast<const char*>(digest), size));
}

// Adds the file's bytes from offset up to end (or the end of the file) to the
// digest; false on a read error.
bool digestRange(File& file, EVP_MD_CTX* context, std::vector<char>& buffer, uint64_t offset,
                 uint64_t end)
{
    while (offset < end) {
        uint64_t count = 0;
        // The read is clipped to the end of the range, so bytes of the next piece never enter this
        // digest. A range of 1.5 MiB takes 1 MiB, then 0.5 MiB, when the reads are full.
        if (file.read(offset, buffer.data(), std::min<uint64_t>(buffer.size(), end - offset), count))
            return false;
        // End of file is not an error: the digest then covers the bytes that were there, and a
        // file cut short shows up as a mismatch.
        if (count == 0)
            return true;
        if (EVP_DigestUpdate(context, buffer.data(), count) != 1)
            return false;
        offset += count;
    }
    return true;
}

}  // namespace

const evp_md_st* digestByName(std::string_view name)
{
    const auto kind = digestKindByName(name);
    // The enum value is the index, so kDigests must keep the order of DigestKind. An unknown name
    // gives null.
    return kind ? kDigests[static_cast<size_t>(*kind)]() : nullptr;
}

namespace {

std::string digestFile(const std::string& path, std::string_view name)
{
    const EVP_MD* digest = digestByName(name);
    if (!digest)
        return {};
    File file;
    if (file.openRead(path))
        return {};
    Context context(EVP_MD_CTX_new());
    if (!context || EVP_DigestInit_ex(context.get(), digest, nullptr) != 1)
        return {};
    std::vector<char> buffer(kReadBuffer);
    // The end is set beyond any file, so reading stops at the end of the file.
    if (!digestRange(file, context.get(), buffer, 0, UINT64_MAX))
        return {};
    return finish(context.get());
}

// Returns the indexes of the pieces that differ. An empty vector means that none did, while
// nullopt means that the check could not be carried out.
std::optional<std::vector<int64_t>> digestPieces(const std::string& path, const PieceHashes& pieces)
{
    const EVP_MD* digest = digestByName(pieces.type);
    // A length of zero would also divide by zero in the overflow test below.
    if (!digest || pieces.length <= 0)
        return std::nullopt;
    File file;
    if (file.openRead(path))
        return std::nullopt;
    std::vector<int64_t> differing;
    if (pieces.hashes.empty())
        return differing;
    Context context(EVP_MD_CTX_new());
    if (!context)
        return std::nullopt;
    std::vector<char> buffer(kReadBuffer);
    const auto length = static_cast<uint64_t>(pieces.length);
    for (size_t i = 0; i < pieces.hashes.size(); ++i) {
        // One context serves all pieces, so it is started afresh for each.
        if (EVP_DigestInit_ex(context.get(), digest, nullptr) != 1)
            return std::nullopt;
        // A piece that starts beyond any possible offset is the digest of nothing.
        uint64_t start = UINT64_MAX, end = UINT64_MAX;
        // Holds exactly when i * length + length fits in 64 bits. If the largest value were 15 and
        // the length 4, the bound would be 2: piece 2 ends at 12, but piece 3 would end at 16.
        if (i <= (UINT64_MAX - length) / length) {
            start = i * length;
            end = start + length;
        }
        if (!digestRange(file, context.get(), buffer, start, end))
            return std::nullopt;
        if (finish(context.get()) != pieces.hashes[i])
            differing.push_back(static_cast<int64_t>(i));
    }
    return differing;
}

}  // namespace

// Both run inside pool jobs: a failure, even out of memory, is a digest that
// cannot be computed, never an exception.
std::string fileDigest(const std::string& path, std::string_view name)
{
    try {
        return digestFile(path, name);
    } catch (const std::exception&) {
        return {};
    }
}

std::optional<std::vector<int64_t>> pieceDigests(const std::string& path, const PieceHashes& pieces)
{
    try {
        return digestPieces(path, pieces);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

void verifyChecksum(WorkPool& pool, const std::string& path, const std::string& checksum, VerifyDone done)
{
    auto [algorithm, expected] = parseExpectedChecksum(checksum);
    // The job keeps its own copies of the strings but only a pointer to the pool, so the pool must
    // outlive it. It is mutable so that done can be moved on.
    pool.post([pool = &pool, path, algorithm = std::move(algorithm), expected = std::move(expected),
               done = std::move(done)]() mutable {
        const std::string actual = fileDigest(path, algorithm);
        std::optional<std::string> result;
        // Tested before the comparison, or a file that cannot be read would be reported as a
        // mismatch. A match leaves result empty, and that is what done receives.
        if (actual.empty())
            result = "Cannot compute the " + algorithm + " checksum";
        else if (actual != expected)
            result = "Checksum mismatch: expected " + expected + ", got " + actual;
        pool->complete([done = std::move(done), result = std::move(result)] { done(result); });
    });
}

}  // namespace tulvo
