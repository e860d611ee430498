// What the eDonkey transfers offer the engine: ED2K links as a kind of
// download, and the network's place in the shutdown. Registered once per
// protocol list by the program's top (src/app).
#pragma once

#include "engine/engine_service.h"

namespace tulvo {
class ProtocolList;
}

namespace tulvo::ed2k {

// The network stops once the session file is saved, after the services
// ranked before it; it may finish on a later turn, once its port mappings
// are gone.
inline constexpr ServiceRank networkRank{1};

void registerKinds(ProtocolList& protocols);

}  // namespace tulvo::ed2k
