/*
 * Hashes the text in one OpenSSL call and hands the digest bytes to toHex, throwing when that call
 * does not report success.
 */
#include "media/sha256_text.h"

#include <openssl/evp.h>

#include <stdexcept>

#include "core/text.h"

namespace tulvo::media {

std::string sha256Text(std::string_view text)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha256(), nullptr) != 1)
        throw std::runtime_error("Cannot hash media resource identity");
    return toHex(digest, length);
}

}  // namespace tulvo::media
