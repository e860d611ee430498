// What the eDonkey transfers offer the engine: ED2K links as a kind of
// download, and the network's place in the shutdown (Network::rank).
// Registered once per protocol list by the program's top (src/app).
#pragma once

namespace tulvo {
class ProtocolList;
}

namespace tulvo::ed2k {

void registerKinds(ProtocolList& protocols);

}  // namespace tulvo::ed2k
