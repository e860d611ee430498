// Each protocol offers one registerKinds in its own folder; a new protocol
// is one include and one line here (and its folder's CMakeLists.txt).
#include "app/protocols.h"

#include "bt/register_kinds.h"
#include "ed2k/register_kinds.h"
#include "http/register_kinds.h"
#include "media/register_kinds.h"

namespace tulvo {

void registerProtocols(Engine& engine)
{
    http::registerKinds(engine);
    bt::registerKinds(engine);
    ed2k::registerKinds(engine);
    media::registerKinds(engine);
}

}  // namespace tulvo
