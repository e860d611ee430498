// The phases of an HTTP download, which every part of it obeys: connections
// run while it probes or downloads, received bytes are held while its file
// opens and dropped while it restarts, and nothing more is taken once it
// stops or ends.
#pragma once

#include <cstdint>

namespace tulvo::http {

enum class DownloadPhase : int32_t {
    Idle = 0,         // constructed, or stopped and quiet
    Probing = 1,      // waiting for the first accepted response
    Opening = 2,      // the output file is being opened
    Downloading = 3,  // connections split the missing ranges
    Restarting = 4,   // the remote file changed; writes drain before byte 0
    Verifying = 5,    // every byte is on disk; checks and publication
    Stopping = 6,     // a stop was asked; writes drain
    Ended = 7,        // completed, failed or handed over
};

// The phases in which the tick runs and connections are kept.
constexpr bool running(DownloadPhase phase)
{
    return phase == DownloadPhase::Probing || phase == DownloadPhase::Opening || phase == DownloadPhase::Downloading;
}

// The phases in which a connection's body bytes are no longer taken.
constexpr bool refusesBytes(DownloadPhase phase)
{
    return phase == DownloadPhase::Restarting || phase == DownloadPhase::Stopping || phase == DownloadPhase::Ended;
}

}  // namespace tulvo::http
