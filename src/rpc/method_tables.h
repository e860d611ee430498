// The groups of the core method table, one registration function each, so
// that the registrar can put every method in its fixed place. Each function
// appends its methods to the dispatcher in their own fixed order.
#pragma once

namespace tulvo {
class Engine;
}

namespace tulvo::rpc {

class Dispatcher;

// "tulvo.probe" (asynchronous), "tulvo.addUri", then the adding method of
// every registered document kind, in registration order.
void registerCreationMethods(Dispatcher& dispatcher, Engine& engine);

// "tulvo.remove", "tulvo.forceRemove", "tulvo.pause", "tulvo.forcePause",
// "tulvo.pauseAll", "tulvo.forcePauseAll", "tulvo.unpause", "tulvo.unpauseAll".
void registerControlMethods(Dispatcher& dispatcher, Engine& engine);

// "tulvo.tellStatus", "tulvo.getUris", "tulvo.getFiles", "tulvo.getServers",
// "tulvo.tellActive", "tulvo.tellWaiting", "tulvo.tellStopped".
void registerStatusMethods(Dispatcher& dispatcher, Engine& engine);

// "tulvo.changePosition", "tulvo.changeUri", "tulvo.moveDownload" (asynchronous).
void registerQueueMethods(Dispatcher& dispatcher, Engine& engine);

// "tulvo.getOption", "tulvo.changeOption", "tulvo.getGlobalOption",
// "tulvo.changeGlobalOption".
void registerOptionMethods(Dispatcher& dispatcher, Engine& engine);

// "tulvo.getGlobalStat".
void registerGlobalStatMethod(Dispatcher& dispatcher, Engine& engine);

// "tulvo.purgeDownloadResult", "tulvo.removeDownloadResult".
void registerResultMethods(Dispatcher& dispatcher, Engine& engine);

// "tulvo.getVersion", "tulvo.getSessionInfo", "tulvo.shutdown",
// "tulvo.forceShutdown", "tulvo.saveSession".
void registerProgramMethods(Dispatcher& dispatcher, Engine& engine);

// "tulvo.resolveFilename".
void registerResolveFilename(Dispatcher& dispatcher, Engine& engine);

// "tulvo.getPeers", "tulvo.getBtTrackers", "tulvo.forceBtRecheck",
// "tulvo.forceBtAnnounce", "tulvo.replaceBtTrackers", "tulvo.replaceBtWebSeeds",
// "tulvo.addBtPeers", "tulvo.setBtPeerBlocklist", "tulvo.getBtSessionStatus",
// "tulvo.inspectTorrent"; after the core table.
void registerBtMethods(Dispatcher& dispatcher, Engine& engine);

// "tulvo.finishMedia", "tulvo.retryMedia"; after the BitTorrent table and
// before the eDonkey table.
void registerMediaMethods(Dispatcher& dispatcher, Engine& engine);

// "tulvo.ed2kSearch", "tulvo.getEd2kSearchResults", "tulvo.ed2kSearchMore",
// "tulvo.removeEd2kSearch", "tulvo.getEd2kStatus"; after the media table.
void registerEd2kMethods(Dispatcher& dispatcher, Engine& engine);

// "system.listMethods", "system.listNotifications"; registered last, after
// every other table.
void registerSystemMethods(Dispatcher& dispatcher);

}  // namespace tulvo::rpc
