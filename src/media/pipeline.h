// The job of one run of a media task's worker thread: check the presentation
// identity, rebuild the journal from the stored rows, open the presentation
// in the HLS/DASH client, choose tracks when it announces its groups, and
// drive it cycle by cycle, each cycle fetching and committing the next
// segment of every chosen track, until the presentation ends, a finish is
// asked for or the task stops. The client reaches the network only through
// the I/O table this object fills (pipeline_io.cpp), so every byte goes
// through the task's transport and cache.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/error.h"
#include "media/media_row.h"
#include "media/media_state_store.h"
#include "media/publication.h"
#include "media/segment_check.h"
#include "media/segment_journal.h"
#include "media/streaming/client_io.h"
#include "media/track_selection.h"
#include "media/transport.h"

namespace tulvo {
class Options;
}

namespace tulvo::media {

namespace streaming {
class MediaClient;
class Status;
}  // namespace streaming

struct Control;

// Per chosen group: what every segment of it is recorded with.
struct GroupInfo {
    std::string type;  // "video", "audio", "muxed" or "subtitle"
    std::string trackId;
    std::string initPath;  // the current initialisation segment's file; empty when none
    int64_t timeOffset = 0;  // microseconds
};

// One fetch session of the client (a manifest, playlist or index range).
struct IoSession {
    class Pipeline* pipeline = nullptr;
    std::string url;
    int32_t group = -1;  // negative: no group (manifests and playlists)
    int64_t first = 0;
    int64_t last = -1;  // -1: to the end
    bool fetched = false;
    std::optional<Resource> resource;
    int32_t status = 0;
    std::string urlText;  // what getUrl last handed out, kept alive for the client
};

class Pipeline {
public:
    Pipeline(std::shared_ptr<const Options> options, std::string source, std::string gidText, std::string mediaDir,
             std::shared_ptr<Control> control);
    ~Pipeline();
    Pipeline(const Pipeline&) = delete;
    Pipeline& operator=(const Pipeline&) = delete;

    // The whole run; returns after a stop, a pause for track selection or
    // the end of the presentation; throws on failure.
    void run();

    // Client callbacks (on the worker thread, inside calls into the client).
    int32_t onDashEvent(int32_t event, int32_t group);
    void onManifestUpdated(const char* name, const char* localFile, int32_t group);

    // Fetches a client session's resource; the client's result code.
    int32_t runSession(IoSession& session);
    // Keeps the text and kind of a failure met inside a callback.
    void recordFailure(const std::exception& error);
    void recordFailure(std::string text);
    // Throws the reason a client call failed with `status`: a callback's
    // failure, else the client's own refusal, else the fetch that failed
    // during the call, else the code's text.
    [[noreturn]] void raiseClientFailure(const streaming::Status& status, FailureKind kind);

    // A local file holding a segment's bytes: http(s) locations are fetched,
    // local names must be cache files. `contentType`, when given, receives
    // the type the server gave the body (empty for a file not fetched now);
    // `body` the bytes in memory, when the transport kept them.
    std::string materializeRange(const char* location, int64_t first, int64_t last,
                                 std::string* contentType = nullptr, SharedBody* body = nullptr);

    MediaRow rowSnapshot();
    void saveRow(const MediaRow& row);

private:
    friend struct PipelineIo;

