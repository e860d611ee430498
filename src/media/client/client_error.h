// Result codes of the media client layer, their texts, and the exception its
// parsers throw. The pipeline acts on these values (end of stream, "not
// ready", a URL that failed), so they keep the numbers the pipeline expects.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace tulvo::media::client {

enum class ClientCode : int32_t {
    Ok = 0,
    EndOfStream = 1,
    BadParam = -1,
    OutOfMemory = -2,
    IoError = -3,
    NotSupported = -4,
    BufferTooSmall = -9,
    UrlError = -12,
    ServiceError = -13,
    NetworkEmpty = -44,
    NotReady = -51,
};

// The text of a code; codes outside the table give "Unknown Error".
std::string_view errorToString(int32_t code);
inline std::string_view errorToString(ClientCode code) { return errorToString(static_cast<int32_t>(code)); }

// Untrusted manifests, playlists and media boxes are bounded before any work
// is done on them.
constexpr size_t kMaxManifestBytes = 16 * 1024 * 1024;
constexpr int64_t kMaxSegments = 1'000'000;
constexpr int kMaxXmlDepth = 32;

// A manifest, playlist or box that cannot be used: the text says why, the
// code is what the client hands back to its caller.
class FormatError : public std::runtime_error {
public:
    explicit FormatError(const std::string& message, ClientCode code = ClientCode::BadParam)
        : std::runtime_error(message), code(code)
    {
    }

    ClientCode code;
};

}  // namespace tulvo::media::client
