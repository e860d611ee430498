// One BitTorrent download through the engine's session: add, the phases of a
// run, resume data written on the work pool, seeding limits and live options.
#include "bt/bt_task.h"

#include <algorithm>
#include <chrono>
#include <filesystem>

#include <libtorrent/alert_types.hpp>
#include <libtorrent/error_code.hpp>
#include <libtorrent/write_resume_data.hpp>
#include <nlohmann/json.hpp>

#include "bt/bt_task_lt.h"
#include "bt/session.h"
#include "bt/session_lt.h"
#include "bt/torrent_options.h"
#include "bt/torrent_params_lt.h"
#include "core/error.h"
#include "core/log.h"
#include "core/options.h"
#include "core/path.h"
#include "core/text.h"
#include "engine/download_claim.h"
#include "engine/engine.h"
#include "engine/file.h"
#include "engine/state_store.h"
#include "engine/work_pool.h"

namespace tulvo::bt {

namespace lt = libtorrent;

namespace {

constexpr std::string_view torrentStore = "bittorrent/torrents";

// A peer takes a moment to notice that a connection closed and to forget it
// (transmission: its next half-second round). A run that connects again
// within that moment is refused as a duplicate of the old connection, and
// libtorrent then tries that peer again only a minute later.
constexpr auto reconnectGrace = std::chrono::seconds(2);

// Files named in a failed hash check's message; the rest are counted.
constexpr size_t namedFilesAtMost = 8;

// Options whose change only a new add applies: a held torrent added with
// other values is added anew.
constexpr std::string_view addOnlyOptions[] = {
    "dir", "bt-tracker", "bt-exclude-tracker", "enable-peer-exchange", "enable-dht", "bt-enable-lpd",
    "bt-seed-unverified", "hash-check-only",
};

// libtorrent takes -1 for no limit.
int limitOf(const Options& options, std::string_view name)
{
    const int64_t value = options.getInt(name);
    return value <= 0 ? -1 : static_cast<int>(std::min<int64_t>(value, 2147483647));
}

ErrorCode fileErrorCode(const lt::error_code& error)
{
    const bool system =
        error.category() == boost::system::system_category() || error.category() == boost::system::generic_category();
    if (system && isDiskFull(std::error_code(error.value(), std::system_category())))
        return ErrorCode::DiskFull;
    if (error == boost::system::errc::permission_denied)
        return ErrorCode::CannotRead;
    return ErrorCode::WriteFailed;
}

// The message of a failed hash check: the count and the files that hold
// the failed pieces.
std::string checkFailure(const BtTask::Torrent::CheckOutcome& check)
{
    const size_t named = std::min(check.files.size(), namedFilesAtMost);
    const auto end = check.files.begin() + static_cast<std::ptrdiff_t>(named);
    std::string files = join(std::vector<std::string>(check.files.begin(), end), ", ");
    if (check.files.size() > named)
        files += fmt::format(" and {} more files", check.files.size() - named);
    return fmt::format("{} of {} pieces failed the hash check, in {}", check.failed, check.wanted, files);
}

// The message of a hash check that found none of the files.
std::string noDataFound(const BtTask::Torrent::CheckOutcome& check)
{
    const std::string first = check.files.empty() ? std::string() : check.files.front();
    if (check.files.size() == 1)
        return fmt::format("No data to check: {} was not found", first);
    return fmt::format("No data to check: none of the {} files was found ({}, ...)", check.files.size(), first);
}

}  // namespace

int64_t steadyNanos()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

bool checking(const lt::torrent_status& status)
{
    return status.state == lt::torrent_status::checking_files ||
           status.state == lt::torrent_status::checking_resume_data;
}

void refuseCheckWithoutMetadata(const TorrentParams& params, const Options& options)
{
    // Fetching the metadata would mean joining the swarm, which a local
    // check must not do; the user has the torrent file, or should get it.
    if (!params.hasMetadata() && options.getBool("hash-check-only"))
        throwError(ErrorCode::BadInput,
                   "hash-check-only needs the torrent's metadata: give the .torrent file, not a magnet link");
}

// --- BtTask

BtTask::BtTask(Engine& engine, Gid gid, std::shared_ptr<Options> options, TorrentParams params, std::string source)
    : Task(engine, gid, std::move(options)),
      params_(std::move(params)),
      source_(std::move(source)),
      torrent_(std::make_unique<Torrent>(*this))
{
}

BtTask::~BtTask() = default;

std::string BtTask::infoHash() const { return infoHashHex(params_); }

void BtTask::start() { torrent_->start(); }

void BtTask::stop(bool, std::function<void()> done) { torrent_->stop(std::move(done)); }

void BtTask::saveResume()
{
    if (torrent_->phase == Phase::Active)
        torrent_->requestResume(lt::torrent_handle::save_info_dict | lt::torrent_handle::only_if_modified);
}

void BtTask::dropResume()
{
    Torrent& t = *torrent_;
    // A removed download keeps nothing: a torrent held for its file
    // selection leaves the session.
    if (t.phase == Phase::Held)
        t.release();
    std::error_code ec;
    std::filesystem::remove(pathFromUtf8(t.resumePath()), ec);
    // The stored torrent and the resume data named by the info hash belong
    // to every download of that torrent: another one (added again after this
    // one was removed) reads them at its next start.
    bool torrentShared = false;
    bool hashShared = false;
    for (const auto& [gid, other] : engine().allTasks()) {
        const auto* bt = dynamic_cast<const BtTask*>(other.get());
        if (!bt || bt == this)
            continue;
        torrentShared = torrentShared || (!source_.empty() && bt->source() == source_);
        hashShared = hashShared || bt->infoHash() == infoHash();
    }
    const std::string dir = t.torrentsDir();
    if (!hashShared)
        std::filesystem::remove(pathFromUtf8(dir + "/" + infoHash() + ".fastresume"), ec);
    if (!torrentShared && !source_.empty() && samePath(pathToUtf8(pathFromUtf8(source_).parent_path()), dir))
        std::filesystem::remove(pathFromUtf8(source_), ec);
}

void BtTask::optionChanged(std::string_view name)
{
    Torrent& t = *torrent_;
    if (t.phase != Phase::Active)
        return;
    try {
        if (name == "seed-time" || name == "seed-ratio") {
            t.checkSeedLimits();
        } else if (name == "select-file" || name == "bt-file-priority" || name == "bt-first-last-piece-first") {
            if (t.params().ti)
                t.applyPriorities();
        } else if (name == "max-upload-limit" || name == "max-download-limit" || name == "bt-max-peers" ||
                   name == "bt-max-uploads-per-torrent") {
            t.applyLimits();
        } else if (name == "bt-super-seeding" || name == "force-sequential") {
            const lt::torrent_flags_t flag =
                name == "bt-super-seeding" ? lt::torrent_flags::super_seeding : lt::torrent_flags::sequential_download;
            t.torrentHandle.set_flags(options()->getBool(name) ? flag : lt::torrent_flags_t{}, flag);
        }
    } catch (const Error& e) {
        log::warn("{}: option {} not applied: {}", formatGid(gid()), name, e.what());
    }
}

std::optional<MovePlan> BtTask::planMove(const std::string& dir) const
{
    const Torrent& t = *torrent_;
    MovePlan plan;
    const auto& p = t.params();
    if (!p.ti)
        return plan;
    const std::string from = t.savePath();
    const std::string to = pathToUtf8(std::filesystem::absolute(pathFromUtf8(dir)).lexically_normal());
    const auto add = [&](const std::string& relative) {
        std::error_code ec;
        if (std::filesystem::exists(pathFromUtf8(from + "/" + relative), ec))
            plan.emplace_back(from + "/" + relative, to + "/" + relative);
    };
    const lt::file_storage& storage = p.ti->files();
    for (const lt::file_index_t index : storage.file_range())
        if (!storage.pad_file_at(index))
            add(pathToUtf8(pathFromUtf8(t.relativePath(index))));
    const lt::sha1_hash best = p.info_hashes.get_best();
    add("." + toHex(reinterpret_cast<const unsigned char*>(best.data()), best.size()) + ".parts");
    return plan;
}

bool BtTask::countsAsActive() const { return !(torrent_->dataComplete && options()->getBool("detach-share-only")); }

bool BtTask::dataComplete() const { return torrent_->dataComplete; }

// --- Torrent

BtTask::Torrent::Torrent(BtTask& owner) : task(owner), torrentInfo(owner.params_.impl().params.ti) {}

BtTask::Torrent::~Torrent() = default;

std::string BtTask::Torrent::savePath() const
{
    return pathToUtf8(std::filesystem::absolute(pathFromUtf8(task.options()->get("dir"))).lexically_normal());
}

std::string BtTask::Torrent::torrentsDir() const { return task.engine().stateStore().directory(torrentStore); }

std::string BtTask::Torrent::resumePath() const { return torrentsDir() + "/" + formatGid(task.gid()) + ".fastresume"; }

std::string BtTask::Torrent::relativePath(lt::file_index_t index) const
{
    const auto& p = params();
    if (const auto it = p.renamed_files.find(index); it != p.renamed_files.end())
        return it->second;
    return p.ti->files().file_path(index);
}

std::string BtTask::Torrent::filePath(lt::file_index_t index) const
{
    return resolvePath(task.options()->get("dir"), pathToUtf8(pathFromUtf8(relativePath(index))));
}

std::string BtTask::Torrent::contentPath() const
{
    // Where the data is, as other downloads name their file: the one file,
    // or the folder that holds the files.
    const auto& ti = *params().ti;
    if (ti.num_files() == 1)
        return filePath(lt::file_index_t{0});
    return resolvePath(task.options()->get("dir"), pathToUtf8(pathFromUtf8(ti.name())));
}

std::vector<uint8_t> BtTask::Torrent::selection(int fileCount) const
{
    try {
        std::vector<uint8_t> priorities = filePriorities(*task.options(), fileCount);
        if (!priorities.empty())
            return priorities;
    } catch (const Error&) {
    }
    return std::vector<uint8_t>(static_cast<size_t>(fileCount), priorityNormal);
}

int64_t BtTask::Torrent::wantedLength() const
{
    const auto& p = params();
    if (!p.ti)
        return 0;
    const lt::file_storage& storage = p.ti->files();
    const std::vector<uint8_t> selected = selection(storage.num_files());
    int64_t total = 0;
    for (const lt::file_index_t index : storage.file_range())
        if (!storage.pad_file_at(index) && selected[static_cast<size_t>(index)] > 0)
            total += storage.file_size(index);
    return total;
}

bool BtTask::Torrent::pausesForSelection() const
{
    const Options& options = *task.options();
    return task.source_.empty() && options.getBool("pause-metadata") && options.get("select-file").empty() &&
           task.engine().options()->getBool("enable-rpc");
}

lt::add_torrent_params BtTask::Torrent::makeAddParams() const
{
    const Options& options = *task.options();
    TorrentParams add = task.params_;
    lt::add_torrent_params& p = add.impl().params;
    p.save_path = savePath();
    p.flags &= ~(lt::torrent_flags::seed_mode | lt::torrent_flags::upload_mode | lt::torrent_flags::paused |
                 lt::torrent_flags::auto_managed | lt::torrent_flags::update_subscribe |
                 lt::torrent_flags::stop_when_ready);
    p.flags |= lt::torrent_flags::update_subscribe;
    const auto setFlag = [&p](lt::torrent_flags_t flag, bool on) {
        if (on)
            p.flags |= flag;
        else
            p.flags &= ~flag;
    };
    setFlag(lt::torrent_flags::sequential_download, options.getBool("force-sequential"));
    setFlag(lt::torrent_flags::super_seeding, options.getBool("bt-super-seeding"));
    setFlag(lt::torrent_flags::disable_pex, !options.getBool("enable-peer-exchange"));
    setFlag(lt::torrent_flags::disable_dht, !options.getBool("enable-dht"));
    setFlag(lt::torrent_flags::disable_lsd, !options.getBool("bt-enable-lpd"));
    // A local check joins no swarm: nothing finds the torrent meanwhile, and
    // libtorrent pauses it the moment the check ends, before it would
    // announce or connect.
    if (hashCheckOnly)
        p.flags |= lt::torrent_flags::stop_when_ready | lt::torrent_flags::disable_dht |
                   lt::torrent_flags::disable_lsd | lt::torrent_flags::disable_pex;
    // A hash check starts from no stored pieces (start drops them), so that
    // libtorrent checks every piece.
    if (!hashCheckOnly && p.ti && p.have_pieces.empty() && options.getBool("bt-seed-unverified")) {
        p.flags |= lt::torrent_flags::seed_mode;
    }
    p.upload_limit = limitOf(options, "max-upload-limit");
    p.download_limit = limitOf(options, "max-download-limit");
    p.max_connections = limitOf(options, "bt-max-peers");
    p.max_uploads = limitOf(options, "bt-max-uploads-per-torrent");
    applyTrackerOptions(add, options);
    applyIndexOut(add, options);
    if (p.ti) {
        const std::vector<uint8_t> priorities = filePriorities(options, p.ti->num_files());
        p.file_priorities.assign(priorities.begin(), priorities.end());
        p.piece_priorities.clear();
    } else if (pausesForSelection()) {
        // Nothing is fetched before the files are chosen.
        p.flags |= lt::torrent_flags::default_dont_download;
    } else {
        // The files the options leave on are wanted from the start: a torrent
        // with every file off counts as finished when its metadata arrives,
        // and libtorrent then drops its seeds and retries them only a minute
        // later. Files beyond the list are off when select-file chose.
        const std::vector<uint8_t> priorities = provisionalPriorities(options);
        p.file_priorities.assign(priorities.begin(), priorities.end());
        if (!options.get("select-file").empty())
            p.flags |= lt::torrent_flags::default_dont_download;
    }
    return std::move(p);
}

void BtTask::Torrent::start()
{
    if (phase == Phase::Held) {
        resumeHeld();
        return;
    }
    // A torrent released while no stop waits leaves the session meanwhile:
    // the run begins once it has.
    if (phase == Phase::Removing && !stopDone)
        restartPending = true;
    if (phase != Phase::Idle)
        return;
    statusSeen = false;
    dataComplete = false;
    endReason = EndReason::Stopped;
    Options& options = *task.options();
    hashCheckOnly = options.getBool("hash-check-only");
    refuseCheckWithoutMetadata(task.params_, options);
    // What the check finds replaces what was known: libtorrent checks every
    // piece, and should the run end without resume data, nothing counts as
    // verified.
    if (hashCheckOnly) {
        params().have_pieces.clear();
        params().verified_pieces.clear();
        params().unfinished_pieces.clear();
    }
    // A download that names its files is never paused to have them chosen.
    if (!options.get("select-file").empty())
        options.set("pause-metadata", "false");
    if (!resumeStrand)
        resumeStrand = task.engine().workPool().makeQueue();
    claim();
    lt::add_torrent_params params = makeAddParams();
    // Made now: a session that cannot start fails this start.
    session(task.engine());
    phase = Phase::Adding;
    addToSession(std::move(params));
}

void BtTask::Torrent::addToSession(lt::add_torrent_params params)
{
    const auto grace = std::chrono::nanoseconds(connectionsClosedAt - steadyNanos()) + reconnectGrace;
    if (connectionsClosedAt == 0 || grace <= std::chrono::nanoseconds(0)) {
        handOver(params);
        return;
    }
    deferredAdd = std::move(params);
    if (!addTimer)
        addTimer = std::make_unique<boost::asio::steady_timer>(task.engine().ioContext());
    addTimer->expires_after(grace);
    addTimer->async_wait([weak = std::weak_ptr<Task>(task.shared_from_this())](const boost::system::error_code& ec) {
        auto self = std::static_pointer_cast<BtTask>(weak.lock());
        if (ec || !self)
            return;
        Torrent& t = self->torrent();
        if (t.phase != Phase::Adding || !t.deferredAdd)
            return;
        lt::add_torrent_params deferred = std::move(*t.deferredAdd);
        t.deferredAdd.reset();
        t.handOver(deferred);
    });
}

void BtTask::Torrent::handOver(lt::add_torrent_params& params)
{
    addedWith = addOnlyValues();
    // Before the add: the setting must hold when the metadata arrives.
    keepSeeds(!params.ti && pausesForSelection());
    session(task.engine()).impl().addTorrent(std::static_pointer_cast<BtTask>(task.shared_from_this()), params);
}

void BtTask::Torrent::keepSeeds(bool keep)
{
    if (keep == keepingSeeds)
        return;
    keepingSeeds = keep;
    session(task.engine()).impl().keepSeeds(keep);
}

std::vector<std::string> BtTask::Torrent::addOnlyValues() const
{
    std::vector<std::string> values;
    for (const std::string_view name : addOnlyOptions)
        values.push_back(task.options()->get(name));
    return values;
}

void BtTask::Torrent::claim()
{
    // Another process sharing the state directory would write the same
    // files and resume data at once.
    const auto& p = params();
    const std::string subject = "The torrent " + (p.ti ? p.ti->name() : !p.name.empty() ? p.name : task.infoHash());
    claims.clear();
    const auto take = [&](const unsigned char* hash, size_t size) {
        if (std::all_of(hash, hash + size, [](unsigned char b) { return b == 0; }))
            return;
        claims.push_back(DownloadClaim::take(task.engine().stateStore(), "bt-torrent:" + toHex(hash, size), subject));
    };
    try {
        take(reinterpret_cast<const unsigned char*>(p.info_hashes.v1.data()), p.info_hashes.v1.size());
        take(reinterpret_cast<const unsigned char*>(p.info_hashes.v2.data()), p.info_hashes.v2.size());
    } catch (...) {
        claims.clear();
        throw;
    }
}

void BtTask::Torrent::stop(std::function<void()> done)
{
    stopDone = std::move(done);
    restartPending = false;
    if (phase == Phase::Adding && deferredAdd) {
        // Not yet handed to the session: nothing to take back.
        deferredAdd.reset();
        addTimer->cancel();
        phase = Phase::Idle;
        claims.clear();
    }
    // Only a torrent that wants no file yet: one that runs with its files
    // chosen really stops.
    if (phase == Phase::Active && params().ti && keepingSeeds) {
        hold();
    } else if (phase == Phase::Active) {
        finish(EndReason::Stopped, ErrorCode::None, "");
    } else if (phase == Phase::Idle) {
        runStopDone();
    } else if (phase == Phase::Held) {
        settle();
    }
}

void BtTask::Torrent::hold()
{
    // Nothing is wanted before the files are chosen, and the peers stay
    // connected: a seeder that saw the connection close would refuse the
    // next run's as a duplicate for a while, or unchoke it only at its next
    // round. The views read the stored state, as after a stop.
    phase = Phase::Held;
    statusSeen = false;
    requestResume(lt::torrent_handle::save_info_dict);
}

void BtTask::Torrent::resumeHeld()
{
    statusSeen = false;
    dataComplete = false;
    endReason = EndReason::Stopped;
    Options& options = *task.options();
    if (!options.get("select-file").empty())
        options.set("pause-metadata", "false");
    const bool inPlace = !pausesForSelection() && addedWith == addOnlyValues() &&
                         torrentHandle.status(lt::status_flags_t{}).num_peers > 0;
    if (!inPlace) {
        restartPending = true;
        release();
        return;
    }
    phase = Phase::Active;
    hashCheckOnly = false;
    for (const lt::tcp::endpoint& peer : pendingPeers)
        torrentHandle.connect_peer(peer);
    pendingPeers.clear();
    applyLimits();
    const lt::torrent_flags_t live = lt::torrent_flags::sequential_download | lt::torrent_flags::super_seeding;
    lt::torrent_flags_t flags{};
    if (options.getBool("force-sequential"))
        flags |= lt::torrent_flags::sequential_download;
    if (options.getBool("bt-super-seeding"))
        flags |= lt::torrent_flags::super_seeding;
    torrentHandle.set_flags(flags, live);
    log::info("{}: BitTorrent {} goes on with its connections", formatGid(task.gid()), task.infoHash());
    takeChosenFiles();
}

void BtTask::Torrent::release()
{
    phase = Phase::Removing;
    connectionsClosedAt = steadyNanos();
    session(task.engine()).impl().removeTorrent(torrentHandle);
}

void BtTask::Torrent::settle()
{
    if (pendingSaves != 0 || pendingWrites != 0)
        return;
    if (phase == Phase::Stopping)
        removeFromSession();
    else if (phase == Phase::Held && stopDone)
        runStopDone();
}

void BtTask::Torrent::runStopDone()
{
    std::function<void()> callback = std::move(stopDone);
    stopDone = nullptr;
    callback();
}

void BtTask::Torrent::onAdded(const lt::torrent_handle& added)
{
    torrentHandle = added;
    phase = Phase::Active;
    if (stopDone) {
        finish(EndReason::Stopped, ErrorCode::None, "");
        return;
    }
    if (params().ti && task.options()->getBool("bt-first-last-piece-first")) {
        try {
            applyPriorities();
        } catch (const Error& e) {
            log::warn("{}: option {} not applied: {}", formatGid(task.gid()), "bt-first-last-piece-first", e.what());
        }
    }
    // A hash check connects to nobody; the peers wait for a run that downloads.
    if (!hashCheckOnly) {
        for (const lt::tcp::endpoint& peer : pendingPeers)
            torrentHandle.connect_peer(peer);
        pendingPeers.clear();
    }
    log::info("{}: BitTorrent {} added", formatGid(task.gid()), task.infoHash());
}

void BtTask::Torrent::onAddFailed(const lt::error_code& error)
{
    phase = Phase::Idle;
    claims.clear();
    keepSeeds(false);
    if (stopDone) {
        runStopDone();
        return;
    }
    const bool duplicate = error == lt::error_code(lt::errors::duplicate_torrent, lt::libtorrent_category());
    task.fail(duplicate ? ErrorCode::DuplicateInfoHash : ErrorCode::Generic,
              "Cannot add the torrent: " + error.message());
}

void BtTask::Torrent::requestResume(lt::resume_data_flags_t flags)
{
    ++pendingSaves;
    torrentHandle.save_resume_data(flags);
}

void BtTask::Torrent::finish(EndReason reason, ErrorCode code, std::string message)
{
    if (phase != Phase::Active)
        return;
    endReason = reason;
    endCode = code;
    endMessage = std::move(message);
    phase = Phase::Stopping;
    torrentHandle.pause();
    connectionsClosedAt = steadyNanos();
    requestResume(lt::torrent_handle::flush_disk_cache | lt::torrent_handle::save_info_dict);
}

void BtTask::Torrent::onResumeData(lt::add_torrent_params snapshot)
{
    if (!snapshot.ti)
        snapshot.ti = params().ti;
    params() = std::move(snapshot);
    const std::vector<char> encoded = lt::write_resume_data_buf(params());
    ++pendingWrites;
    WorkPool& pool = task.engine().workPool();
    pool.jobPosted();
    resumeStrand->post([&pool, path = resumePath(), bytes = std::string(encoded.begin(), encoded.end()),
                        self = std::static_pointer_cast<BtTask>(task.shared_from_this())]() mutable {
        const bool written = writeFileAtomic(path, bytes);
        pool.complete([&pool, self = std::move(self), path = std::move(path), written] {
            pool.jobCompleted();
            Torrent& t = self->torrent();
            --t.pendingWrites;
            if (!written)
                log::warn("{}: cannot write the resume data {}", formatGid(self->gid()), path);
            t.settle();
        });
    });
}

void BtTask::Torrent::removeFromSession()
{
    if (phase != Phase::Stopping || pendingSaves != 0 || pendingWrites != 0)
        return;
    phase = Phase::Removing;
    session(task.engine()).impl().removeTorrent(torrentHandle);
}

void BtTask::Torrent::onRemoved()
{
    torrentHandle = lt::torrent_handle();
    phase = Phase::Idle;
    claims.clear();
    keepSeeds(false);
    if (stopDone) {
        runStopDone();
        return;
    }
    if (restartPending) {
        restartPending = false;
        try {
            start();
        } catch (const Error& e) {
            task.fail(e.code, e.what());
        }
        return;
    }
    if (endReason == EndReason::Completed) {
        // A hash check ends with the pieces it found, in the resume data the
        // end of the run wrote: only a check that found every wanted piece
        // completes the download.
        const CheckOutcome check = hashCheckOnly ? checkOutcome() : CheckOutcome{};
        // Not one file on disk: nothing failed a check, there was nothing to check.
        const bool noData = check.failed > 0 && check.failed == check.wanted &&
                            std::none_of(check.files.begin(), check.files.end(),
                                         [](const std::string& path) { return fileExists(path); });
        if (noData)
            task.fail(ErrorCode::CannotRead, noDataFound(check));
        else if (check.failed > 0)
            task.fail(ErrorCode::ChecksumMismatch, checkFailure(check));
        else
            task.complete();
    } else if (endReason == EndReason::Failed) {
        task.fail(endCode, endMessage);
    }
}

BtTask::Torrent::CheckOutcome BtTask::Torrent::checkOutcome() const
{
    const auto& p = params();
    CheckOutcome outcome;
    if (!p.ti)
        return outcome;
    const lt::file_storage& storage = p.ti->files();
    const std::vector<uint8_t> selected = selection(storage.num_files());
    // Pieces of each selected file, first and last.
    std::vector<std::pair<lt::file_index_t, std::pair<int, int>>> spans;
    std::vector<bool> wanted(static_cast<size_t>(storage.num_pieces()), false);
    for (const lt::file_index_t index : storage.file_range()) {
        const int64_t size = storage.file_size(index);
        if (storage.pad_file_at(index) || size <= 0 || selected[static_cast<size_t>(index)] == 0)
            continue;
        const int first = static_cast<int>(storage.map_file(index, 0, 1).piece);
        const int last = static_cast<int>(storage.map_file(index, size - 1, 1).piece);
        std::fill(wanted.begin() + first, wanted.begin() + last + 1, true);
        spans.push_back({index, {first, last}});
    }
    const auto missing = [&p](int piece) {
        return piece >= p.have_pieces.size() || !p.have_pieces.get_bit(lt::piece_index_t(piece));
    };
    for (size_t piece = 0; piece < wanted.size(); ++piece) {
        if (!wanted[piece])
            continue;
        ++outcome.wanted;
        if (missing(static_cast<int>(piece)))
            ++outcome.failed;
    }
    for (const auto& [index, span] : spans) {
        bool touched = false;
        for (int piece = span.first; piece <= span.second && !touched; ++piece)
            touched = missing(piece);
        if (touched)
            outcome.files.push_back(filePath(index));
    }
    return outcome;
}

void BtTask::Torrent::onSessionEnded()
{
    torrentHandle = lt::torrent_handle();
    phase = Phase::Idle;
    claims.clear();
    // The session that counted it is gone.
    keepingSeeds = false;
    restartPending = false;
    if (stopDone)
        runStopDone();
}

const lt::torrent_handle& BtTask::Torrent::handle() const
{
    if (phase != Phase::Active || !torrentHandle.is_valid())
        throwError(ErrorCode::Generic, "The torrent of GID {} is not running", formatGid(task.gid()));
    return torrentHandle;
}

void BtTask::Torrent::onAlert(const lt::alert& alert)
{
    if (const auto* a = lt::alert_cast<lt::save_resume_data_alert>(&alert)) {
        --pendingSaves;
        onResumeData(a->params);
    } else if (const auto* a = lt::alert_cast<lt::save_resume_data_failed_alert>(&alert)) {
        --pendingSaves;
        if (a->error != lt::error_code(lt::errors::resume_data_not_modified, lt::libtorrent_category()))
            log::warn("{}: resume data not saved: {}", formatGid(task.gid()), a->error.message());
        settle();
    } else if (lt::alert_cast<lt::torrent_checked_alert>(&alert)) {
        if (hashCheckOnly)
            finish(EndReason::Completed, ErrorCode::None, "");
    } else if (const auto* a = lt::alert_cast<lt::file_error_alert>(&alert)) {
        // libtorrent names the file by its absolute path; the results table by the folder option.
        finish(EndReason::Failed, fileErrorCode(a->error),
               fmt::format("{}: {}", pathAsDirSpellsIt(a->filename(), task.options()->get("dir")),
                           a->error.message()));
    } else if (lt::alert_cast<lt::metadata_received_alert>(&alert)) {
        onMetadata();
    } else if (const auto* a = lt::alert_cast<lt::fastresume_rejected_alert>(&alert)) {
        log::info("{}: resume data rejected ({}); checking the files", formatGid(task.gid()), a->error.message());
    } else if (const auto* a = lt::alert_cast<lt::torrent_error_alert>(&alert)) {
        finish(EndReason::Failed, fileErrorCode(a->error), a->error.message());
    }
}

void BtTask::Torrent::onMetadata()
{
    std::shared_ptr<const lt::torrent_info> info = torrentHandle.torrent_file();
    if (!info)
        return;
    torrentInfo = info;
    params().ti = std::make_shared<lt::torrent_info>(*info);
    log::notice("{}: metadata of {} received ({} files)", formatGid(task.gid()), info->name(), info->num_files());
    if (pausesForSelection()) {
        task.engine().pause(task.shared_from_this(), false);
        return;
    }
    takeChosenFiles();
}

void BtTask::Torrent::takeChosenFiles()
{
    try {
        TorrentParams renames;
        renames.impl().params.ti = params().ti;
        applyIndexOut(renames, *task.options());
        for (const auto& [index, path] : renames.impl().params.renamed_files) {
            torrentHandle.rename_file(index, path);
            params().renamed_files[index] = path;
        }
        applyPriorities();
    } catch (const Error& e) {
        finish(EndReason::Failed, e.code, e.what());
        return;
    }
    // Wanted files now: the seeds are no longer redundant.
    keepSeeds(false);
    requestResume(lt::torrent_handle::save_info_dict);
}

void BtTask::Torrent::applyPriorities()
{
    const auto& p = params();
    const Options& options = *task.options();
    const std::vector<uint8_t> priorities = filePriorities(options, p.ti->num_files());
    torrentHandle.prioritize_files(std::vector<lt::download_priority_t>(priorities.begin(), priorities.end()));
    if (!options.getBool("bt-first-last-piece-first"))
        return;
    const lt::file_storage& storage = p.ti->files();
    for (const lt::file_index_t index : storage.file_range()) {
        const int64_t size = storage.file_size(index);
        if (storage.pad_file_at(index) || size <= 0 || priorities[static_cast<size_t>(index)] == 0)
            continue;
        torrentHandle.piece_priority(storage.map_file(index, 0, 1).piece, lt::top_priority);
        torrentHandle.piece_priority(storage.map_file(index, size - 1, 1).piece, lt::top_priority);
    }
}

void BtTask::Torrent::applyLimits()
{
    const Options& options = *task.options();
    torrentHandle.set_upload_limit(limitOf(options, "max-upload-limit"));
    torrentHandle.set_download_limit(limitOf(options, "max-download-limit"));
    torrentHandle.set_max_connections(limitOf(options, "bt-max-peers"));
    torrentHandle.set_max_uploads(limitOf(options, "bt-max-uploads-per-torrent"));
}

void BtTask::Torrent::onStatus(const lt::torrent_status& status)
{
    if (phase == Phase::Stopping || phase == Phase::Removing || phase == Phase::Held)
        return;
    if (statusSeen) {
        const int64_t now = steadyNanos();
        const int64_t received = std::max<int64_t>(0, status.total_payload_download - lastStatus.total_payload_download);
        downloadMeter.add(received, now);
        fetched += received;
        uploadMeter.add(std::max<int64_t>(0, status.total_payload_upload - lastStatus.total_payload_upload), now);
    }
    lastStatus = status;
    statusSeen = true;
    if (phase != Phase::Active || checking(status))
        return;
    const bool complete = status.has_metadata && status.total_wanted > 0 && (status.is_finished || status.is_seeding) &&
                          !pausesForSelection();
    if (!complete) {
        dataComplete = false;
    } else if (!dataComplete) {
        dataComplete = true;
        // Only data this run fetched counts as a download completing.
        if (status.total_payload_download > 0) {
            log::notice("Download complete: {}", params().ti ? contentPath() : task.infoHash());
            task.engine().emit(Event::BtComplete, task);
        }
        requestResume(lt::torrent_handle::save_info_dict);
    }
    checkSeedLimits();
}

void BtTask::Torrent::checkSeedLimits()
{
    if (phase != Phase::Active || !dataComplete || hashCheckOnly)
        return;
    const Options& options = *task.options();
    bool reached = false;
    const std::string seedTime = options.get("seed-time");
    if (!seedTime.empty()) {
        const double minutes = parseDouble(seedTime).value_or(0);
        reached = static_cast<double>(lastStatus.finished_duration.count()) >= minutes * 60;
    }
    const double ratio = options.getDouble("seed-ratio");
    if (ratio > 0 && lastStatus.total_wanted > 0 &&
        static_cast<double>(lastStatus.all_time_upload) >= ratio * static_cast<double>(lastStatus.total_wanted))
        reached = true;
    if (reached)
        finish(EndReason::Completed, ErrorCode::None, "");
}

}  // namespace tulvo::bt
