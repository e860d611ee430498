// What the eDonkey transfers offer the engine: ED2K links as a kind of
// download. Called once per engine by the program's top (src/app).
#pragma once

namespace tulvo {
class Engine;
}

namespace tulvo::ed2k {

void registerKinds(Engine& engine);

}  // namespace tulvo::ed2k
