// The HLS and DASH client that a media download drives: it reads the
// presentation's manifest and playlists through its ClientIo table, offers
// the presentation as groups (adaptation sets, HLS variant sets and
// renditions) of qualities, and hands out segment locations one group at a
// time. It never fetches a segment itself: the owner fetches each location
// it is given and tells the client how that went.
//
// Calls that can fail answer a Status, or a Result holding their value
// (client_error.h): the code tells end of stream, "not ready" and failures
// apart, and a refusal of what the client read carries its reason.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "media/streaming/client_error.h"
#include "media/streaming/client_io.h"
#include "media/streaming/codecs.h"
#include "media/streaming/dash_manifest.h"
#include "media/streaming/hls_playlist.h"

namespace tulvo::media::streaming {

// How a quality is chosen before the owner chooses one.
enum class InitialSelection : int32_t {
    LowestBandwidth = 0,
    HighestBandwidthNoHd = 1,
    LowestBandwidthNoHd = 2,
    HighestBandwidth = 3,
};

// Descriptors a group can be asked for (groupEnumDescriptor).
enum class DescriptorType : int32_t { ContentProtection = 2 };

// Crypto of an initialisation segment.
enum class CryptoType : int32_t { None = 0, Aes128 = 1, SampleEncryption = 2 };

// Where a group's next segment is. Ranges are inclusive; last 0 means to
// the end of the resource.
struct SegmentLocation {
    std::string url;
    int64_t first = 0;
    int64_t last = 0;
    // The initialisation segment that must precede this one: given when it
    // differs from the one handed out before (empty otherwise).
    std::string initUrl;
    int64_t initFirst = 0;
    int64_t initLast = 0;
    std::string keyUri;  // AES-128 key; empty when the segment is clear
    Iv iv{};
    int32_t discontinuity = 0;  // HLS discontinuity sequence; 0 for DASH
};

// Number and timing of a group's next segment.
struct SegmentInfo {
    int64_t number = 0;     // media sequence number (HLS) or $Number$ (DASH)
    int64_t time = 0;       // start from the period's start, in timescale units
    int64_t timescale = 0;
    int64_t durationMs = 0;
};

struct NextSegment {
    SegmentLocation location;
    SegmentInfo info;
};

// A group's initialisation segment as its set-up placed it. Ranges are
// inclusive; last 0 means to the end of the resource.
struct InitSegment {
    std::string url;  // empty when the group has none
    int64_t first = 0;
    int64_t last = 0;
    std::string keyUri;
    CryptoType crypto = CryptoType::None;
    Iv iv{};
    // The group has no separate initialisation: this is its first media
    // segment, taken with the first discard.
    bool isMedia = false;
};

// A group's presentation time offset, in its timescale (microseconds where
// the presentation names none).
struct TimeOffset {
    int64_t offset = 0;
    int64_t timescale = 1'000'000;
};

struct ClientOptions {
    InitialSelection initialSelection = InitialSelection::HighestBandwidth;
    // Where a live presentation starts: 0 at the live edge, 100 at the
    // oldest segment still offered.
    int32_t initialTimeShiftPercent = 0;
    // A live source unchanged for this many reload periods, and for at
    // least this long, has stopped: a pause of the source (an encoder
    // restarting, a feed switching) is waited out.
    int64_t stoppedAfterPeriods = 10;
    int64_t stoppedAfterUs = 120'000'000;
};

class MediaClient {
public:
    // The table must outlive the client. The client never adapts rates or
    // switches qualities by itself: the owner chooses every quality.
    MediaClient(ClientIo* io, const ClientOptions& options);
    ~MediaClient();
    MediaClient(const MediaClient&) = delete;
    MediaClient& operator=(const MediaClient&) = delete;

    // Fetches and reads the presentation's manifest (HLS, DASH; Smooth
    // Streaming is recognised so the owner can refuse it).
    Status open(const std::string& url);
    // One step: manifest and playlist reloads, period set-up (events 1 and
    // 3), period switches (event 4, then set-up again). EndOfStream at the
    // end of the presentation; NotReady while a set-up waits for its first
    // segments.
    Status process();

    bool inPeriodSetup() const;
    bool inLastPeriod() const;
    void requestPeriodSwitch();
    bool isDynamicMpd() const;
    bool isM3u8() const;
    bool isSmoothStreaming() const;
    double getDuration() const;       // seconds; 0 while live
    int64_t getPeriodStart() const;   // milliseconds
    int32_t getMinWaitMs() const;     // until the next reload or segment availability
    // When a live presentation that has not started starts (microseconds
    // since 1970, by the wall clock); none once it runs or when not known.
    std::optional<int64_t> liveStartUtcUs() const;

    // Groups of the current period.
    int32_t getGroupCount() const;
    bool isGroupSelectable(int32_t group) const;
    void groupSelect(int32_t group, bool select);
    int32_t groupGetNumQualities(int32_t group) const;
    std::optional<QualityInfo> groupGetQualityInfo(int32_t group, int32_t quality) const;
    std::string groupGetLanguage(int32_t group) const;  // empty when none
    int64_t groupGetAsId(int32_t group) const;          // -1 when the adaptation set has none
    // The index-th descriptor of a type; nothing when there is none.
    std::optional<DashDescriptor> groupEnumDescriptor(int32_t group, DescriptorType type, int32_t index) const;
    Status groupSelectQuality(int32_t group, int32_t quality);
    // On demand: start at the segment holding this time from the period start.
    Status groupSeek(int32_t group, double seconds);
    Result<TimeOffset> groupGetPresentationTimeOffset(int32_t group) const;

    // The initialisation segment of a selected group, from event 3 on.
    Result<InitSegment> groupGetSegmentInit(int32_t group) const;

    // The group's next segment; EndOfStream at the end of the group's
    // stream, NotReady when the segment is not available yet,
    // BufferTooSmall when no segment is known yet.
    Result<NextSegment> groupGetNextSegment(int32_t group);
    void setGroupDone(int32_t group);
    // The group's next segment could not be fetched (not published yet, or
    // gone): on a live source it stays next and is tried again after the
    // next reload, until it leaves the window.
    void retrySegmentAfterReload(int32_t group);
    // Moves past the group's next segment (or its initialisation).
    void groupDiscardSegment(int32_t group);

    // Positioning of resumed live recordings.
    // A dynamic DASH presentation restarts its next period set-up at this
    // presentation time; refused (BadParam) for HLS, without a manifest, or
    // before the first period.
    Status restartDynamicAt(int64_t presentationMs);
    // A DASH group starts at the segment holding this time from the period
    // start; refused for HLS and for a group with segments queued.
    Status groupStartAt(int32_t group, int64_t timeMs);
    // An HLS group continues after this media sequence number; refused when
    // the first listed segment at or after it is above number + 1, or when
    // there is none.
    Status groupContinueAfter(int32_t group, int64_t sequenceNumber);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace tulvo::media::streaming
