// The callback table through which the media client reaches the outside
// world: every manifest, playlist and segment-index range it reads is fetched
// by its owner through these calls, and its events and manifest updates go
// back the same way. The client never opens a connection or a file of its
// own choosing: it only reads the local files the table names.
//
// The owner fills the table (user data first) and keeps it alive as long as
// the client. Callbacks run on the thread that calls into the client, inside
// those calls. A missing member (null) is skipped where that is harmless
// (events, manifest updates, codec support, redirects, re-pointing a
// session) and fails the fetch otherwise.
#pragma once

#include <cstdint>
#include <memory>

namespace tulvo::media::streaming {

struct HlsMediaPlaylist;

// Events the client reports through onDashEvent (event, group).
enum class ClientEvent : int32_t {
    SelectGroups = 1,      // the groups of a period are known and must be chosen
    CreatePlayback = 3,    // the chosen groups are set up (group -1)
    DestroyPlayback = 4,   // groups are reset at a period switch or at the end
    TimeshiftOverflow = 8, // segments left a live window untaken (group = how many)
};

// A fetch session as the owner made it; the client only hands it back.
using IoSession = void*;

struct ClientIo {
    void* udta = nullptr;

    // Events; the result goes back into the client (a negative one stops the
    // period set-up that sent it).
    int32_t (*onDashEvent)(ClientIo* io, int32_t event, int32_t group) = nullptr;
    // Whether a representation can be played; null means every one can.
    bool (*dashCodecSupported)(ClientIo* io, const char* codecs, uint32_t width, uint32_t height,
                               bool interlaced, uint32_t fpsNum, uint32_t fpsDen, uint32_t sampleRate) = nullptr;

    // Sessions: made for a URL and a group (negative for manifests and
    // playlists, which belong to no group).
    IoSession (*create)(ClientIo* io, const char* url, int32_t group) = nullptr;
    void (*del)(ClientIo* io, IoSession session) = nullptr;
    int32_t (*setupFromUrl)(ClientIo* io, IoSession session, const char* url, int32_t group) = nullptr;
    // Inclusive byte range; discontinue false lets the owner join it to the
    // previous range of the session.
    int32_t (*setRange)(ClientIo* io, IoSession session, int64_t start, int64_t end, bool discontinue) = nullptr;
    // Fetch the session's resource; 0 when its body is in the cache file,
    // else a client code.
    int32_t (*run)(ClientIo* io, IoSession session) = nullptr;

    // What the last fetch of a session gave.
    const char* (*getUrl)(ClientIo* io, IoSession session) = nullptr;  // after redirects
    const char* (*getCacheName)(ClientIo* io, IoSession session) = nullptr;  // local file of the body

    // A manifest or playlist was loaded into localPath (group -1 for the
    // presentation's own manifest).
    void (*manifestUpdated)(ClientIo* io, const char* manifestName, const char* localPath, int32_t group) = nullptr;
    // An HLS media playlist, as the client read it from the URL that
    // answered, shared so that the owner need not read it again.
    void (*mediaPlaylistLoaded)(ClientIo* io, const char* url,
                                const std::shared_ptr<const HlsMediaPlaylist>& playlist) = nullptr;
};

}  // namespace tulvo::media::streaming
