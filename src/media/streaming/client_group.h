// A group of the presentation as the media client keeps it (private to the
// client): what the presentation says of it, whether the owner chose it, and
// its place from the set-up on, as far as HLS and DASH groups share it. Each
// presentation derives its own group with its list of segments.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "media/streaming/codecs.h"
#include "media/streaming/dash_manifest.h"
#include "media/streaming/hls_playlist.h"
#include "media/streaming/media_client.h"
#include "media/streaming/numbers.h"

namespace tulvo::media::streaming {

// Segments a live start stays behind the newest one (RFC 8216 6.3.3).
constexpr int64_t kLiveEdgeDistance = 3;

// A segment (or initialisation segment) as the client hands it out. last is
// -1 for "to the end"; the public interface writes that as 0.
struct Entry {
    int64_t number = 0;
    int64_t time = 0;  // from the period start, in timescale units
    int64_t timescale = kSecondUs;
    int64_t durationMs = 0;
    std::string url;
    int64_t first = 0;
    int64_t last = -1;
    bool hasInit = false;
    std::string initUrl;
    int64_t initFirst = 0;
    int64_t initLast = -1;
    std::string keyUri;
    Iv iv{};
    CryptoType crypto = CryptoType::None;
    int32_t discontinuity = 0;
};

inline int64_t publicLast(int64_t last) { return last < 0 ? 0 : last; }

// What identifies an entry's initialisation: empty when it has none.
std::string initKey(const Entry& entry);

// Where a group starts when it is set up, as asked before the set-up.
struct StartRequest {
    std::optional<int64_t> timeUs;          // from the period start (seek, start at)
    std::optional<int64_t> afterSequence;   // HLS: continue after this number
    bool resume = false;                    // a resumed recording: a lost start is a gap
};

struct Group {
    // What the presentation says.
    std::vector<QualityInfo> qualities;
    std::string language;
    int64_t asId = -1;
    std::vector<DashDescriptor> protection;
    bool selected = false;
    int32_t quality = 0;

    // Playback, from the set-up on.
    bool playing = false;
    bool done = false;
    bool pendingInit = false;  // the initialisation is the head of the queue
    bool initIsMedia = false;
    Entry init;
    std::string handedInit;  // the initialisation the owner has
    StartRequest start;
    int64_t retryAfterReload = -1;  // a failed segment waits for the reload after this one

    // Places the group at its first segment: its initialisation (or the
    // segment itself, when it has none) is the head of the queue.
    void startPlaying(const Entry& first);
    // Places the group at the end of its stream: nothing is left to hand out.
    void playEnded();
};

// The quality a group starts with before the owner chooses one.
int32_t defaultQuality(const std::vector<QualityInfo>& qualities, InitialSelection selection);

}  // namespace tulvo::media::streaming
