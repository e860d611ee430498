// HLS AES-128: the decryption of one segment file, and the choice of key
// for it (the input plan's keys, tried until one gives readable media, or
// the key the playlist names, fetched through the transport). Key bytes are
// wiped as soon as a decryption with them ends and are never logged.
#include "media/hls_decryption.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string_view>
#include <vector>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "core/log.h"
#include "core/text.h"
#include "core/uri.h"
#include "media/control.h"
#include "media/failure.h"
#include "media/media_paths.h"
#include "media/transport_impl.h"

namespace tulvo::media {

namespace {

constexpr size_t kPiece = 65536;
constexpr int64_t kKeyBytes = 16;

using Block = std::array<uint8_t, 16>;
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;
using DigestContext = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

// Wipes a key when the decryption with it ends, however it ends.
struct WipedKey {
    Block bytes{};
    WipedKey() = default;
    // Decoded straight into the buffer that gets wiped, with no copy left behind.
    explicit WipedKey(std::string_view hex) : bytes(decodeHex16(hex)) {}
    WipedKey(const WipedKey&) = delete;
    WipedKey& operator=(const WipedKey&) = delete;
    ~WipedKey() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

struct FileCloser {
    void operator()(FILE* file) const { std::fclose(file); }
};

void removeQuietly(const std::string& path)
{
    std::error_code ec;
    std::filesystem::remove(longPath(path), ec);
}

void removeDecrypted(const std::string& path)
{
    removeQuietly(path + ".clear");
    removeQuietly(path + ".clear.partial");
}

}  // namespace

void Transport::rememberClear(const std::string& clearPath, const std::string& digest)
{
    if (!digest.empty())
        rememberDigest(clearPath, digest, fileIdentity(clearPath));
}

std::string decryptFile(const std::string& path, const Block& key, const Block& iv, const Control& control,
                        std::string* digest)
{
    CipherContext context(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
    if (!context || EVP_DecryptInit_ex(context.get(), EVP_aes_128_cbc(), nullptr, key.data(), iv.data()) != 1)
        throw std::runtime_error("Cannot initialize HLS AES-128 decryption");
    // The clear bytes are hashed on their way out, so the journal need not read them back.
    DigestContext hash(digest ? EVP_MD_CTX_new() : nullptr, &EVP_MD_CTX_free);
    bool hashed = hash && EVP_DigestInit_ex(hash.get(), EVP_sha256(), nullptr) == 1;

    const std::string clearPath = path + ".clear";
    const std::string partialPath = clearPath + ".partial";
    std::ifstream in(longPath(path), std::ios::binary);
    std::unique_ptr<FILE, FileCloser> out(openPrivateFile(partialPath));
    // A decryption that fails leaves no half-written copy behind.
    struct PartialGuard {
        const std::string& path;
        bool keep = false;
        ~PartialGuard()
        {
            if (!keep)
                removeQuietly(path);
        }
    } guard{partialPath};
    if (!out)
        throw std::runtime_error("Cannot write decrypted media fragment");
    auto emit = [&](const unsigned char* bytes, int length) {
        if (hashed && length > 0)
            hashed = EVP_DigestUpdate(hash.get(), bytes, static_cast<size_t>(length)) == 1;
        return std::fwrite(bytes, 1, static_cast<size_t>(length), out.get()) == static_cast<size_t>(length);
    };

    std::vector<char> input(kPiece);
    std::vector<unsigned char> output(kPiece + EVP_MAX_BLOCK_LENGTH);
    bool written = true;
    while (in && !control.stop.load()) {
        in.read(input.data(), static_cast<std::streamsize>(input.size()));
        const auto got = static_cast<int>(in.gcount());
        if (got <= 0)
            continue;
        int length = 0;
        if (EVP_DecryptUpdate(context.get(), output.data(), &length,
                              reinterpret_cast<const unsigned char*>(input.data()), got) != 1)
            throw std::runtime_error("HLS AES-128 decryption failed");
        written = emit(output.data(), length) && written;
    }
    if (control.stop.load() || !in.eof())
        throw std::runtime_error("HLS decryption interrupted or unreadable input");
    int length = 0;
    if (EVP_DecryptFinal_ex(context.get(), output.data(), &length) != 1)
        throw std::runtime_error("Invalid HLS AES-128 padding");
    written = emit(output.data(), length) && written;
    written = std::fclose(out.release()) == 0 && written;
    // The context holds the key schedule; OpenSSL wipes it when freeing.
    context.reset();
    if (!written)
        throw std::runtime_error("Cannot write decrypted media fragment");
    std::filesystem::remove(longPath(clearPath));
    std::filesystem::rename(longPath(partialPath), longPath(clearPath));
    guard.keep = true;
    if (digest) {
        unsigned char bytes[EVP_MAX_MD_SIZE];
        unsigned int length = 0;
        hashed = hashed && EVP_DigestFinal_ex(hash.get(), bytes, &length) == 1;
        *digest = hashed ? toHex(bytes, length) : std::string();
    }
    return clearPath;
}

namespace {

// A decryption's clear copy and the SHA-256 of its bytes (empty when not known).
struct DecryptedCopy {
    std::string clearPath;
    std::string digest;
};

// The input plan's keys for keyUri, the one that last gave readable media first.
std::vector<InputPlan::Key> suppliedKeys(const Transport::Impl& t, const std::string& keyUri, bool persistent)
{
    std::vector<InputPlan::Key> keys;
    const auto working = t.workingKeys.find(keyUri);
    if (persistent && working != t.workingKeys.end())
        keys.push_back(working->second);
    for (const InputPlan::Key& key : t.inputPlan.keys) {
        if (!key.url.empty() && key.url != keyUri)
            continue;
        const bool listed = std::any_of(keys.begin(), keys.end(), [&](const InputPlan::Key& other) {
            return other.key == key.key && other.iv == key.iv;
        });
        if (!listed)
            keys.push_back(key);
    }
    return keys;
}

// A segment no key is named for is decrypted with a supplied key only when
// it does not read as it is.
bool readsAsIs(Transport& transport, const std::string& path, const std::string& initPath, const Control& control)
{
    try {
        transport.probeContainer(path, initPath, false);
        return true;
    } catch (const std::exception&) {
        if (control.stop.load())
            throw;
        return false;
    }
}

// The first supplied key whose clear copy reads as media, with that copy.
// One key alone is taken without reading, and its failure is the failure.
std::pair<DecryptedCopy, const InputPlan::Key*> decryptWithSupplied(Transport& transport,
                                                                    const std::vector<InputPlan::Key>& keys,
                                                                    const std::string& path, const Block& iv,
                                                                    const std::string& initPath,
                                                                    const Control& control)
{
    const bool several = keys.size() > 1;
    for (const InputPlan::Key& candidate : keys) {
        try {
            const WipedKey key(candidate.key);
            const Block candidateIv = candidate.iv.empty() ? iv : decodeHex16(candidate.iv);
            DecryptedCopy copy;
            copy.clearPath = decryptFile(path, key.bytes, candidateIv, control, &copy.digest);
            if (several)
                transport.probeContainer(copy.clearPath, initPath, true);
            return {std::move(copy), &candidate};
        } catch (const std::exception& error) {
            removeDecrypted(path);
            if (control.stop.load() || !several)
                throw;
            log::debug("media: a supplied AES key did not give readable media: {}", error.what());
        }
    }
    throw Failure(FailureKind::UnsupportedSource, "No supplied AES key produced readable media");
}

bool readKeyFile(const std::string& path, WipedKey& key)
{
    std::ifstream in(longPath(path), std::ios::binary);
    in.read(reinterpret_cast<char*>(key.bytes.data()), kKeyBytes);
    return in.gcount() == kKeyBytes;
}

// The key the playlist names. Its file stays in the cache when the segment
// does, and is removed at once otherwise.
void fetchKey(Transport& transport, const std::string& keyUri, bool persistent, WipedKey& key)
{
    const Resource fetched = transport.fetch(keyUri, 0, -1, persistent);
    const bool sized = fetched.bytes == kKeyBytes;
    if (!sized || !readKeyFile(fetched.path, key)) {
        if (!persistent)
            removeQuietly(fetched.path);
        throw std::runtime_error(sized ? "Cannot read HLS AES-128 key" : "HLS AES-128 key must contain 16 bytes");
    }
    if (persistent)
        transport.registerCacheFile(fetched.path);
    else
        std::filesystem::remove(longPath(fetched.path));
}

DecryptedCopy decryptOrClean(const std::string& path, const Block& key, const Block& iv, const Control& control)
{
    try {
        DecryptedCopy copy;
        copy.clearPath = decryptFile(path, key, iv, control, &copy.digest);
        return copy;
    } catch (...) {
        removeDecrypted(path);
        throw;
    }
}

}  // namespace

std::string Transport::decrypt(const std::string& path, const std::string& keyUri, const Block& iv, bool persistent,
                               const std::string& initPath)
{
    Impl& t = *impl_;
    const Control& control = *t.control;
    const std::vector<InputPlan::Key> supplied = suppliedKeys(t, keyUri, persistent);
    if (keyUri.empty() && (supplied.empty() || readsAsIs(*this, path, initPath, control)))
        return path;
    if (!supplied.empty()) {
        auto [copy, key] = decryptWithSupplied(*this, supplied, path, iv, initPath, control);
        if (persistent)
            t.workingKeys[keyUri] = *key;
        rememberClear(copy.clearPath, copy.digest);
        return copy.clearPath;
    }
    WipedKey key;
    fetchKey(*this, keyUri, persistent, key);
    const DecryptedCopy copy = decryptOrClean(path, key.bytes, iv, control);
    rememberClear(copy.clearPath, copy.digest);
    return copy.clearPath;
}

}  // namespace tulvo::media
