// The follower: a finished HTTP download of a torrent or Metalink file is
// turned into the downloads that file describes.
#pragma once

namespace tulvo {

class Engine;

// Installs the follower on the engine, for the engine's whole life.
void installFollower(Engine& engine);

}  // namespace tulvo
