// Captured collections: a presentation that exists only as the track list a
// front end captured (option media-input), each track a list of whole files
// to fetch one after the other. What the first 64 KiB of each file tell
// (codec, size, duration), which files are recorded under media-video and
// media-audio, and the composite tracks that stand for a collection whose
// files cannot be told apart one by one. The run itself is
// Pipeline::runCollection (collection.cpp).
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "media/input_plan.h"
#include "media/media_row.h"
#include "media/media_state_store.h"
#include "media/track_selection.h"

namespace tulvo::media {

// How much of each file inspection fetches.
inline constexpr int64_t kInspectedBytes = 65536;

// Inspection needs one file per track and no subtitle track: only then does
// each file stand for its whole track.
bool inspectsCollection(const InputPlan& plan);

struct InspectedFile {
    Track track;  // id empty; type from the streams found, not from the plan
    int64_t durationMs = 0;  // 0 when the file does not say
};

// Opens `path` (a file's first bytes) with FFmpeg as a track of `planType`
// and reads its ISO movie header. Nothing for a file without audio or video;
// throws when FFmpeg cannot open it.
std::optional<InspectedFile> inspectCapturedFile(const std::string& path, const std::string& planType,
                                                 const std::atomic<uint8_t>* stopFlag);

// Bits per second over the whole file; 0 when the length or duration is unknown.
int64_t capturedBandwidth(int64_t totalBytes, int64_t durationMs);

// The whole length a "content-range" header (any case) of a fetch gives;
// nothing when it is missing or unknown.
std::optional<int64_t> contentRangeTotal(const std::map<std::string, std::string>& headers);

// The first track of one of `types` whose id is `value`, else for "best" the
// highest (then the highest bandwidth; the first wins ties); nothing for
// "none" or when no track has one of the types. Any other value fails with
// kind 4 "Requested media track is unavailable: " and the value.
std::optional<Track> selectTrack(const std::vector<Track>& tracks, const std::vector<std::string>& types,
                                 const std::string& value);

// The tracks listed for a collection that was not inspected: "composition"
// and, with subtitles beside other tracks, "composition-subtitles". Fails
// with "Select output content" when every kind of stream is excluded.
std::vector<Track> compositeTracks(const InputPlan& plan, const SelectionRequest& request);

struct CollectionChoice {
    std::vector<Track> tracks;  // the listed tracks, the chosen ones selected
    std::vector<InputPlan::Track> planTracks;  // what is fetched, in listed order
};

// Chooses the video (or muxed) and audio tracks among the inspected ones and
// reduces the plan to them. Fails with "Select output content" when nothing
// is chosen.
CollectionChoice chooseCollectionTracks(std::vector<Track> listed, const std::vector<InputPlan::Track>& planTracks,
                                        const SelectionRequest& request);

// The journal's row for the file at `index` of a plan track: period 0, no
// timing of its own, the track's offset as a negative time offset (µs).
MediaSegment collectionSegment(const InputPlan::Track& track, int64_t index, std::string path);

// The IV a supplied key decrypts the file at `index` of a track with: zeros,
// the index big-endian in the last bytes.
std::array<uint8_t, 16> collectionIv(int64_t index);

}  // namespace tulvo::media
