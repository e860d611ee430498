// The follower: a finished HTTP download of a torrent or Metalink file is
// turned into the downloads that file describes. Only HTTP downloads are
// followed, so it lives here; http::registerKinds installs it.
#pragma once

namespace tulvo {
class Engine;
}

namespace tulvo::http {

// Installs the follower on the engine, for the engine's whole life.
void installFollower(Engine& engine);

}  // namespace tulvo::http
