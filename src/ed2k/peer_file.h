// What a peer client needs of a file it fetches or shares: its hash, size
// and name, which parts we hold and want, the blocks it may ask the peer
// for and the bytes it got of them, the hash set, the sources it exchanges,
// and block reads and credit for what it uploads. The download owns its
// clients; they reach it through this alone.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ed2k/block_bytes.h"
#include "ed2k/wire.h"

namespace tulvo::ed2k {

class PeerClient;

// How a source was found; handed on to its client.
using SourceOrigin = uint32_t;
inline constexpr SourceOrigin originLink = 0;
inline constexpr SourceOrigin originServer = 1;
inline constexpr SourceOrigin originKad = 2;
inline constexpr SourceOrigin originExchange = 3;

class PeerFile {
public:
    using Range = std::pair<int64_t, int64_t>;  // end exclusive
    // A block read for upload; packed is empty when packing was not tried or
    // did not make it shorter.
    struct Block {
        BlockBytes data;
        std::string packed;
    };
    // A range's index among those read and its block, none when it could not be read.
    using BlockDone = std::function<void(size_t index, std::optional<Block>)>;

    virtual const std::string& fileHash() const = 0;
    virtual uint64_t fileLength() const = 0;
    virtual const std::string& fileName() const = 0;
    // Fetching parts from peers now (not preparing, checking or sharing).
    virtual bool downloading() const = 0;
    // The clients that fetch it, as source exchange hands them on.
    virtual const std::vector<std::shared_ptr<PeerClient>>& sources() const = 0;
    virtual void addSource(const Endpoint& source, uint32_t clientId, const Endpoint& server,
                           SourceOrigin origin) = 0;

    // --- fetching
    virtual uint64_t partCount() const = 0;
    // Empty when every part is verified (a complete source), else the bits.
    virtual std::vector<bool> partBitmap() const = 0;
    virtual bool wantsFrom(const std::vector<bool>& peerParts) const = 0;
    virtual bool needsHashSet() const = 0;
    // True when accepted or not needed.
    virtual bool acceptHashSet(std::vector<std::string> hashes) = 0;
    // A client's next attempt changed: the download looks at its sources again.
    virtual void scheduleConnect() = 0;
    // True while the received bytes waiting for their write reach the output's bound.
    virtual bool writesBehind() const = 0;
    virtual std::vector<Range> pickBlocks(const PeerClient* client, const std::vector<bool>& peerParts,
                                          size_t maxBlocks) = 0;
    // Nothing is left for the client but blocks another source was asked
    // for: they come its way once that request is old.
    virtual bool othersHold(const PeerClient* client, const std::vector<bool>& peerParts) const = 0;
    virtual void releaseRequest(const PeerClient* client, Range range) = 0;
    virtual void releaseOwner(const PeerClient* client) = 0;
    virtual bool hasRequest(const PeerClient* client, int64_t begin, int64_t end) const = 0;
    // Bytes of a range the client requested, from it.
    virtual void receiveData(int64_t offset, std::string_view bytes, const PeerClient* from) = 0;
    // The client's source sent data no honest peer sends (why says what):
    // it is not asked again.
    virtual void refuseSender(const PeerClient& client, std::string_view why) = 0;

    // --- sharing
    // Offered to servers, Kad and peers only once it holds a verified part.
    virtual bool hasVerifiedPart() const = 0;
    // Empty while unknown, and for a file of one part.
    virtual const std::vector<std::string>& partHashes() const = 0;
    // The ranges are read together; the callback runs exactly once for each,
    // not necessarily in their order.
    virtual void readBlocks(std::vector<Range> ranges, bool packable, BlockDone done) = 0;
    virtual void addUploaded(uint64_t bytes) = 0;

protected:
    ~PeerFile() = default;
};

}  // namespace tulvo::ed2k
