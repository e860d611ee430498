/*
 * Tells HLS, DASH and Smooth Streaming manifests apart without parsing them in full. Text that
 * passes as an HLS playlist is settled first; the rest goes to Expat, whose handlers stop it at
 * the root element or at an entity declaration. The root's local name then decides.
 */
#include "media/client/manifest_kind.h"

#include <memory>
#include <new>
#include <string>
#include <type_traits>

#include <expat.h>

#include "core/text.h"
#include "media/client/client_error.h"
#include "media/client/hls_playlist.h"

namespace tulvo::media::client {

namespace {

struct Root {
    XML_Parser parser;
    std::string name;  // local name of the root element; empty when none was seen
};

void XMLCALL onStart(void* user, const XML_Char* qualifiedName, const XML_Char**)
{
    auto* root = static_cast<Root*>(user);
    const std::string_view qualified = qualifiedName;
    const size_t space = qualified.find(' ');
    // The parser joins namespace and local name with a space, so "urn:mpeg:dash:schema:mpd:2011
    // MPD" becomes "MPD" and any namespace is accepted.
    root->name = space == std::string_view::npos ? qualified : qualified.substr(space + 1);
    XML_StopParser(root->parser, XML_FALSE);
}

// A document that declares entities is no manifest of ours: stop before any expansion.
void XMLCALL onEntityDeclaration(void* user, const XML_Char*, int, const XML_Char*, int, const XML_Char*,
                                 const XML_Char*, const XML_Char*, const XML_Char*)
{
    XML_StopParser(static_cast<Root*>(user)->parser, XML_FALSE);
}

struct ParserFree {
    void operator()(XML_Parser parser) const { XML_ParserFree(parser); }
};

}  // namespace

ManifestKind detectManifest(std::string_view bytes)
{
    // The bound also keeps the size within the int that XML_Parse takes.
    if (bytes.size() > kMaxManifestBytes)
        return ManifestKind::Unknown;
    if (isHlsPlaylist(bytes))
        return ManifestKind::Hls;
    std::unique_ptr<std::remove_pointer_t<XML_Parser>, ParserFree> parser(XML_ParserCreateNS(nullptr, ' '));
    if (!parser)
        throw std::bad_alloc();
    Root root{parser.get(), {}};
    XML_SetUserData(parser.get(), &root);
    XML_SetStartElementHandler(parser.get(), onStart);
    XML_SetEntityDeclHandler(parser.get(), onEntityDeclaration);
    // The result is ignored because a deliberate stop is reported as an error too. Input that
    // fails before a root element leaves the name empty and ends as Unknown.
    XML_Parse(parser.get(), bytes.data(), static_cast<int>(bytes.size()), XML_TRUE);
    if (root.name == "MPD")
        return ManifestKind::Dash;
    if (root.name == "SmoothStreamingMedia")
        return ManifestKind::Smooth;
    return ManifestKind::Unknown;
}

}  // namespace tulvo::media::client
