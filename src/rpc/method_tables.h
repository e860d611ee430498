// The groups of the core method table, one registration function each, so
// that the registrar can put every method in its fixed place. Each function
// appends its methods to the dispatcher in their own fixed order.
#pragma once

namespace tulvo {
class Engine;
struct RemoteMethod;
}

namespace tulvo::rpc {

class Dispatcher;

// "tulvo.addUri", then, kind by kind in registration order, the adding
// method of each of its document kinds and its other adding methods
// ("tulvo.probe", asynchronous).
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

// Every registered kind's own methods, kind by kind in registration order;
// after the core table.
void registerProtocolMethods(Dispatcher& dispatcher, Engine& engine);

// One method a protocol offers, called with the engine.
void addRemoteMethod(Dispatcher& dispatcher, Engine& engine, const RemoteMethod& method);

// "system.listMethods", "system.listNotifications"; registered last, after
// every other table.
void registerSystemMethods(Dispatcher& dispatcher);

}  // namespace tulvo::rpc
