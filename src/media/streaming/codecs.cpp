/*
 * Sorts a quality into one of four track types. The codecs string is split at commas, each item is
 * cut to its bare name and looked up in a fixed table, and the kinds found are combined. Names the
 * table lacks add nothing, so when no item is known the decision falls to the sample rate,
 * channels, MIME type and width.
 */
#include "media/streaming/codecs.h"

#include <algorithm>

#include "core/text.h"

namespace tulvo::media::streaming {

namespace {

struct CodecName {
    std::string_view name;
    StreamType type;
};

// Codec names as presentations write them: RFC 6381 sample entries (case
// matters: "Opus" and "opus", "fLaC" and "flac" are both in use) and the
// plain names some HLS packagers use.
constexpr CodecName kCodecs[] = {
    // video
    {"avc1", StreamType::Video}, {"avc2", StreamType::Video}, {"avc3", StreamType::Video},
    {"avc4", StreamType::Video}, {"svc1", StreamType::Video}, {"mvc1", StreamType::Video},
    {"hvc1", StreamType::Video}, {"hev1", StreamType::Video}, {"hvc2", StreamType::Video},
    {"hev2", StreamType::Video}, {"lhv1", StreamType::Video}, {"lhe1", StreamType::Video},
    {"dvh1", StreamType::Video}, {"dvhe", StreamType::Video}, {"dva1", StreamType::Video},
    {"dvav", StreamType::Video}, {"dav1", StreamType::Video}, {"av01", StreamType::Video},
    {"vp08", StreamType::Video}, {"vp09", StreamType::Video}, {"vvc1", StreamType::Video},
    {"vvi1", StreamType::Video}, {"mp4v", StreamType::Video}, {"s263", StreamType::Video},
    {"mjp2", StreamType::Video}, {"avc", StreamType::Video},  {"h264", StreamType::Video},
    {"hevc", StreamType::Video}, {"h265", StreamType::Video}, {"av1", StreamType::Video},
    {"vp8", StreamType::Video},  {"vp9", StreamType::Video},  {"vvc", StreamType::Video},
    // audio
    {"mp4a", StreamType::Audio}, {"ac-3", StreamType::Audio}, {"ec-3", StreamType::Audio},
    {"ec+3", StreamType::Audio}, {"ac-4", StreamType::Audio}, {"opus", StreamType::Audio},
    {"Opus", StreamType::Audio}, {"fLaC", StreamType::Audio}, {"flac", StreamType::Audio},
    {"mp3", StreamType::Audio},  {".mp3", StreamType::Audio}, {"dtsc", StreamType::Audio},
    {"dtsh", StreamType::Audio}, {"dtsl", StreamType::Audio}, {"dtse", StreamType::Audio},
    {"dtsx", StreamType::Audio}, {"dtsy", StreamType::Audio}, {"alac", StreamType::Audio},
    {"mha1", StreamType::Audio}, {"mha2", StreamType::Audio}, {"mhm1", StreamType::Audio},
    {"mhm2", StreamType::Audio}, {"samr", StreamType::Audio}, {"sawb", StreamType::Audio},
    {"ipcm", StreamType::Audio}, {"fpcm", StreamType::Audio}, {"lpcm", StreamType::Audio},
    {"sowt", StreamType::Audio}, {"twos", StreamType::Audio}, {"aac", StreamType::Audio},
    {"vorbis", StreamType::Audio},
    // text
    {"wvtt", StreamType::Text},  {"stpp", StreamType::Text},  {"tx3g", StreamType::Text},
    {"c608", StreamType::Text},  {"c708", StreamType::Text},  {"sbtt", StreamType::Text},
    {"stxt", StreamType::Text},  {"webvtt", StreamType::Text},
};

}  // namespace

StreamType codecStreamType(std::string_view name)
{
    // The comparison is exact and case-sensitive, and the name must arrive already cut: "avc1"
    // gives Video, "avc1.64001f" gives None.
    const auto* entry =
        std::find_if(std::begin(kCodecs), std::end(kCodecs), [&](const CodecName& c) { return c.name == name; });
    return entry == std::end(kCodecs) ? StreamType::None : entry->type;
}

std::string classifyRepresentation(const QualityInfo& info, bool hls)
{
    // "avc1.4d401f, mp4a.40.2" sets video and audio and gives "muxed"; "mp4a.40.2,wvtt" gives
    // "audio", since text counts only when neither of the others is found.
    bool video = false;
    bool audio = false;
    bool text = false;
    for (std::string_view item : split(info.codecs, ',')) {
        // split trims blanks; the name runs to the first ".", blank or tab.
        const std::string_view name = item.substr(0, item.find_first_of(". \t"));
        switch (codecStreamType(name)) {
        case StreamType::Video: video = true; break;
        case StreamType::Audio: audio = true; break;
        case StreamType::Text: text = true; break;
        case StreamType::None: break;
        }
    }
    if (video && audio)
        return "muxed";
    if (video)
        return "video";
    if (audio)
        return "audio";
    if (text)
        return "subtitle";
    // Reached only when no codec name was recognised. Signs of audio are tested before the width,
    // because an audio quality usually has a width of 0 and would otherwise be taken for a
    // subtitle.
    if (info.sampleRate != 0 || info.channels != 0 || istartsWith(info.mimeType, "audio"))
        return "audio";
    if (info.width == 0 && !istartsWith(info.mimeType, "video"))
        return "subtitle";
    if (!hls)
        return "video";
    // In HLS an empty codecs string leaves open whether audio is inside, so it gives "muxed"; a
    // string with only unknown names gives "video".
    return info.codecs.empty() ? "muxed" : "video";
}

}  // namespace tulvo::media::streaming
