// An eDonkey download: one file named by an ED2K file link, fetched from
// peers in 9,728,000-byte parts, each verified by its MD4 hash, written in
// place under its final name, then shared until a seed limit is reached.
// Everything here runs on the engine's loop; the file is touched only by jobs
// on the work pool through the task's own queue (ed2k_task_jobs.cpp). It owns
// the peer clients it fetches from and drives them; they and the clients it
// shares to see it only as a PeerFile, the server session and Kad that find
// its sources only as a WantedFile. The network reads link, state and
// clients directly.
#pragma once

#include <compare>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "ed2k/ed2k_link.h"
#include "ed2k/part_map.h"
#include "ed2k/peer_file.h"
#include "ed2k/source_blame.h"
#include "ed2k/source_queue.h"
#include "ed2k/wanted_file.h"
#include "engine/download_file.h"
#include "engine/speed_meter.h"
#include "engine/task.h"

namespace tulvo {
class DownloadClaim;
class Output;
}

namespace tulvo::ed2k {

class PeerClient;
class PartSink;
struct Ed2kProgress;

SourceKey sourceKeyOf(const PeerClient& client);

// The output's last-write time in whole seconds; 0 when it cannot be read.
// Only equality with a value it returned before matters.
int64_t fileModifiedTime(const std::string& path);

class Ed2kTask : public Task, public PeerFile, public WantedFile {
public:
    enum class State : int32_t { Idle = 0, Preparing = 1, Checking = 2, Downloading = 3, Sharing = 4, Stopping = 5 };
    enum class EndKind : int32_t { Stopped = 0, Completed = 1, Failed = 2 };

    static constexpr size_t clientLimit = 1000;
    static constexpr int connectWindow = 12;
    static constexpr int32_t failureLimit = 6;
    // Clients one Kad node's sources may hold at a time.
    static constexpr size_t viaShare = clientLimit / 4;
    // Blocks in a row that did not shrink when packed: packing is not tried
    // again for the file in this run.
    static constexpr int32_t packingGivenUp = 4;

    Ed2kTask(Engine& engine, Gid gid, std::shared_ptr<Options> options, Ed2kLink&& link);
    ~Ed2kTask() override;

    // --- the engine's operations
    void start() override;
    void stop(bool force, std::function<void()> done) override;
    int64_t totalLength() const override;
    int64_t completedLength() const override;
    int64_t downloadSpeed() const override;
    // Bytes from peers: parts found on disk by a check were not received.
    int64_t receivedLength() const override;
    int64_t uploadSpeed() const override;
    int64_t uploadLength() const override;
    int32_t connections() const override;
    std::vector<FileEntry> files() const override;
    void writeStatus(Json& out, const std::vector<std::string>& keys) const override;
    std::vector<std::string> uris() const override;
    void saveResume() override;
    void loadResume() override;
    void dropResume() override;
    void optionChanged(std::string_view name) override;
    bool countsAsActive() const override;
    // Every part is verified: it shares from here on.
    bool dataComplete() const override;

    // --- the file as its peer clients and the finders of its sources see it
    const std::string& fileHash() const override { return link.fileHash; }
    uint64_t fileLength() const override { return link.size; }
    const std::string& fileName() const override { return link.name; }
    bool downloading() const override { return state == State::Downloading; }
    const std::vector<std::shared_ptr<PeerClient>>& sources() const override { return clients; }
    void addSource(const Endpoint& source, uint32_t clientId, const Endpoint& server, SourceOrigin origin) override;
    bool offerSource(const Endpoint& source, uint32_t clientId, const Endpoint& server, SourceOrigin origin,
                     SourceVia via) override;
    bool hasReachableSource() const override;
    uint64_t partCount() const override { return parts.partCount(); }
    std::vector<bool> partBitmap() const override;
    bool wantsFrom(const std::vector<bool>& peerParts) const override;
    bool needsHashSet() const override;
    bool acceptHashSet(std::vector<std::string> hashes) override;
    void scheduleConnect() override;
    bool writesBehind() const override;
    std::vector<PartMap::Range> pickBlocks(const PeerClient* client, const std::vector<bool>& peerParts,
                                           size_t maxBlocks) override;
    bool othersHold(const PeerClient* client, const std::vector<bool>& peerParts) const override;
    void releaseRequest(const PeerClient* client, PartMap::Range range) override;
    void releaseOwner(const PeerClient* client) override;
    bool hasRequest(const PeerClient* client, int64_t begin, int64_t end) const override;
    // from: the client the bytes came from; none for bytes of unknown origin.
    void receiveData(int64_t offset, std::string_view bytes, const PeerClient* from = nullptr) override;
    void refuseSender(const PeerClient& client, std::string_view why) override;
    bool hasVerifiedPart() const override;
    const std::vector<std::string>& partHashes() const override { return hashSet; }
    void readBlocks(std::vector<Range> ranges, bool packable, BlockDone done) override;
    void addUploaded(uint64_t bytes) override;

    // A source that lied or flooded us: its clients leave the task and it is
    // not taken again while the task lives.
    void refuseSource(const SourceKey& key);

    // The output path chosen when the task starts: out, else the link's
    // sanitised name, else the hex file hash, under dir.
    std::string defaultPath() const;

    // --- read directly by the network
    Ed2kLink link;
    std::string path;  // empty until chosen
    PartMap parts;
    std::vector<std::string> hashSet;
    std::vector<std::shared_ptr<PeerClient>> clients;
    State state = State::Idle;

private:
    struct Timer;
    // The part's MD4, and whether every byte of it was zero (a part never
    // written to reads as zeros).
    using Digest = std::function<void(std::string digest, bool blank)>;

