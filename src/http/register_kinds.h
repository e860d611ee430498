// What HTTP offers the engine: HTTP, HTTPS and SFTP mirrors and Metalink
// documents as kinds of download, and the follower of finished torrent and
// Metalink downloads. Called once per engine by the program's top (src/app).
#pragma once

namespace tulvo {
class Engine;
}

namespace tulvo::http {

void registerKinds(Engine& engine);

}  // namespace tulvo::http
