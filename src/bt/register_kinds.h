// What BitTorrent offers the engine: magnet links and torrent data as kinds
// of download, its session's place in the shutdown and its remote methods.
// Registered once per protocol list by the program's top (src/app).
#pragma once

#include "engine/engine_service.h"

namespace tulvo {
class ProtocolList;
}

namespace tulvo::bt {

// The session stops first, once the session file is saved.
inline constexpr ServiceRank sessionRank{0};

// With the BitTorrent code linked in (the tests).
void registerKinds(ProtocolList& protocols);
// As the program registers it: BitTorrent's code is the module beside the
// program, loaded when it is first needed (kind.h).
void registerModule(ProtocolList& protocols);

class Backend;
// What the kind reaches with the code linked in: the tests' backend and
// the one the module hands the program.
Backend& linkedBackend();

}  // namespace tulvo::bt
