// Each protocol offers one registerKinds in its own folder; a new protocol
// is one include and one line here (and its folder's CMakeLists.txt).
#include "app/protocols.h"

#include "bt/register_kinds.h"
#include "ed2k/register_kinds.h"
#include "http/register_kinds.h"
#include "media/register_kinds.h"

namespace tulvo {

void registerProtocols(ProtocolList& protocols)
{
    bt::registerKinds(protocols);
    http::registerKinds(protocols);
    media::registerKinds(protocols);
    ed2k::registerKinds(protocols);
}

}  // namespace tulvo
