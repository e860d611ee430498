// Media presentations as one of the engine's task kinds: task creation and
// the HTTP hand-over make media downloads through it.
#pragma once

namespace tulvo {
class Engine;
}

namespace tulvo::media {

void registerKinds(Engine& engine);

}  // namespace tulvo::media
