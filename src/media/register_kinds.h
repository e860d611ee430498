// Media presentations as one of the engine's task kinds: task creation and
// the HTTP hand-over make media downloads through it. Registered once per
// protocol list by the program's top (src/app).
#pragma once

namespace tulvo {
class ProtocolList;
}

namespace tulvo::media {

void registerKinds(ProtocolList& protocols);

}  // namespace tulvo::media
