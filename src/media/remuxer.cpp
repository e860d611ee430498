/*
 * Does two jobs: it works out where each input's packets fall on the output timeline, and it
 * copies those packets, without re-encoding, into one container. Placement comes first: the clocks
 * give a common origin, the origin gives window starts and offsets, and the segment ends give the
 * window end. Each write() then maps streams, merges the inputs by decoding time and passes
 * packets to FFmpeg, whose I/O callbacks land in OutputFile. The first write() also opens the
 * container and writes the header; later ones must match its streams. Stream keys, source
 * parameters and last decoding times carry over between runs, and finish() completes the file.
 */
#include "media/remuxer.h"

#include <algorithm>
#include <limits>
#include <new>

#include <fmt/format.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include "media/ffmpeg_api.h"
#include "media/output_file.h"
#include "media/remux_clock.h"
#include "media/remux_input.h"

namespace tulvo::media {

namespace {

// Doubles as the starting value of the minimum searches below, where it means that nothing was
// found.
constexpr int64_t kUnbounded = std::numeric_limits<int64_t>::max();
// Larger than FFmpeg's own 32 KiB: the output is written in a fraction of
// the system calls, each of which costs the kernel less per byte.
constexpr int kOutputBufferBytes = 262144;

// Milliseconds to microseconds, saturating: an open end stays open.
int64_t toMicroseconds(int64_t milliseconds)
{
    constexpr int64_t limit = kUnbounded / 1000;
    if (milliseconds > limit)
        return kUnbounded;
    // One above the smallest value, which is kNoTimestamp, so a saturated time is not mistaken for
    // a missing one. It can also be negated without overflow, as placeLiveRun does.
    if (milliseconds < -limit)
        return std::numeric_limits<int64_t>::min() + 1;
    return milliseconds * 1000;
}

// The later period's end minus the recording start, in microseconds; open
// when the end is.
int64_t windowBound(int64_t endMs, int64_t fromMs)
{
    // Tested before the subtraction, which would overflow for an open end and a negative start.
    // For example, an end of 18000 and a start of 6000 give 12,000,000.
    if (endMs == kUnbounded)
        return kUnbounded;
    return toMicroseconds(endMs - fromMs);
}

bool stopRequested(const std::atomic<uint8_t>* stop)
{
    // A null flag means the run cannot be interrupted.
    return stop && stop->load() != 0;
}

// The opaque pointer is the OutputFile given to ioAllocContext in openOutputFile. Results go back
// to FFmpeg unchanged, so they have to follow its conventions.
int writeOutput(void* file, uint8_t* data, int size)
{
    return static_cast<OutputFile*>(file)->write(data, size);
}

int64_t seekOutput(void* file, int64_t offset, int whence)
{
    // Besides the usual origins, whence may carry FFmpeg's AVSEEK_SIZE, which asks for the size
    // instead of moving; it is passed on as it is.
    return static_cast<OutputFile*>(file)->seek(offset, whence);
}

const char* containerOf(const std::string& mediaFormat)
{
    if (mediaFormat == "mkv")
        return "matroska";
    if (mediaFormat == "vtt")
        return "webvtt";
    // Any other name, the empty one included, gives MP4.
    return "mp4";
}

// The first packet of a video stream that is a key frame at or after
// `wanted` (microseconds on the input's own clock), read forward: where a
// seek to `wanted` lands, for an input whose stream cannot seek back.
void readToKeyFrame(RemuxInput& input, int64_t wanted)
{
    const FfmpegApi& api = ffmpeg();
    while (true) {
        // The packet is reused, so its old reference is dropped before each read. On return it
        // still holds the key frame found.
        api.packetUnref(input.packet);
        checkRemuxResult(api.readFrame(input.input, input.packet));
        const AVStream* stream = input.input->streams[input.packet->stream_index];
        if (stream->codecpar->codec_type != AVMEDIA_TYPE_VIDEO || (input.packet->flags & AV_PKT_FLAG_KEY) == 0 ||
            input.packet->pts == kNoTimestamp)
            continue;
        // With a 1/90000 time base and `wanted` at 5,000,000, a key frame at pts 449,999 comes to
        // 4,999,989 and is passed over; one at 450,000 matches exactly.
        if (api.rescaleQ(input.packet->pts, stream->time_base, kMicroseconds) >= wanted)
            return;
    }
}

int64_t demuxStart(const RemuxInput& input)
{
    // An input without a demuxer looks the same as one whose start is unknown, so callers need a
    // single test.
    return input.input ? input.input->start_time : static_cast<int64_t>(kNoTimestamp);
}

// The media origin E: the earliest start among the tracks' own clocks,
// ID3-stamped groups placed next to the first plain start in the 33-bit
// clock. Sets the group offsets of ID3-stamped and unmapped WebVTT inputs.
int64_t placeTrackClocks(const std::vector<RemuxInput*>& inputs)
{
    const FfmpegApi& api = ffmpeg();
    // The first plain start in list order, not the earliest: it only anchors the ID3 stamps, and
    // the minimum is taken afterwards.
    int64_t reference = kNoTimestamp;
    for (const RemuxInput* input : inputs) {
        if (!input->isWebVtt && !input->hasId3Timestamp && demuxStart(*input) != kNoTimestamp) {
            reference = demuxStart(*input);
            break;
        }
    }
    int64_t origin = kUnbounded;
    for (RemuxInput* input : inputs) {
        if (input->hasId3Timestamp) {
            if (reference == kNoTimestamp) {
                // With no plain clock to compare against, the stamp is taken at face value.
                input->groupOffset = api.rescaleQ(input->id3Timestamp, kMpegTicks, kMicroseconds);
            } else {
                const int64_t referenceTicks = api.rescaleQ(reference, kMicroseconds, kMpegTicks);
                // The signed distance on a clock that wraps. A reference 45,000 ticks before the
                // wrap and a stamp of 45,000 give d = 90,000, one second later at 90 kHz, rather
                // than about 26.5 hours earlier.
                const int64_t d = api.compareMod(static_cast<uint64_t>(input->id3Timestamp),
                                                 static_cast<uint64_t>(referenceTicks),
                                                 static_cast<uint64_t>(kMpegClock));
                input->groupOffset = reference + api.rescaleQ(d, kMpegTicks, kMicroseconds);
            }
            origin = std::min(origin, input->groupOffset);
        } else if (!input->isWebVtt && demuxStart(*input) != kNoTimestamp) {
            origin = std::min(origin, demuxStart(*input));
        }
    }
    // No input had a usable clock, as when all are WebVTT without an ID3 stamp.
    if (origin == kUnbounded)
        origin = 0;
    // Needs a pass of its own, because the origin is final only once all other inputs have been
    // seen.
    for (RemuxInput* input : inputs) {
        if (input->isWebVtt && !input->timestampMapped) {
            input->unmappedCueOffset = origin;
            input->groupOffset = origin;
        }
    }
    return origin;
}

// The earliest first segment start among the inputs (milliseconds); 0 for none.
int64_t firstSegmentStart(const std::vector<RemuxInput*>& inputs)
{
    int64_t first = kUnbounded;
    for (const RemuxInput* input : inputs) {
        if (!input->segments.empty())
            first = std::min(first, input->segments.front().start);
    }
    return first == kUnbounded ? 0 : first;
}

// Moves a video-bearing input to its first video packet at or after
// `wanted` (microseconds on its own clock) and keeps that packet as its next.
void startAtVideoKey(RemuxInput& input, int64_t wanted)
{
    const FfmpegApi& api = ffmpeg();
    if (input.source) {
        readToKeyFrame(input, wanted);
    } else {
        // Stream -1 makes the times microseconds. The lower bound equals the target, so the seek
        // may not settle on an earlier position.
        checkRemuxResult(api.seekFile(input.input, -1, wanted, wanted, kUnbounded, 0));
        while (true) {
            // Packets of other streams ahead of the first video packet, such as muxed audio, are
            // discarded.
            api.packetUnref(input.packet);
            checkRemuxResult(api.readFrame(input.input, input.packet));
            const AVStream* stream = input.input->streams[input.packet->stream_index];
            if (stream->codecpar->codec_type == AVMEDIA_TYPE_VIDEO)
                break;
        }
    }
    input.pending = true;
}

// A live recording's start (milliseconds): the latest first segment among
// the audio and video tracks on the first period; Matroska moves it to a
// video key frame.
void placeLiveStart(const std::vector<RemuxInput*>& inputs, int64_t origin, int64_t first, int64_t& recordStartMs,
                    bool firstPeriod, const std::string& mediaFormat)
{
    // recordStartMs comes in as kNoTimestamp, the smallest value, so any start replaces it: video
    // at 4000 and audio at 6000 give 6000. Later periods keep what the first one settled.
    if (firstPeriod) {
        for (const RemuxInput* input : inputs) {
            if (!input->isWebVtt && !input->segments.empty())
                recordStartMs = std::max(recordStartMs, input->segments.front().start);
        }
    }
    if (recordStartMs == kNoTimestamp)
        failRemux("Live media has no audio or video timeline");
    if (mediaFormat != "mkv")
        return;
    // Matroska recordings start at a video key position: seek each
    // video-bearing track there and keep the packet found as its next.
    for (RemuxInput* input : inputs) {
        // A track that begins at or after the start has nothing to skip. The start may already
        // have been moved later by an input earlier in the list.
        if (input->trackType == "audio" || input->isWebVtt || input->segments.empty() || !input->input ||
            input->segments.front().start >= recordStartMs)
            continue;
        // Converts the start to this input's own clock. With a start of 6000, first 4000, origin
        // 10,000,000 and group offset 0, `wanted` is 12,000,000.
        startAtVideoKey(*input, toMicroseconds(recordStartMs - first) + origin - input->groupOffset);
        const AVStream* stream = input->input->streams[input->packet->stream_index];
        const int64_t pts = ffmpeg().rescaleQ(input->packet->pts, stream->time_base, kMicroseconds);
        // The inverse of the conversion above: a key frame at 12,500,000 moves the start from 6000
        // to 6500. The next input is then sought to the moved start.
        recordStartMs = first + (pts - origin + input->groupOffset) / 1000;
    }
}

}  // namespace

int64_t segmentsEnd(const RemuxInput& input)
{
    if (input.segments.empty())
        return kNoTimestamp;
    return input.segments.back().start + input.segments.back().duration;
}

void placeLiveRun(const std::vector<RemuxInput*>& inputs, int64_t originMs, int64_t& recordStartMs,
                  bool firstPeriod, bool live, const std::string& mediaFormat)
{
    // The order matters: placeLiveStart needs the origin and the group offsets set here, and it
    // may move recordStartMs, from which the values in the loop are derived.
    const int64_t origin = placeTrackClocks(inputs);
    const int64_t first = firstSegmentStart(inputs);
    if (live)
        placeLiveStart(inputs, origin, first, recordStartMs, firstPeriod, mediaFormat);
    for (RemuxInput* input : inputs) {
        input->windowStart = toMicroseconds(first - (live ? recordStartMs : originMs));
        // For a live run with first 4000, start 6000 and origin 10,000,000, windowStart is
        // -2,000,000 and this is -12,000,000, so a clock reading of 12,000,000 comes out at 0.
        input->globalOffset = input->windowStart - origin;
        input->playlistZero = -toMicroseconds(live ? recordStartMs : originMs);
        input->keepsSegmentsInWindow = live;
        if (live && mediaFormat == "mkv") {
            input->trimAudioOnly = true;
            // The reset has to follow the globalOffset line, which uses the earlier value. Zero is
            // the recording start itself.
            input->windowStart = 0;
        }
    }
}

int64_t liveWindowEnd(const std::vector<RemuxInput*>& inputs, const std::vector<int64_t>& ends, int64_t originMs,
                      int64_t endLimit, int64_t recordStartMs, bool live, bool trimToCommonEnd, bool final)
{
    // G, the common end; it stays open when only WebVTT inputs remain.
    int64_t commonEnd = kUnbounded;
    if (live || trimToCommonEnd) {
        for (size_t i = 0; i < inputs.size(); ++i) {
            // kNoTimestamp is the smallest value and would win the minimum, so inputs without
            // segments are left out.
            if (!inputs[i]->isWebVtt && ends[i] != kNoTimestamp)
                commonEnd = std::min(commonEnd, ends[i]);
        }
    }
    if (live) {
        // Ends known so far may still grow: only the final ones can show
        // that the tracks never overlap.
        if (final && recordStartMs >= commonEnd)
            failRemux("Live tracks have no common recording window");
        // A live run ignores endLimit. Before the final call the answer can be zero or negative,
        // while the known ends have not yet passed the recording start.
        return windowBound(commonEnd, recordStartMs);
    }
    // endLimit is already in microseconds, so the common end is converted before the two are
    // compared.
    return trimToCommonEnd && commonEnd != kUnbounded ? std::min(windowBound(commonEnd, originMs), endLimit)
                                                      : endLimit;
}

void computeLiveWindows(const std::vector<RemuxInput*>& inputs, int64_t originMs, int64_t endLimit,
                        int64_t& recordStartMs, bool firstPeriod, bool live, const std::string& mediaFormat,
                        bool trimToCommonEnd)
{
    // Has to run first: liveWindowEnd measures a live run from the recordStartMs settled here.
    placeLiveRun(inputs, originMs, recordStartMs, firstPeriod, live, mediaFormat);
    std::vector<int64_t> ends;
    for (const RemuxInput* input : inputs)
        ends.push_back(segmentsEnd(*input));
    // All segments are known at this point, so the answer is final and tracks that never overlap
    // fail here.
    const int64_t end =
        liveWindowEnd(inputs, ends, originMs, endLimit, recordStartMs, live, trimToCommonEnd, true);
    for (RemuxInput* input : inputs)
        input->windowEnd = end;
}

Remuxer::Remuxer() = default;

Remuxer::~Remuxer()
{
    // Also covers an output that was never finished: its I/O context is released without a flush
    // or trailer. After finish() pb is null and that part is skipped. The OutputFile member
    // outlives this body, so the context goes before the file it writes to.
    const FfmpegApi& api = ffmpeg();
    for (auto& [index, parameters] : sourceParameters)
        api.parametersFree(&parameters);
    if (!output)
        return;
    if (output->pb) {
        // The buffer is read from the context because FFmpeg may have replaced the one it was
        // given, and freeing the context does not free it.
        api.free(output->pb->buffer);
        api.ioContextFree(&output->pb);
    }
    api.formatFreeContext(output);
}

void Remuxer::write(const std::vector<RemuxInput*>& inputs, const std::string& path, const std::string& mediaFormat,
                    bool includeVideo, bool includeAudio, bool includeSubtitles, const std::atomic<uint8_t>* stop)
{
    // Taken before openContainer sets `output`, and used below to tell the first run from later
    // ones.
    const bool created = output == nullptr;
    const bool hls = std::any_of(inputs.begin(), inputs.end(), [](const RemuxInput* input) {
        return !input->segments.empty() && input->segments.front().hls;
    });
    boundary_ = hls ? "at a discontinuity" : "between periods";
    if (created)
        openContainer(path, mediaFormat);
    const unsigned mapped = mapStreams(inputs, created, {includeVideo, includeAudio, includeSubtitles});
    if (output->nb_streams == 0)
        failRemux("No selected media tracks can be saved");
    // matchStream rejects streams the output does not have; this catches the opposite case, a run
    // that brings two streams to an output with three.
    if (mapped != output->nb_streams)
        failRemux(fmt::format("Media track layout changed {}", boundary_));
    // The header needs every stream in place. Opening last also means that a rejected selection
    // fails before an OutputFile is constructed.
    if (created)
        openOutputFile(path);
    interleave(inputs, stop);
}

void Remuxer::openContainer(const std::string& path, const std::string& mediaFormat)
{
    AVFormatContext* context = nullptr;
    // The path only labels the context here; nothing is opened on disk until openOutputFile.
    checkRemuxResult(ffmpeg().allocOutputContext2(&context, nullptr, containerOf(mediaFormat), path.c_str()));
    if (!context)
        throw std::bad_alloc();
    output = context;
}

bool Remuxer::TrackChoice::keeps(int type) const
{
    // Other kinds, such as data and attachments, are dropped.
    return (type == AVMEDIA_TYPE_SUBTITLE && subtitles) || (type == AVMEDIA_TYPE_VIDEO && video) ||
           (type == AVMEDIA_TYPE_AUDIO && audio);
}

unsigned Remuxer::mapStreams(const std::vector<RemuxInput*>& inputs, bool created, TrackChoice choice)
{
    const bool hasAudioTrack =
        std::any_of(inputs.begin(), inputs.end(), [](const RemuxInput* input) { return input->trackType == "audio"; });
    // Counts kept streams by type across all inputs, so the order of the inputs is part of a
    // stream's identity. A video input followed by two audio inputs gives (video, 0), (audio, 0)
    // and (audio, 1), and later runs must list them alike.
    std::map<int, int> keptOfType;
    unsigned mapped = 0;
    for (RemuxInput* input : inputs) {
        input->firstPeriod = created;
        // -1 marks a stream that is not kept; an input without a demuxer gets an empty map.
        input->streamMap.assign(input->input ? input->input->nb_streams : 0, -1);
        for (unsigned i = 0; i < input->streamMap.size(); ++i) {
            const AVStream* stream = input->input->streams[i];
            const int type = stream->codecpar->codec_type;
            if (!choice.keeps(type))
                continue;
            // A separate audio track replaces the audio muxed into video.
            if (hasAudioTrack && type == AVMEDIA_TYPE_AUDIO &&
                (input->trackType == "video" || input->trackType == "muxed"))
                continue;
            // Only 0 is a definite no. A negative answer means the muxer cannot tell, and the
            // stream is let through.
            if (ffmpeg().queryCodec(output->oformat, stream->codecpar->codec_id, FF_COMPLIANCE_NORMAL) == 0)
                failRemux("Selected codec is not supported by the output container; choose another media-format");
            // The ordinal advances only for streams that passed the checks above, so dropped ones
            // leave no gaps.
            const std::pair<int, int> key{type, keptOfType[type]++};
            input->streamMap[i] = created ? addStream(key, *stream) : matchStream(key, stream->codecpar);
            ++mapped;
        }
    }
    return mapped;
}

int Remuxer::matchStream(std::pair<int, int> key, const AVCodecParameters* parameters) const
{
    const auto found = streamKeys.find(key);
    if (found == streamKeys.end() || found->second >= static_cast<int>(output->nb_streams))
        failRemux(fmt::format("Media track layout changed {}", boundary_));
    const auto source = sourceParameters.find(found->second);
    // The header is already written and packets are copied as they are, so a later run cannot
    // bring different parameters.
    if (source == sourceParameters.end() || !sameCodecParameters(source->second, parameters))
        failRemux(fmt::format("Media codec parameters changed {}", boundary_));
    return found->second;
}

int Remuxer::addStream(std::pair<int, int> key, const AVStream& stream)
{
    const FfmpegApi& api = ffmpeg();
    AVStream* out = api.newStream(output, nullptr);
    if (!out)
        failRemux(fmt::format("Media track layout changed {}", boundary_));
    streamKeys[key] = out->index;
    checkRemuxResult(api.parametersCopy(out->codecpar, stream.codecpar));
    AVCodecParameters* copy = api.parametersAlloc();
    if (!copy)
        throw std::bad_alloc();
    // Stored before it is filled, so the destructor frees it even if the copy below fails.
    sourceParameters[out->index] = copy;
    checkRemuxResult(api.parametersCopy(copy, stream.codecpar));
    // A tag from the source container may be invalid in this one; zero lets the muxer choose its
    // own.
    out->codecpar->codec_tag = 0;
    // Only a hint: writeHeader may replace it, which is why writePacket reads the time base from
    // the output stream.
    out->time_base = stream.time_base;
    checkRemuxResult(api.dictCopy(&out->metadata, stream.metadata, 0));
    return out->index;
}

void Remuxer::openOutputFile(const std::string& path)
{
    const FfmpegApi& api = ffmpeg();
    // Created before the I/O context, which keeps a raw pointer to it for the callbacks.
    file = std::make_unique<OutputFile>(path);
    auto* buffer = static_cast<unsigned char*>(api.malloc(kOutputBufferBytes));
    if (!buffer)
        throw std::bad_alloc();
    output->pb = api.ioAllocContext(buffer, kOutputBufferBytes, 1, file.get(), nullptr, writeOutput, seekOutput);
    if (!output->pb) {
        // No context took over the buffer, so the destructor would not find it.
        api.free(buffer);
        throw std::bad_alloc();
    }
    // Stops FFmpeg from flushing after each packet, which would defeat the large buffer.
    output->flush_packets = 0;
    checkRemuxResult(api.writeHeader(output, nullptr));
}

// A merge that holds one packet per input and repeatedly writes the one with the lowest decoding
// time. The times are comparable because inputs deliver them in microseconds.
void Remuxer::interleave(const std::vector<RemuxInput*>& inputs, const std::atomic<uint8_t>* stop)
{
    for (RemuxInput* input : inputs) {
        input->nextPacket();
        if (stopRequested(stop))
            failRemux("Media remux interrupted");
    }
    while (true) {
        RemuxInput* next = nullptr;
        for (RemuxInput* input : inputs) {
            // On a tie the input earlier in the list goes first. A missing decoding time is the
            // smallest value, so such a packet is written at once.
            if (input->hasPacket && (!next || input->packet->dts < next->packet->dts))
                next = input;
        }
        if (!next)
            return;
        writePacket(*next);
        // Refilled only after the write, since both use the same packet object.
        next->nextPacket();
        if (stopRequested(stop))
            failRemux("Media remux interrupted");
    }
}

void Remuxer::writePacket(RemuxInput& input)
{
    AVPacket* packet = input.packet;
    // The packet must come from a kept stream, so that the map holds an output index and not -1.
    const int index = input.streamMap[static_cast<size_t>(packet->stream_index)];
    const AVStream* out = output->streams[index];
    const int type = out->codecpar->codec_type;
    const bool media = type == AVMEDIA_TYPE_VIDEO || type == AVMEDIA_TYPE_AUDIO;
    // Has to precede the rescale, while times are still microseconds: pts 2,000,000 with duration
    // 40,000 gives 2,040,000. Subtitles do not count.
    if (media && packet->pts != kNoTimestamp)
        mediaEnd = std::max(mediaEnd, packet->pts + packet->duration);
    packet->stream_index = index;
    ffmpeg().packetRescaleTs(packet, kMicroseconds, out->time_base);
    // The byte position belonged to the source and means nothing in the new file.
    packet->pos = -1;
    // Done after the rescale, because rounding can make times collide: 1,000,100 and 1,000,400
    // both become 1000 in a millisecond time base, and the second is then raised to 1001.
    if (packet->dts != kNoTimestamp)
        keepDecodingOrder(*packet, index, media);
    checkRemuxResult(ffmpeg().interleavedWriteFrame(output, packet));
    ++packetCounts[index];
}

void Remuxer::keepDecodingOrder(AVPacket& packet, int index, bool media)
{
    // Muxers refuse decoding times that go back; subtitles and data may
    // repeat one, audio and video must advance.
    const auto last = lastDts.find(index);
    if (last != lastDts.end()) {
        // With a last time of 1000, a media packet at dts 990 and pts 995 gets 1001 for both; a
        // subtitle gets 1000. The last times survive from run to run, so this also covers the
        // joins.
        const int64_t lowest = media ? last->second + 1 : last->second;
        if (packet.dts < lowest)
            packet.dts = lowest;
        if (packet.pts != kNoTimestamp && packet.pts < lowest)
            packet.pts = lowest;
    }
    lastDts[index] = packet.dts;
}

std::string Remuxer::finish()
{
    // Nothing was opened, or finish() already ran and released the I/O context; a repeated call
    // returns an empty string.
    if (!output || !output->pb)
        return {};
    const FfmpegApi& api = ffmpeg();
    // What the muxer writes from here on is its index: read back at close
    // rather than followed through its size fix-ups.
    api.ioFlush(output->pb);
    // The flush returns nothing; a failed write shows only in this field.
    checkRemuxResult(output->pb->error);
    file->sealMedia();
    checkRemuxResult(api.writeTrailer(output));
    api.ioFlush(output->pb);
    checkRemuxResult(output->pb->error);
    // Writes still queued report their failure here, as FFmpeg's would.
    checkRemuxResult(file->flush());
    api.free(output->pb->buffer);
    // Leaves pb null, which both the destructor and a second finish() rely on.
    api.ioContextFree(&output->pb);
    return file->close();
}

}  // namespace tulvo::media
