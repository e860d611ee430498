// The remote methods BitTorrent's kind offers (remote_methods.cpp).
#pragma once

#include <vector>

#include "engine/remote_method.h"

namespace tulvo::bt {

// "tulvo.getPeers", "tulvo.getBtTrackers", "tulvo.forceBtRecheck",
// "tulvo.forceBtAnnounce", "tulvo.replaceBtTrackers", "tulvo.replaceBtWebSeeds",
// "tulvo.addBtPeers", "tulvo.setBtPeerBlocklist", "tulvo.getBtSessionStatus",
// "tulvo.inspectTorrent", in this order.
std::vector<RemoteMethod> remoteMethods();

}  // namespace tulvo::bt
