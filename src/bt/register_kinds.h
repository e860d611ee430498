// What BitTorrent offers the engine: magnet links and torrent data as kinds
// of download. Called once per engine by the program's top (src/app).
#pragma once

namespace tulvo {
class Engine;
}

namespace tulvo::bt {

void registerKinds(Engine& engine);

}  // namespace tulvo::bt
