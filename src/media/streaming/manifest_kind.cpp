/*
 * Tells a manifest's kind from its bytes: the HLS check runs first, and other input goes to the
 * XML reader, whose handler throws the root element's name at the first start tag, so nothing
 * after that tag is parsed.
 */
#include "media/streaming/manifest_kind.h"

#include <string>

#include "core/xml_reader.h"
#include "media/streaming/client_error.h"
#include "media/streaming/hls_playlist.h"

namespace tulvo::media::streaming {

namespace {

// Only the root element matters: the read stops there.
struct RootFound {
    std::string name;
};

class RootReader : public XmlHandler {
public:
    void startElement(std::string_view qualified, const char* const*) override
    {
        // "urn:x MPD" gives "MPD", so the comparison ignores the namespace; a name without a space
        // is taken whole.
        const size_t space = qualified.find(' ');
        throw RootFound{std::string(space == std::string_view::npos ? qualified : qualified.substr(space + 1))};
    }
    void endElement() override {}
    void text(std::string_view) override {}
};

}  // namespace

ManifestKind detectManifest(std::string_view bytes)
{
    if (bytes.size() > kMaxManifestBytes)
        return ManifestKind::Unknown;
    if (isHlsPlaylist(bytes))
        return ManifestKind::Hls;
    RootReader reader;
    try {
        readXml(bytes, reader);
    } catch (const RootFound& root) {
        if (root.name == "MPD")
            return ManifestKind::Dash;
        if (root.name == "SmoothStreamingMedia")
            return ManifestKind::Smooth;
    }
    return ManifestKind::Unknown;
}

}  // namespace tulvo::media::streaming
