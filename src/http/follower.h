// The follower: a finished HTTP download of a document some registered kind
// reads (a torrent, a Metalink file) is turned into the downloads that
// document describes. Only HTTP downloads are followed, so it lives here;
// http::registerKinds hands it to the engine.
#pragma once

namespace tulvo {
class Engine;
class Task;
}

namespace tulvo::http {

// Called by the engine with every download that completes.
void followDocument(Engine& engine, Task& finished);

}  // namespace tulvo::http
