#include "media/segment_check.h"

#include <exception>
#include <string_view>

extern "C" {
#include <libavformat/avformat.h>
}

#include "media/ffmpeg_api.h"
#include "media/remux_input.h"

namespace tulvo::media {

namespace {

constexpr std::string_view kRemuxPrefix = "Media remux failed: ";

std::string reasonOf(const std::exception& error)
{
    std::string_view text = error.what();
    if (text.starts_with(kRemuxPrefix))
        text.remove_prefix(kRemuxPrefix.size());
    return std::string(text);
}

}  // namespace

std::optional<std::string> segmentMediaProblem(const std::string& path, const std::string& initPath,
                                               const std::string& trackType, bool expectPackets,
                                               const std::atomic<uint8_t>* stop)
{
    RemuxInput input;
    if (!initPath.empty())
        input.files.push_back(initPath);
    input.files.push_back(path);
    input.trackType = trackType;
    input.stopFlag = stop;
    input.readStreamInfo = false;  // the container's own header is enough to tell
    try {
        input.open();
    } catch (const std::exception& error) {
        return reasonOf(error);
    }
    if (trackType == "subtitle" || !expectPackets)
        return std::nullopt;
    const FfmpegApi& api = ffmpeg();
    while (true) {
        api.packetUnref(input.packet);
        const int result = api.readFrame(input.input, input.packet);
        if (result == AVERROR_EOF)
            return "no audio or video packets";
        if (result < 0) {
            try {
                checkRemuxResult(result);
            } catch (const std::exception& error) {
                return reasonOf(error);
            }
        }
        const int index = input.packet->stream_index;
        if (index < 0 || static_cast<unsigned>(index) >= input.input->nb_streams)
            continue;
        const int type = input.input->streams[index]->codecpar->codec_type;
        if (type == AVMEDIA_TYPE_VIDEO || type == AVMEDIA_TYPE_AUDIO)
            return std::nullopt;
    }
}

}  // namespace tulvo::media
