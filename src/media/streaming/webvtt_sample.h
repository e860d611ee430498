// ISO WebVTT samples (the "wvtt" sample format of fragmented MP4 subtitles):
// one sample's bytes as the cues it carries.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tulvo::media::streaming {

struct WebVttCue {
    std::string identifier;  // iden
    std::string settings;    // sttg
    std::string text;        // payl
};

// The cues of one sample in order: a "vttc" box per cue; "vtte" (no cue) and
// "vtta" (a comment) carry none. Throws FormatError "Invalid ISO WebVTT
// sample" for a sample that is not a sequence of well-formed boxes.
std::vector<WebVttCue> parseWebVttSample(std::string_view sample);

}  // namespace tulvo::media::streaming
