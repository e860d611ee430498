/*
 * Drives one run of a media task, on the client's steps and callbacks. The constructor checks the
 * stored identity, rebuilds the journal and creates the client, whose callbacks come back into
 * this object. run() first tries to resume a publication, then hands a collection to its own
 * routine, and otherwise loops in runCycles: the client advances, a scheduling cycle commits
 * segments, and the output is finalised at the end. A committed segment goes to the journal first
 * and, if accepted, to the output stream. Failures met in callbacks wait in the pending and fetch
 * error fields until the loop turns them into one Failure.
 */
#include "media/pipeline.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <stdexcept>

#include <fmt/format.h>

#include "core/log.h"
#include "core/options.h"
#include "core/path.h"
#include "core/text.h"
#include "media/control.h"
#include "media/failure.h"
#include "media/input_plan.h"
#include "media/local_range.h"
#include "media/media_cache.h"
#include "media/media_paths.h"
#include "media/segment_time.h"
#include "media/streaming/media_client.h"

namespace tulvo::media {

namespace {

// A change in the value of one of these gives another identity text, so the constructor sees an
// identity change and clears the earlier run's counts. An option that alters what is recorded
// belongs here.
constexpr const char* kIdentityOptions[] = {
    "media-video",  "media-audio",      "media-subtitles", "media-format", "media-request-contexts",
    "media-input",  "media-start-time", "media-end-time",  "header",       "http-user",
};

constexpr std::string_view kGap = "Live media left the server's retention window; the recording has a gap";

bool isHttpLocation(std::string_view location)
{
    // With position 0, rfind can match only at the very start, so a scheme further along in the
    // text does not count and the rest is not searched.
    return location.rfind("http://", 0) == 0 || location.rfind("https://", 0) == 0;
}

}  // namespace

// One value per line in a fixed order: the source, the listed options, then the password. Unset
// options must keep their line, and reordering the list alters the digest of every stored task.
std::string presentationIdentityText(const Options& options, const std::string& source)
{
    std::string text = source;
    for (const char* name : kIdentityOptions)
        text += "\n" + options.get(name);
    return text + "\n" + options.get("http-passwd");
}

// Members are initialised in the order the header declares them, and each step uses earlier ones:
// cacheDir_ needs mediaDir_ and gidText_, the identity check needs store_, and the journal needs
// store_ and control_. The hooks capture this, so the object must stay where it was built; the
// header deletes copying for it.
Pipeline::Pipeline(std::shared_ptr<const Options> options, std::string source, std::string gidText,
                   std::string mediaDir, std::shared_ptr<Control> control)
    : options_(std::move(options)),
      control_(std::move(control)),
      source_(std::move(source)),
      gidText_(std::move(gidText)),
      mediaDir_(std::move(mediaDir)),
      cacheDir_(pathToUtf8(longPath(mediaTaskDir(mediaDir_, gidText_)))),
      store_(mediaDir_, gidText_),
      identityChanged_(store_.checkIdentity(sha256Hex(presentationIdentityText(*options_, source_)))),
      transport_(*options_, source_, cacheDir_, control_),
      journal_(store_, *control_,
               SegmentJournal::Hooks{
                   [this](const std::string& path) { transport_.registerCacheFile(path); },
                   [this](const MediaSegment& segment, std::optional<int64_t> anchor) {
                       return segmentStartTime(segment, anchor);
                   },
                   [this](const std::string& path) { return transport_.knownDigest(path); },
                   [this](const std::string& path, const std::string& digest, std::optional<FileIdentity> identity) {
                       transport_.rememberDigest(path, digest, identity);
                   },
                   {}})
{
    // The table has to be filled before the client below is given its address.
    initDashIo(io_, *this);
    live_ = rowSnapshot().live;

    // The counts belong to another presentation now. They are cleared before the rebuild, under
    // the mutex that guards the shared snapshot.
    if (identityChanged_) {
        std::lock_guard lock(control_->mutex);
        control_->snapshot.completedDuration = 0;
        control_->snapshot.downloadedLength = 0;
    }
    // The counts of what earlier runs recorded; their files are found through
    // the store when a fetch asks for them, and offered again only when they
    // still hold what was recorded.
    journal_.rebuild();
    transport_.setRecordedFiles([this](const std::string& prefix) { return store_.findRecordedFile(prefix); });
    // The working folder holds URLs and keys: the owner's alone. (Read
    // access stays, or removing the task could not list it.)
    std::filesystem::permissions(longPath(cacheDir_), std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::replace);

    // The time shift depends on live_ and on whether the journal is empty, so this must stay after
    // journal_.rebuild().
    streaming::ClientOptions clientOptions;
    clientOptions.initialSelection = streaming::InitialSelection::HighestBandwidth;
    // A resumed live HLS recording continues from the oldest segment offered;
    // selection then moves each group to the segment after its last one.
    clientOptions.initialTimeShiftPercent =
        live_ && rowSnapshot().protocol == "hls" && !journal_.empty() ? 100 : 0;
    try {
        dash_ = std::make_unique<streaming::MediaClient>(&io_, clientOptions);
    } catch (const std::bad_alloc&) {
        throw std::runtime_error("Cannot create native HLS/DASH client");
    }
}

// Members die in reverse order of declaration, so groups_, layouts_ and the error texts, declared
// after dash_, would already be gone if the client were left to its implicit destruction. The
// explicit reset ends it while all of them still exist.
Pipeline::~Pipeline()
{
    // The client calls back into members declared before it while it winds down.
    dash_.reset();
    stream_.reset();
}

// The media:: qualifier is needed: inside the class the plain name finds this member, not the free
// function. saveRow has the same need.
MediaRow Pipeline::rowSnapshot() { return media::rowSnapshot(*control_); }

void Pipeline::saveRow(const MediaRow& row) { media::saveRow(*control_, store_, row); }

void Pipeline::run()
{
    if (resumePublication())
        return;
    if (options_->get("media") == "collection") {
        runCollection();
        return;
    }

    // While the run waits for a body, rows come due and prefetches end:
    // both are kept within about a second, not when the body is in.
    transport_.setBetweenPasses([this] {
        try {
            keepWhatArrived(false);
        } catch (const std::exception& error) {
            // Not inside a transfer's loop: the next cycle writes again and fails there.
            log::debug("media: {} could not keep what arrived: {}", gidText_, describeError(error));
        }
    });
    try {
        runCycles();
    } catch (...) {
        transport_.setBetweenPasses({});
        // Whatever ends the run, what arrived whole and checked stays: the
        // next run fetches none of it again.
        try {
            keepWhatArrived(true);
        } catch (const std::exception& error) {
            log::debug("media: {} could not keep what arrived: {}", gidText_, describeError(error));
        }
        // The inner catch is finished here, so this rethrows what ended runCycles; a failure to
        // keep files is only logged and cannot replace it.
        throw;
    }
    transport_.setBetweenPasses({});
}

// `now` skips the wait but not the keeping_ guard, so a nested call returns at once either way.
// With the interval of 500 ms, a call 300 ms after the last accepted one does nothing and one at
// 500 ms runs.
void Pipeline::keepWhatArrived(bool now)
{
    const auto at = std::chrono::steady_clock::now();
    if (keeping_ || (!now && at < nextKeep_))
        return;
    keeping_ = true;
    // Set before the work, so an attempt that throws also waits out the interval before the next
    // timed one.
    nextKeep_ = at + kKeepInterval;
    try {
        for (const std::string& path : transport_.keepFinishedPrefetches())
            journal_.keepFile(path);
        journal_.flush(now);
    } catch (...) {
        // Left set, the flag would turn each later call into a no-op, including the final one that
        // keeps everything.
        keeping_ = false;
        throw;
    }
    keeping_ = false;
}

// Zero stands for no known start. The log speaks only when the value changes to a positive one; a
// change back to zero just updates the snapshot.
void Pipeline::noteLiveStart()
{
    const int64_t starts = dash_->liveStartUtcUs().value_or(0);
    if (starts == announcedLiveStart_)
        return;
    announcedLiveStart_ = starts;
    if (starts > 0) {
        // Both times are microseconds since 1970. A start 90,500,000 ahead is shown as 90 seconds,
        // and one already past as 0 instead of a negative wait.
        const int64_t now = std::chrono::duration_cast<std::chrono::microseconds>(
                                std::chrono::system_clock::now().time_since_epoch())
                                .count();
        log::notice("{}: media: the live presentation starts at {} (in {}); waiting for it", gidText_,
                    utcTimeText(starts), formatDuration(std::max<int64_t>(0, (starts - now) / 1'000'000)));
    }
    std::lock_guard lock(control_->mutex);
    control_->snapshot.liveStartUs = starts;
}

// If a finish was asked for before the start, the client is never opened and the loop breaks at
// once, which leads straight to finalize().
void Pipeline::runCycles()
{
    if (!control_->finish.load()) {
        // Cleared before each client call, so that raiseClientFailure cannot blame this call for a
        // fetch that failed during an earlier one.
        fetchFailure_.clear();
        if (const streaming::Status opened = dash_->open(source_); opened.failed())
            raiseClientFailure(opened, pendingErrorKind_);
    }
    restoreLivePosition();

    while (!control_->stop.load()) {
        if (control_->finish.load() || ended_ || awaitingSelection_)
            break;
        journal_.flush(false);
        fetchFailure_.clear();
        const streaming::Status result = dash_->process();
        if (awaitingSelection_)
            return;  // paused for track selection: nothing to finalise
        noteLiveStart();
        // Tested before the result code, because a callback's own reason says more than the code
        // the client returns, and must end the run even if the client reports success.
        if (!pendingError_.empty())
            throw Failure(pendingErrorKind_, pendingError_, pendingErrorCode_);
        if (result.code() == streaming::ClientCode::EndOfStream) {
            ended_ = true;
            break;
        }
        // These two codes mean that nothing could be done yet. They fall through to scheduling or
        // the wait.
        if (result.failed() && result.code() != streaming::ClientCode::NotReady &&
            result.code() != streaming::ClientCode::NetworkEmpty)
            raiseClientFailure(result, FailureKind::Other);
        if (!dash_->inPeriodSetup()) {
            // After a commit or an end the loop goes round without waiting, so segments at hand
            // are taken back to back; the wait is for cycles that achieved nothing.
            const auto [committed, ended] = schedulingCycle();
            if (committed || ended)
                continue;
        }
        waitForNextCycle();
    }
    // What was committed is kept, whatever ends the run here; durable at
    // once unless the publication that follows makes it so.
    if (control_->stop.load() || awaitingSelection_) {
        // A stop wins over a finish when both are set: the rows are written at once and nothing is
        // published.
        keepWhatArrived(true);
        return;
    }
    // Removed first, so the periodic keeping does not run from a transfer while the output is
    // being finalised.
    transport_.setBetweenPasses({});
    finalize();
}

// `kind` labels only the client's own reason or code text. A callback's or a fetch's failure keeps
// the kind and error code recorded with it.
void Pipeline::raiseClientFailure(const streaming::Status& status, FailureKind kind)
{
    if (!pendingError_.empty())
        throw Failure(pendingErrorKind_, pendingError_, pendingErrorCode_);
    if (!status.reason().empty())
        throw Failure(kind, status.reason());
    if (!fetchFailure_.empty())
        throw Failure(fetchFailureKind_, fetchFailure_, fetchFailureCode_);
    throw Failure(kind, std::string(streaming::errorToString(status.code())));
}

int32_t Pipeline::onDashEvent(int32_t event, int32_t group)
{
    switch (static_cast<streaming::ClientEvent>(event)) {
    case streaming::ClientEvent::CreatePlayback:
        onCreatePlayback();
        return 0;
    case streaming::ClientEvent::SelectGroups:
        return onSelectGroups();
    case streaming::ClientEvent::TimeshiftOverflow:
        // Segments lost before anything was recorded leave no gap.
        if (group > 0 && rowSnapshot().completedDuration > 0)
            throw std::runtime_error(std::string(kGap));
        return 0;
    default:
        return 0;
    }
}

// Prepares each chosen group in one of two ways. A separate initialisation segment is stored and
// its path put in the group, from where makeSegment copies it into later segments. When the
// initialisation is itself media, it is checked and committed here as the group's first segment.
void Pipeline::onCreatePlayback()
{
    // Loops over a copy, so a change to selectedGroups_ during the client calls cannot invalidate
    // the iteration.
    for (const int32_t g : std::vector<int32_t>(selectedGroups_)) {
        const streaming::Result<streaming::InitSegment> placed = dash_->groupGetSegmentInit(g);
        const streaming::InitSegment init = placed ? *placed : streaming::InitSegment{};
        // This relies on the order of the enumerators: whatever is declared after Aes128 is
        // refused.
        if (init.crypto > streaming::CryptoType::Aes128)
            throw Failure(FailureKind::ProtectedMedia, "Encrypted sample media is not supported");

        auto fetch = [&] {
            FetchedSegment fetched;
            // A last byte of 0 means no range end was given and becomes -1, to the end; 0 to 719
            // is passed on as it is. The body is asked for only when it is media that the output
            // may take.
            fetched.path = materializeRange(init.url.c_str(), init.first, init.last == 0 ? -1 : init.last,
                                            &fetched.contentType, init.isMedia ? &fetched.body : nullptr);
            if (!fetched.path.empty() && ((init.crypto == streaming::CryptoType::Aes128 && !init.keyUri.empty()) ||
                                          !transport_.inputPlan().keys.empty())) {
                fetched.path = decryptSegment(fetched.path, init.keyUri, init.iv, {});
                fetched.body.reset();  // the cipher text
            }
            return fetched;
        };

        if (init.isMedia) {
            const streaming::Result<streaming::NextSegment> first = dash_->groupGetNextSegment(g);
            if (!first)
                throw std::runtime_error("Cannot read initial media segment timing");
            const streaming::SegmentInfo& info = first->info;
            const GroupInfo& group = groups_.at(g);
            const SegmentPlace place{group.trackId, group.type, dash_->getPeriodStart(),
                                     first->location.discontinuity};
            // The init path is empty because this segment carries its own initialisation.
            FetchedSegment fetched = fetchMediaSegment(init.url, fetch, {}, place, info.durationMs);
            MediaSegment segment = makeSegment(g, info.number, info.time, info.timescale, info.durationMs,
                                               fetched.path, first->location.discontinuity);
            commitSegment(segment, std::move(fetched.body));
            transport_.registerCacheFile(fetched.path);
        } else {
            groups_.at(g).initPath = fetch().path;
            transport_.registerCacheFile(groups_.at(g).initPath);
        }
        dash_->groupDiscardSegment(g);
    }
    journal_.publishProgress(live_);
}

void Pipeline::onManifestUpdated(const char* name, const char* localFile, int32_t group)
{
    // Live playlists change with every reload; only static ones are compared.
    if (live_ || dash_->isDynamicMpd())
        return;
    // A missing or unreadable file is compared as empty text, so it too counts as a change if real
    // text was recorded before.
    const std::optional<std::string> text = localFile ? readFile(pathToUtf8(longPath(localFile))) : std::nullopt;
    const std::string manifestName = fmt::format("{}:{}", group, name ? name : "");
    if (!store_.checkManifest(manifestName, sha256Hex(text.value_or(std::string()))))
        return;
    log::debug("media: {} manifest {} changed since it was recorded; starting over", gidText_, manifestName);
    transport_.resetIndex();
    journal_.reset();
    stream_.reset();
    // Lets the next selection decide afresh whether to stream, as the old stream held segments of
    // the earlier manifest.
    streamDecided_ = false;
    transport_.keepBodies(nullptr);
    MediaRow row = rowSnapshot();
    row.completedDuration = 0;
    row.downloadedLength = 0;
    saveRow(row);
}

int64_t Pipeline::segmentStartTime(const MediaSegment& segment, std::optional<int64_t> anchor)
{
    const std::optional<SegmentTimestamp> timestamp = readSegmentTimestamp(segment.path, segment.init);
    if (!timestamp)
        throw std::runtime_error("Live media has no presentation timestamp");
    return segmentStartMs(*timestamp, anchor);
}

MediaSegment Pipeline::makeSegment(int32_t group, int64_t number, int64_t time, int64_t timescale,
                                   int64_t duration, const std::string& path, int64_t discontinuity)
{
    const GroupInfo& info = groups_.at(group);
    MediaSegment segment;
    segment.period = dash_->getPeriodStart();
    segment.track = info.trackId;
    segment.init = info.initPath;
    segment.type = info.type;
    segment.timeOffset = info.timeOffset;
    segment.number = number;
    segment.duration = duration;
    segment.discontinuity = discontinuity;
    // A time of 900,000 at timescale 90,000 gives 10,000 ms. The product is taken in 128 bits
    // because large times overflow 64: 17,000,000,000,000,000 times 1000 is already past the limit
    // of about 9.2e18. A timescale of 0 gives 0 instead of a division by zero.
    segment.start = timescale == 0 ? 0 : static_cast<int64_t>(static_cast<__int128>(time) * 1000 / timescale);
    segment.path = path;
    segment.hls = dash_->isM3u8();
    // Must follow the computation of start. In the example above, a DASH segment numbered 7 is
    // recorded as 10,000.
    if (!segment.hls)
        segment.number = segment.start;  // DASH segments are keyed by time
    return segment;
}

void Pipeline::commitSegment(MediaSegment& segment, SharedBody body)
{
    // The journal decides: a segment it turns down never reaches the output. It takes the segment
    // by reference, so the output sees it as the journal left it.
    if (journal_.commitSegment(segment, live_))
        feedOutput(segment, std::move(body));
}

std::string Pipeline::decryptSegment(const std::string& path, const std::string& keyUri,
                                     const std::array<uint8_t, 16>& iv, const std::string& initPath)
{
    // Live keys rotate and are not kept: only on-demand ones go to the cache.
    return transport_.decrypt(path, keyUri, iv, !live_, initPath);
}

std::string Pipeline::materializeRange(const char* location, int64_t first, int64_t last, std::string* contentType,
                                       SharedBody* body)
{
    // An empty path is the answer for no location, as for a group without an initialisation
    // segment; it is not an error here.
    if (!location || !*location)
        return {};
    if (isHttpLocation(location)) {
        // Cached bytes are allowed only for on-demand media, and not while a segment is being
        // fetched again, which would return the same rejected body. `contentType` and `body` are
        // set only on this branch; a local file leaves them untouched.
        Resource resource = transport_.fetch(location, first, last, !live_ && !refetching_);
        if (contentType)
            *contentType = std::move(resource.contentType);
        if (body)
            *body = std::move(resource.body);
        return resource.path;
    }
    return materializeLocalRange(cacheDir_, location, first, last);
}

}  // namespace tulvo::media
