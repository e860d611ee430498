"""What system.listMethods and system.listNotifications answer in this build:
the core, BitTorrent, media and eDonkey tables in registration order (synchronous methods, then
asynchronous ones), "system.multicall" last."""

NOTIFICATIONS = ["tulvo.onDownloadStart", "tulvo.onDownloadPause", "tulvo.onDownloadStop",
                 "tulvo.onDownloadComplete", "tulvo.onDownloadError", "tulvo.onBtDownloadComplete"]

METHODS = [
    "tulvo.addUri", "tulvo.addTorrent", "tulvo.addMetalink",
    "tulvo.remove", "tulvo.forceRemove", "tulvo.pause", "tulvo.forcePause", "tulvo.pauseAll",
    "tulvo.forcePauseAll", "tulvo.unpause", "tulvo.unpauseAll",
    "tulvo.tellStatus", "tulvo.getUris", "tulvo.getFiles", "tulvo.getServers", "tulvo.tellActive",
    "tulvo.tellWaiting", "tulvo.tellStopped",
    "tulvo.changePosition", "tulvo.changeUri",
    "tulvo.getOption", "tulvo.changeOption", "tulvo.getGlobalOption", "tulvo.changeGlobalOption",
    "tulvo.getGlobalStat", "tulvo.purgeDownloadResult", "tulvo.removeDownloadResult",
    "tulvo.getVersion", "tulvo.getSessionInfo", "tulvo.shutdown", "tulvo.forceShutdown", "tulvo.saveSession",
    "tulvo.resolveFilename",
    "tulvo.getPeers", "tulvo.getBtTrackers", "tulvo.forceBtRecheck", "tulvo.forceBtAnnounce",
    "tulvo.replaceBtTrackers", "tulvo.replaceBtWebSeeds", "tulvo.addBtPeers",
    "tulvo.setBtPeerBlocklist", "tulvo.getBtSessionStatus", "tulvo.inspectTorrent",
    "tulvo.finishMedia", "tulvo.retryMedia",
    "tulvo.ed2kSearch", "tulvo.getEd2kSearchResults", "tulvo.ed2kSearchMore", "tulvo.removeEd2kSearch",
    "tulvo.getEd2kStatus",
    "system.listMethods", "system.listNotifications",
    # asynchronous
    "tulvo.probe", "tulvo.moveDownload",
    "system.multicall",
]


def compact(value):
    """The server's compact JSON text of a list of names, as bytes."""
    return ("[" + ",".join('"%s"' % name for name in value) + "]").encode()