    // Output and checking.
    void prepare();
    void onOpened(std::error_code error, bool check);
    void checkAll();
    void readAndHash(uint64_t part, Digest done) { hashJob(part, std::move(done)); }
    void hashPart(uint64_t part, std::function<void(bool)> done);
    void verifyFilled(uint64_t part);
    void onPartVerified(uint64_t part, bool matched);
    // kept: parts holding data whose digests wait for a hash set.
    void finishCheck(uint64_t kept);
    bool takeStoredHashSet(const std::string& storedLink);
    // Stored progress tells what the file holds only while the file is the
    // one it was saved for: this download's, at its full size, unchanged since.
    bool progressHolds(const Ed2kProgress& progress, const std::string& at) const;
    // The bytes a stored record counts as present: verified parts and ranges.
    int64_t storedBytes(const Ed2kProgress& progress) const;
    // While a run lasts, this process alone writes the file hash's download
    // and the output path; another process sharing the state directory is
    // refused them.
    void claimFile();
    void claimPath();
    void releaseClaims();
    void applyProgress(const Ed2kProgress& progress, bool queueFilled);

    // Transfer and sharing.
    void beginTransfer();
    void startSharing();
    void tick();
    void connectMore();
    void releaseClients();
    std::vector<int32_t> availability() const;
    // Takes the source as a client of this download.
    bool attachSource(const SourceQueue::Entry& entry, SourceVia via);
    // The origin may have one more client now.
    bool underShare(SourceVia via);
    // Clients that left the download leave the list.
    void dropDetached();
    // Clients never reached that failed give way to queued sources.
    void giveWayToUntried();
    void admitUntried();
    // The parts the client offers that it may be asked for.
    std::vector<bool> offeredBy(const PeerClient* client, const std::vector<bool>& peerParts) const;
    void checkSharingEnd();
    int64_t sharedSeconds() const;
    void finish(EndKind kind, ErrorCode code, std::string message);
    // The writes caught up: transferring clients ask for blocks again.
    void resumeRequests();
    // Received bytes go to the sink part by part; runs it gathers go to the
    // file once long, before any digest, at each tick and at the end.
    void flushWrites();
    // Notes who sent bytes of the parts from begin to end.
    void noteSender(int64_t begin, int64_t end, const SourceKey& sender);
    // A part failed its hash: its senders are suspects, judged once the
    // digests of what each sent are read from the failed copy.
    void blameSenders(uint64_t part);
    // A part failed its hash: sources that had nothing we needed are asked at once.
    void askAgainFor(uint64_t part);
    // A part verified: its senders are cleared, and the failed copies of it
    // are compared with it.
    void clearSenders(uint64_t part);
    void refuseLiars(const std::vector<SourceBlame::Liar>& liars, bool proven);
    void tryClose();

    // The file jobs (ed2k_task_jobs.cpp).
    std::shared_ptr<Ed2kTask> self();
    void openJob(bool truncate, bool full, bool check);
    void hashJob(uint64_t part, Digest done);
    // The MD4 of each range, as the file holds it when the job runs; empty
    // when a range cannot be read.
    using RangeDigests = std::function<void(std::vector<std::string>)>;
    void digestJob(std::vector<PartMap::Range> ranges, RangeDigests done);
    // Parts verified from received bytes are recorded as verified only once
    // those bytes are durable: until then a saved record counts them as
    // bytes to hash again.
    void settleVerified();
    void onSettled(uint64_t run, const std::vector<bool>& vouched, std::error_code error);
    void closeJob();
    void blockJob(std::vector<Range> ranges, bool pack, BlockDone done);
    void packJob(size_t index, BlockBytes data, BlockDone done);
    void onHashDone(std::error_code error, std::string digest, bool blank, const Digest& done);
    void onWriteDone(std::error_code error);
    void onCloseDone();
    void onPacked(size_t index, Block block, const BlockDone& done);

    EndKind endKind = EndKind::Stopped;
    ErrorCode endCode = ErrorCode::None;
    std::string endMessage;
    // The file of this run: the engine's writer, and the sink that feeds it.
    std::shared_ptr<Output> output;
    std::shared_ptr<PartSink> sink;
    int32_t pendingIo = 0;  // open and close
    bool closing = false;
    uint64_t runNumber = 0;
    // Parts verified in this run whose bytes are not known durable yet.
    std::vector<bool> unsettled;
    bool settling = false;
    bool settleAgain = false;
    int32_t pendingHashes = 0;
    std::vector<uint64_t> pendingVerify;
    bool checkHashesPending = false;
    std::vector<std::string> checkHashes;
    std::function<void()> stopDone;
    std::unique_ptr<Timer> timer;
    bool connectPosted = false;
    SourceQueue untried;
    UnreachableSources unreachable;
    std::map<const PeerClient*, SourceVia> viaOf;  // where each client of `clients` came from
    std::map<SourceVia, size_t> viaCount;
    mutable SpeedMeter downloadMeter;
    mutable SpeedMeter uploadMeter;
    uint64_t uploaded = 0;
    int32_t compressFailures = 0;
    int64_t sharingTime = 0;
    int64_t sharingSince = 0;
    bool registered = false;
    bool fileOpened = false;
    bool completionAnnounced = false;
    uint32_t corruptParts = 0;
    std::unique_ptr<DownloadClaim> fileClaim;
    std::unique_ptr<DownloadClaim> pathClaim;
    // The door to the file and its hold against other processes, and who
    // named the file.
    DownloadFile fileDoor;
    NameOrigin fileOrigin = NameOrigin::Program;
    // Who sent the bytes of the parts not yet verified, and who lied.
    SourceBlame blame;
    std::set<SourceKey> shutOut;
};

}  // namespace tulvo::ed2k
