// Which representations of a presentation's period become tracks, their
// stable identities, and which one per track type is recorded, from the
// media-video, media-audio and media-subtitles options. Works on what the
// client reports of its groups, so the rules run without a presentation.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "media/media_row.h"
#include "media/streaming/codecs.h"

namespace tulvo {
class Options;
}

namespace tulvo::media {

// What the client reports of one group (adaptation set or HLS rendition set).
struct GroupFacts {
    int32_t group = 0;
    bool selectable = true;
    std::string language;
    int32_t adaptationSetId = 0;  // DASH
    // Per quality index; nothing when the client could not describe it.
    std::vector<std::optional<streaming::QualityInfo>> qualities;
};

// The option values per track type: "best", "none", a track id or a language.
struct SelectionRequest {
    std::string video = "best";
    std::string audio = "best";
    std::string subtitles = "none";

    static SelectionRequest fromOptions(const Options& options);
};

// Track id to (group, quality index).
using Representations = std::map<std::string, std::pair<int32_t, int32_t>>;
// Track type to the track chosen for it.
using Candidates = std::map<std::string, Track>;

// "track-" and the SHA-256 of the representation's descriptive properties.
std::string trackIdentity(const std::string& base, const std::string& type, const std::string& language,
                          const streaming::QualityInfo& info);

// Every usable representation becomes a track (appended to tracks, indexed in
// representations, which is emptied first); returns at most one candidate
// per type. Throws Failure kind 1 for two representations with one identity
// and kind 4 when a request cannot be met.
Candidates buildCandidates(const std::vector<GroupFacts>& groups, bool hls, const std::string& source,
                           const SelectionRequest& request, std::vector<Track>& tracks,
                           Representations& representations);

}  // namespace tulvo::media
