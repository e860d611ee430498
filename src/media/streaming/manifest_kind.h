// What a fetched manifest is, judged by its content: an HLS playlist, a DASH
// MPD, or a Smooth Streaming manifest (recognised so that it can be refused
// with its own message).
#pragma once

#include <string_view>

namespace tulvo::media::streaming {

enum class ManifestKind { Unknown, Hls, Dash, Smooth };

// HLS by its "#EXTM3U" header, the XML kinds by their root element.
ManifestKind detectManifest(std::string_view bytes);

}  // namespace tulvo::media::streaming