    // Selection.
    int32_t onSelectGroups();
    Candidates buildCandidates(MediaRow& row);
    void activateTrack(const Track& track);
    // The whole run of a captured collection (collection.cpp).
    void runCollection();
    // Playback set-up and segments.
    void onCreatePlayback();
    MediaSegment makeSegment(int32_t group, int64_t number, int64_t time, int64_t timescale, int64_t duration,
                             const std::string& path, int64_t discontinuity);
    // `body`: the segment's bytes, when still in memory.
    void commitSegment(MediaSegment& segment, SharedBody body = {});
    int64_t segmentStartTime(const MediaSegment& segment, std::optional<int64_t> anchor);
    // Readable media for a fetched segment: itself, or its decrypted copy.
    std::string decryptSegment(const std::string& path, const std::string& keyUri,
                               const std::array<uint8_t, 16>& iv, const std::string& initPath);
    // Scheduling.
    int32_t processGroup(int32_t group);
    // A segment as its fetch delivered it: the readable file (empty: nothing
    // to commit now) and the type the server gave it.
    struct FetchedSegment {
        std::string path;
        std::string contentType;
        SharedBody body;  // the readable bytes in memory, when kept
    };
    // Where a segment stands in its group: a group keeps one layout until
    // its period or discontinuity changes.
    struct SegmentPlace {
        std::string track;
        std::string type;
        int64_t period = 0;
        int64_t discontinuity = 0;
    };
    // The readable file of a media segment, fetched by `fetch` until it
    // yields media of its group (the layout of the group's first segment):
    // one that does not is a failed fetch, tried again like one, and fails
    // the run with its URL once the tries are spent. `fetch` may answer an
    // empty path (nothing to commit now), which is returned.
    FetchedSegment fetchMediaSegment(const std::string& url, const std::function<FetchedSegment()>& fetch,
                                     const std::string& initPath, const SegmentPlace& place, int64_t durationMs);
    // The layout a segment at `place` must have; none for the group's first
    // (a resumed group takes it from its last committed segment).
    const SegmentLayout* expectedLayout(const SegmentPlace& place);
    std::pair<bool, bool> schedulingCycle();
    // The client's steps and the scheduling cycles until the presentation
    // ends, a finish is asked for or the run stops; then the output.
    void runCycles();
    // Publishes the prefetches that ended and writes the journal's due rows
    // (`now`: every queued row, at once); else at most every kKeepInterval.
    void keepWhatArrived(bool now);
    // Tells once, in the log and the task's snapshot, when a live
    // presentation that has not started starts.
    void noteLiveStart();
    // A live source that stopped without an end tag: the recording ends with
    // what it has, or fails when it has nothing.
    void endStoppedSource();
    void waitForNextCycle();
    void restoreLivePosition();
    // Publication (pipeline_publication.cpp).
    AssemblyOptions assemblyOptions(const MediaRow& row) const;
    // Makes the output remuxed while recording at the first selection, when
    // the recording can be streamed; tells it of each later one's tracks.
    void streamOutput();
    // Hands a committed segment to the output remuxed while recording.
    void feedOutput(const MediaSegment& segment, SharedBody body);
    bool resumePublication();
    void finalize();
    void completePublication(const Publication& pub);

    std::shared_ptr<const Options> options_;
    std::shared_ptr<Control> control_;
    std::string source_;
    std::string gidText_;
    std::string mediaDir_;
    std::string cacheDir_;
    MediaStateStore store_;
    // Recorded before the transport makes the working folder, so that a
    // folder always has a row naming it (the start-up clean-up relies on it).
    bool identityChanged_;
    Transport transport_;
    SegmentJournal journal_;
    // The output remuxed while recording; none when the recording's output
    // is assembled at its end.
    std::unique_ptr<OutputStream> stream_;
    bool streamDecided_ = false;
    // What the bodies kept in memory for the stream hold together.
    std::shared_ptr<BodyBudget> bodyBudget_;
    streaming::ClientIo io_;
    std::unique_ptr<streaming::MediaClient> dash_;

    std::vector<int32_t> selectedGroups_;
    std::map<int32_t, GroupInfo> groups_;
    Representations representations_;

    static constexpr std::chrono::milliseconds kKeepInterval{500};
    std::chrono::steady_clock::time_point nextKeep_{};
    bool keeping_ = false;
    bool refetching_ = false;  // a segment's body is fetched again: not from the cache
    int64_t announcedLiveStart_ = 0;  // microseconds since 1970; 0: none  // inside keepWhatArrived: a transfer it runs does not call it again

    bool ended_ = false;
    bool awaitingSelection_ = false;
    bool live_ = false;
    std::string pendingError_;
    FailureKind pendingErrorKind_ = FailureKind::Other;
    ErrorCode pendingErrorCode_ = ErrorCode::None;  // as failureCode gives it
    // The last fetch the client asked for, when it failed: the client decides
    // whether that fails the run (a live reload is tried again).
    std::string fetchFailure_;
    FailureKind fetchFailureKind_ = FailureKind::Other;
    // Per track: the layout its segments have in the current period and
    // discontinuity, and where that holds.
    struct GroupLayout {
        int64_t period = 0;
        int64_t discontinuity = 0;
        SegmentLayout layout;
    };
    std::map<std::string, GroupLayout> layouts_;
    ErrorCode fetchFailureCode_ = ErrorCode::None;
};

// Sets a session's byte range; -1 for a bad one, which changes nothing. A
// range that continues the fetched one extends it instead, so contiguous
// ranges of one resource end in one fetch and one file.
int32_t setSessionRange(IoSession& session, int64_t start, int64_t end, bool discontinue);

// Fills the client's I/O table for the pipeline.
void initDashIo(streaming::ClientIo& io, Pipeline& pipeline);

// The text the presentation identity is the digest of: the source, the
// options that decide what is recorded, and the credentials.
std::string presentationIdentityText(const Options& options, const std::string& source);

}  // namespace tulvo::media
