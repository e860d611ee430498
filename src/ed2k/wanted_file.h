// What a finder of sources (the server session, Kad) needs of a download:
// what to ask for or offer under its hash, and where a source it found
// goes. The download stays the node's; a finder reaches it through this.
#pragma once

#include <cstdint>
#include <string>

#include "ed2k/peer_file.h"
#include "ed2k/source_queue.h"
#include "ed2k/wire.h"

namespace tulvo::ed2k {

class WantedFile {
public:
    virtual const std::string& fileHash() const = 0;
    virtual uint64_t fileLength() const = 0;
    virtual const std::string& fileName() const = 0;
    // Sources are wanted only while parts are fetched from peers.
    virtual bool downloading() const = 0;
    // Offered to servers and Kad once it holds a verified part.
    virtual bool hasVerifiedPart() const = 0;
    // Some source answered us: the download is not only waiting on dead ones.
    virtual bool hasReachableSource() const = 0;
    // A source found through `via`; true when it is new to the download
    // (tried now or queued for later).
    virtual bool offerSource(const Endpoint& source, uint32_t clientId, const Endpoint& server, SourceOrigin origin,
                             SourceVia via) = 0;

protected:
    ~WantedFile() = default;
};

}  // namespace tulvo::ed2k
