// Whether FFmpeg recognises a file as media: the test a key must pass when
// several supplied keys could decrypt a segment. The initialisation section
// and the segment are read as one stream, as the remuxer would read them.
#include <stdexcept>
#include <string>

extern "C" {
#include <libavformat/avformat.h>
}

#include "media/control.h"
#include "media/ffmpeg_api.h"
#include "media/remux_input.h"
#include "media/transport.h"

namespace tulvo::media {

namespace {

constexpr int kRecognisedScore = 50;

}  // namespace

void Transport::probeContainer(const std::string& path, const std::string& initPath, bool readPacket)
{
    RemuxInput input;
    if (!initPath.empty())
        input.files.push_back(initPath);
    input.files.push_back(path);
    input.stopFlag = &control().stop;
    input.open();
    if (input.input->nb_streams == 0 || input.input->probe_score < kRecognisedScore)
        throw std::runtime_error("Media does not have a recognizable container");
    if (readPacket)
        checkRemuxResult(ffmpeg().readFrame(input.input, input.packet));
}

}  // namespace tulvo::media
