// What HTTP offers the engine: HTTP, HTTPS and SFTP mirrors and Metalink
// documents as kinds of download, the follower of downloaded documents, and
// its client's place in the shutdown. Registered once per protocol list by
// the program's top (src/app).
#pragma once

#include "engine/engine_service.h"

namespace tulvo {
class ProtocolList;
}

namespace tulvo::http {

// The curl client stops after the shutdown hold: an answer the RPC server
// still owes may need it.
inline constexpr ServiceRank clientRank = afterShutdownHold;

void registerKinds(ProtocolList& protocols);

}  // namespace tulvo::http
