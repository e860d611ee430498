#include "media/segment_check.h"

#include <exception>
#include <string_view>

extern "C" {
#include <libavformat/avformat.h>
}

#include <fmt/format.h>

#include "core/text.h"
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

SegmentLayout layoutOf(const AVFormatContext& input)
{
    SegmentLayout layout;
    layout.container = input.iformat != nullptr && input.iformat->name != nullptr ? input.iformat->name : "";
    layout.demuxer = input.iformat;
    // Data streams (timed ID3 metadata) come and go between segments of
    // some packagers; only what is recorded makes the layout.
    for (unsigned i = 0; i < input.nb_streams; ++i) {
        const int type = input.streams[i]->codecpar->codec_type;
        if (type == AVMEDIA_TYPE_VIDEO || type == AVMEDIA_TYPE_AUDIO || type == AVMEDIA_TYPE_SUBTITLE) {
            layout.streamTypes.push_back(type);
            layout.codecs.push_back(input.streams[i]->codecpar->codec_id);
        }
    }
    return layout;
}

std::string describeTypes(const std::vector<int>& types)
{
    std::string text;
    for (const int type : types) {
        if (!text.empty())
            text += ",";
        switch (type) {
        case AVMEDIA_TYPE_VIDEO: text += "video"; break;
        case AVMEDIA_TYPE_AUDIO: text += "audio"; break;
        default: text += "subtitle"; break;
        }
    }
    return text.empty() ? "none" : text;
}

std::string describeCodecs(const std::vector<int>& codecs)
{
    std::string text;
    for (const int codec : codecs) {
        if (!text.empty())
            text += ",";
        text += ffmpeg().codecName(codec);
    }
    return text;
}

// Why `found` is not the group's media; none when it is.
std::optional<std::string> layoutProblem(const SegmentLayout& found, const SegmentLayout& expected)
{
    if (found.container != expected.container)
        return fmt::format("another container ({}, the group's is {})", found.container, expected.container);
    if (found.streamTypes != expected.streamTypes)
        return fmt::format("another stream layout ({}, the group's is {})", describeTypes(found.streamTypes),
                           describeTypes(expected.streamTypes));
    // Another encoder's segments spliced in without a discontinuity tag:
    // their frames cannot join the group's streams.
    if (found.codecs != expected.codecs)
        return fmt::format("another codec ({}, the group's is {})", describeCodecs(found.codecs),
                           describeCodecs(expected.codecs));
    return std::nullopt;
}

}  // namespace

bool isPageContentType(std::string_view contentType)
{
    const std::string_view type = trim(contentType.substr(0, contentType.find(';')));
    return iequals(type, "text/html") || iequals(type, "application/xhtml+xml");
}

SegmentCheck checkSegmentMedia(const std::string& path, const std::string& initPath, const std::string& trackType,
                               bool expectPackets, const std::atomic<uint8_t>* stop, const SegmentLayout* expected,
                               SharedBody body)
{
    SegmentCheck check;
    RemuxInput input;
    if (!initPath.empty())
        input.files.push_back(initPath);
    input.files.push_back(path);
    input.bodies.resize(input.files.size() - 1);
    input.bodies.push_back(std::move(body));
    input.trackType = trackType;
    input.stopFlag = stop;
    input.readStreamInfo = false;  // the container's own header is enough to tell
    // A segment of a known group is read as the group's container: probing
    // each one for its format costs more than the rest of the check, and
    // bytes of another format do not give the group's streams that way.
    if (expected)
        input.format = expected->demuxer;
    try {
        input.open();
    } catch (const std::exception& error) {
        check.problem = reasonOf(error);
        return check;
    }
    check.layout = layoutOf(*input.input);
    if (expected) {
        check.problem = layoutProblem(*check.layout, *expected);
        if (check.problem)
            return check;
    }
    if (trackType == "subtitle" || !expectPackets)
        return check;
    const FfmpegApi& api = ffmpeg();
    while (true) {
        api.packetUnref(input.packet);
        const int result = api.readFrame(input.input, input.packet);
        if (result == AVERROR_EOF) {
            check.problem = "no audio or video packets";
            return check;
        }
        if (result < 0) {
            try {
                checkRemuxResult(result);
            } catch (const std::exception& error) {
                check.problem = reasonOf(error);
                return check;
            }
        }
        const int index = input.packet->stream_index;
        if (index < 0 || static_cast<unsigned>(index) >= input.input->nb_streams)
            continue;
        const int type = input.input->streams[index]->codecpar->codec_type;
        if (type == AVMEDIA_TYPE_VIDEO || type == AVMEDIA_TYPE_AUDIO)
            return check;
    }
}

}  // namespace tulvo::media
