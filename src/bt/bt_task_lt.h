// The libtorrent side of a BitTorrent download, for code inside src/bt only:
// the session calls the entry points below on the engine's loop.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <libtorrent/add_torrent_params.hpp>
#include <libtorrent/alert.hpp>
#include <libtorrent/announce_entry.hpp>
#include <libtorrent/peer_info.hpp>
#include <libtorrent/socket.hpp>
#include <libtorrent/torrent_handle.hpp>
#include <libtorrent/torrent_info.hpp>
#include <libtorrent/torrent_status.hpp>

#include "bt/bt_task.h"
#include "bt/torrent_params_lt.h"
#include "engine/speed_meter.h"
#include "engine/work_pool.h"

namespace tulvo {
class DownloadClaim;
}

namespace tulvo::bt {

// The steady clock in nanoseconds, as the speed meters count.
int64_t steadyNanos();
// libtorrent is checking pieces: the status's counts are not yet the data's.
bool checking(const libtorrent::torrent_status& status);

// One connected peer as the peer list shows it.
Json peerJson(const libtorrent::peer_info& peer);
// One tracker as the tracker list shows it, its figures gathered over its
// announce endpoints; the user's trackers (bt-tracker) show as "user".
Json trackerJson(const libtorrent::announce_entry& tracker, const std::vector<std::string>& userTrackers,
                 bool fromTorrentFile);

// What a run is doing with the session. Held: paused to have its files
// chosen, the torrent stays in the session with its connections, wanting no
// file, until the next run goes on with it or the task is removed.
enum class Phase : int32_t { Idle = 0, Adding = 1, Active = 2, Stopping = 3, Removing = 4, Held = 5 };
// What to report once the torrent has left the session.
enum class EndReason : int32_t { Stopped = 0, Completed = 1, Failed = 2 };

struct BtTask::Torrent {
    explicit Torrent(BtTask& owner);
    ~Torrent();

    // --- from the session
    void onAdded(const libtorrent::torrent_handle& added);
    void onAddFailed(const libtorrent::error_code& error);
    void onStatus(const libtorrent::torrent_status& status);
    void onRemoved();
    void onAlert(const libtorrent::alert& alert);
    // The session ended with the torrent still in it: nothing of it remains
    // to be called.
    void onSessionEnded();

    // --- steps of a run
    void start();
    // Claims each info hash the task knows (v1, v2) for this process from
    // the start of a run until it leaves the session.
    void claim();
    void stop(std::function<void()> done);
    // Pauses a magnet whose files are to be chosen without leaving the
    // session: its resume data (with the metadata) is written, then the
    // stop's callback runs.
    void hold();
    // A start while held: goes on with the torrent in the session when its
    // peers are still connected and nothing only an add can apply changed,
    // else adds it anew.
    void resumeHeld();
    // Takes a torrent that runs no download out of the session.
    void release();
    // The pending resume requests and writes are done: a stopping run leaves
    // the session, a held one reports its pause.
    void settle();
    // Takes the pending stop's callback out, then calls it.
    void runStopDone();
    libtorrent::add_torrent_params makeAddParams() const;
    void finish(EndReason reason, ErrorCode code, std::string message);
    void removeFromSession();
    void onMetadata();
    // The files as the options choose them (index-out renames, priorities),
    // then the resume data with the metadata, so that a later run needs no
    // exchange. An Error ends the run.
    void takeChosenFiles();
    void onResumeData(libtorrent::add_torrent_params snapshot);
    void requestResume(libtorrent::resume_data_flags_t flags);
    void applyPriorities();
    void applyLimits();
    void checkSeedLimits();
    bool pausesForSelection() const;
    // Hands the parameters to the session, or, when the last run closed its
    // connections only a moment ago, once that moment has passed.
    void addToSession(libtorrent::add_torrent_params params);
    void handOver(libtorrent::add_torrent_params& params);
    // Tells the session whether this torrent wants no file yet and keeps
    // its seeds meanwhile; once each way.
    void keepSeeds(bool keep);
    // The values of the options only an add applies.
    std::vector<std::string> addOnlyValues() const;
    // What a hash check found against the wanted pieces (those of selected
    // files), from the stored pieces: the pieces missing, how many were
    // wanted, and the paths of the selected files the missing pieces touch.
    struct CheckOutcome {
        int64_t failed = 0;
        int64_t wanted = 0;
        std::vector<std::string> files;
    };
    CheckOutcome checkOutcome() const;

    // --- views
    bool live() const { return phase == Phase::Active && statusSeen; }
    // The handle of the running torrent; throws Error 1 "The torrent of GID
    // {} is not running" otherwise.
    const libtorrent::torrent_handle& handle() const;
    // Priorities, or every file selected when select-file cannot be read.
    std::vector<uint8_t> selection(int fileCount) const;
    int64_t wantedLength() const;
    std::string savePath() const;
    std::string resumePath() const;
    std::string torrentsDir() const;
    // The stored renamed path of the file, else the torrent's own.
    std::string relativePath(libtorrent::file_index_t index) const;
    // The file's path in the download directory, as the file list shows it.
    std::string filePath(libtorrent::file_index_t index) const;
    // The one file of the torrent, or the folder of its files, as shown to the user.
    std::string contentPath() const;
    libtorrent::add_torrent_params& params() { return task.params_.impl().params; }
    const libtorrent::add_torrent_params& params() const { return task.params_.impl().params; }

    BtTask& task;
    std::shared_ptr<const libtorrent::torrent_info> torrentInfo;
    libtorrent::torrent_handle torrentHandle;
    libtorrent::torrent_status lastStatus;
    bool statusSeen = false;
    mutable SpeedMeter downloadMeter;
    // Payload bytes peers sent this process, never what a check found on disk.
    int64_t fetched = 0;
    mutable SpeedMeter uploadMeter;
    Phase phase = Phase::Idle;
    EndReason endReason = EndReason::Stopped;
    ErrorCode endCode = ErrorCode::None;
    std::string endMessage;
    std::function<void()> stopDone;
    int32_t pendingSaves = 0;
    int32_t pendingWrites = 0;
    bool dataComplete = false;
    bool hashCheckOnly = false;
    // Peers given while the torrent was not running, connected once it is.
    std::vector<libtorrent::tcp::endpoint> pendingPeers;
    std::optional<WorkPool::Queue> resumeStrand;
    std::vector<std::unique_ptr<DownloadClaim>> claims;
    // When the last run paused its torrent, closing its connections (steady
    // nanoseconds; 0 before any run ended).
    int64_t connectionsClosedAt = 0;
    // An add waiting for the peers to have let go of the last run's
    // connections, and its timer.
    std::optional<libtorrent::add_torrent_params> deferredAdd;
    std::unique_ptr<boost::asio::steady_timer> addTimer;
    // The torrent was added to have its files chosen and wants none yet; it
    // counts among those keeping their seeds (Session::keepSeeds).
    bool keepingSeeds = false;
    // The add-only option values the torrent in the session was added with.
    std::vector<std::string> addedWith;
    // A start came while the torrent left the session: it is added anew
    // once it has.
    bool restartPending = false;
};

}  // namespace tulvo::bt
