// Each protocol offers one registerKinds in its own folder; a new protocol
// is one include and one line here (and its folder's CMakeLists.txt). The
// links that only wrap another URI belong to no protocol and are wired here.
#include "app/protocols.h"

#include "bt/register_kinds.h"
#include "core/uri.h"
#include "ed2k/register_kinds.h"
#include "engine/protocol_kind.h"
#include "http/register_kinds.h"
#include "media/register_kinds.h"

namespace tulvo {

namespace {

// "thunder://" links wrap the URL of a download of any kind; the core
// decodes them, and the wrapped URL is read as if it had been given.
ProtocolKind thunderLinks()
{
    ProtocolKind kind;
    kind.linkName = "Thunder";
    kind.wrapsLink = isThunderLink;
    kind.unwrapLink = decodeThunderLink;
    return kind;
}

}  // namespace

void registerProtocols(ProtocolList& protocols)
{
    protocols.add(thunderLinks());
    bt::registerModule(protocols);
    http::registerKinds(protocols);
    media::registerKinds(protocols);
    ed2k::registerKinds(protocols);
}

}  // namespace tulvo
