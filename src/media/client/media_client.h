// The HLS and DASH client that a media download drives: it reads the
// presentation's manifest and playlists through its ClientIo table, offers
// the presentation as groups (adaptation sets, HLS variant sets and
// renditions) of qualities, and hands out segment locations one group at a
// time. It never fetches a segment itself: the owner fetches each location
// it is given and tells the client how that went.
//
// Results are client codes (client_error.h): 0 for success, 1 for the end of
// a stream, negative for failures; errorToString names each.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "media/client/client_error.h"
#include "media/client/client_io.h"
#include "media/client/codecs.h"
#include "media/client/hls_playlist.h"

namespace tulvo::media::client {

// How a quality is chosen before the owner chooses one.
enum class InitialSelection : int32_t {
    LowestBandwidth = 0,
    HighestBandwidthNoHd = 1,
    LowestBandwidthNoHd = 2,
    HighestBandwidth = 3,
};

// Content protection descriptors (groupEnumDescriptor's type).
constexpr int32_t kDescriptorContentProtection = 2;

// Crypto of an initialisation segment (groupGetSegmentInitKeys).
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

// The first four are taken as the owner states them; they change nothing
// here, since the client keeps no segment cache and never switches quality.
struct ClientOptions {
    int32_t maxCacheDuration = 1000;  // milliseconds
    int32_t autoSwitchCount = 0;
    bool keepFiles = true;
    bool disableSwitching = true;
    InitialSelection initialSelection = InitialSelection::HighestBandwidth;
    // Where a live presentation starts: 0 at the live edge, 100 at the
    // oldest segment still offered.
    int32_t initialTimeShiftPercent = 0;
};

class MediaClient {
public:
    // The table must outlive the client.
    MediaClient(ClientIo* io, const ClientOptions& options);
    ~MediaClient();
    MediaClient(const MediaClient&) = delete;
    MediaClient& operator=(const MediaClient&) = delete;

    // Rate adaptation: only algorithm 0 (none) exists; the owner chooses
    // every quality itself. Speed adaptation is never done.
    int32_t setAlgo(int32_t algorithm);
    void disableSpeedAdaptation(bool disable);
    static std::string_view errorToString(int32_t code) { return client::errorToString(code); }

    // Fetches and reads the presentation's manifest (HLS, DASH; Smooth
    // Streaming is recognised so the owner can refuse it).
    int32_t open(const std::string& url);
    // One step: manifest and playlist reloads, period set-up (events 1 and
    // 3), period switches (event 4, then set-up again). 1 at the end of the
    // presentation; -51 while a set-up waits for its first segments.
    int32_t process();
    // Why the last open, process or segment location failed when the client
    // refused what it read (a malformed or oversized manifest, a URL it does
    // not fetch); empty when the code says all there is.
    const std::string& lastFailure() const;

    bool inPeriodSetup() const;
    bool inLastPeriod(bool checkEndOfStream) const;
    void requestPeriodSwitch();
    bool isDynamicMpd() const;
    bool isM3u8() const;
    bool isSmoothStreaming() const;
    double getDuration() const;       // seconds; 0 while live
    int64_t getPeriodStart() const;   // milliseconds
    int32_t getMinWaitMs() const;     // until the next reload or segment availability

    // Groups of the current period.
    int32_t getGroupCount() const;
    bool isGroupSelectable(int32_t group) const;
    void groupSelect(int32_t group, bool select);
    int32_t groupGetNumQualities(int32_t group) const;
    int32_t groupGetQualityInfo(int32_t group, int32_t quality, QualityInfo& info) const;
    std::string groupGetLanguage(int32_t group) const;  // empty when none
    int64_t groupGetAsId(int32_t group) const;          // -1 when the adaptation set has none
    // The index-th descriptor of a type; false when there is none.
    bool groupEnumDescriptor(int32_t group, int32_t descriptorType, int32_t index, std::string& schemeIdUri,
                             std::string& value) const;
    int32_t groupSelectQuality(int32_t group, int32_t quality);
    // On demand: start at the segment holding this time from the period start.
    int32_t groupSeek(int32_t group, double seconds);
    int32_t groupGetPresentationTimeOffset(int32_t group, int64_t& offset, int64_t& timescale) const;

    // Initialisation segments of selected groups, valid from event 3 on.
    int32_t groupGetSegmentInitUrl(int32_t group, std::string& url, int64_t& first, int64_t& last) const;
    int32_t groupGetSegmentInitKeys(int32_t group, std::string& keyUri, int32_t& cryptoType, Iv& iv) const;
    // The group has no separate initialisation: its "initialisation segment"
    // is its first media segment, taken with the first discard.
    bool groupInitSegmentIsMedia(int32_t group) const;

    // 0 with the location; 1 at the end of the group's stream; -51 when the
    // segment is not available yet; -9 when no segment is known yet.
    int32_t groupGetNextSegmentLocation(int32_t group, int32_t dependent, SegmentLocation& location);
    int32_t groupNextSegInfo(int32_t group, int32_t cachedIndex, SegmentInfo& info) const;
    void setGroupDone(int32_t group, bool done);
    // error 0: the segment was fetched. A failed one stays next and is tried
    // again after the next reload of a live source, until it leaves the window.
    void setGroupDownloadState(int32_t group, int32_t dependent, int32_t error);
    void groupStoreStats(int32_t group, int32_t dependent, uint32_t bytesPerSec, uint64_t fileSize,
                         bool broadcast, uint64_t microseconds);
    // Moves past the group's next segment (or its initialisation).
    void groupDiscardSegment(int32_t group);

    // Positioning of resumed live recordings.
    // A dynamic DASH presentation restarts its next period set-up at this
    // presentation time; refused (negative) for HLS, without a manifest, or
    // before the first period.
    int32_t restartDynamicAt(int64_t presentationMs);
    // A DASH group starts at the segment holding this time from the period
    // start; refused for HLS and for a group with segments queued.
    int32_t groupStartAt(int32_t group, int64_t timeMs);
    // An HLS group continues after this media sequence number; refused when
    // the first listed segment at or after it is above number + 1, or when
    // there is none.
    int32_t groupContinueAfter(int32_t group, int64_t sequenceNumber);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace tulvo::media::client
