// The remote methods BitTorrent's kind offers (remote_methods.cpp).
#pragma once

#include <vector>

#include "engine/remote_method.h"

namespace tulvo::bt {

// The handlers of the methods remoteMethodNames lists (kind.h), which says
// which of them only read.
std::vector<RemoteMethod> remoteMethods();

}  // namespace tulvo::bt
