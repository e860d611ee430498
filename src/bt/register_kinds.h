// What BitTorrent offers the engine: magnet links and torrent data as kinds
// of download, and its session's place in the shutdown. Registered once per
// protocol list by the program's top (src/app).
#pragma once

#include "engine/engine_service.h"

namespace tulvo {
class ProtocolList;
}

namespace tulvo::bt {

// The session stops first, once the session file is saved.
inline constexpr ServiceRank sessionRank{0};

void registerKinds(ProtocolList& protocols);

}  // namespace tulvo::bt
