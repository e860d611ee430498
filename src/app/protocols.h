// The one place the protocols are wired into an engine.
#pragma once

namespace tulvo {

class Engine;

// Registers every protocol's kinds of download (and what comes with them,
// such as the follower) with the engine, before any download is created.
void registerProtocols(Engine& engine);

}  // namespace tulvo
