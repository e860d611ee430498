#include "media/remux_input.h"

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <new>
#include <optional>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/mathematics.h>
}

#include "core/log.h"
#include "media/ffmpeg_api.h"
#include "media/remux_clock.h"
#include "media/streaming/client_error.h"

namespace tulvo::media {

namespace {

constexpr int64_t kMaxSearchedTag = 1048576;
constexpr int kIoBufferSize = 65536;
constexpr std::string_view kPrivOwner = "com.apple.streaming.transportStreamTimestamp";
// How far a segment's first packet may stray from where its stream's media
// before it ends (microseconds) before its timestamps count as started
// again: back by more than a few frames, or ahead by far more than an
// encoder's stall.
constexpr int64_t kClockBack = 500000;
constexpr int64_t kClockAhead = 10000000;
// Settled segment marks kept for packets the demuxer still holds back.
constexpr size_t kKeptMarks = 8;

uint32_t bigEndian32(const unsigned char* bytes)
{
    return (uint32_t{bytes[0]} << 24) | (uint32_t{bytes[1]} << 16) | (uint32_t{bytes[2]} << 8) | bytes[3];
}

uint32_t synchsafe32(const unsigned char* bytes)
{
    return (uint32_t{bytes[0] & 0x7fu} << 21) | (uint32_t{bytes[1] & 0x7fu} << 14) |
           (uint32_t{bytes[2] & 0x7fu} << 7) | (bytes[3] & 0x7fu);
}

// Walks the frames of an ID3 tag body; every size is checked against what
// the body holds before anything past the frame header is read.
void findPrivTimestamp(const std::string& body, int majorVersion, Id3Timestamp& result)
{
    const auto* bytes = reinterpret_cast<const unsigned char*>(body.data());
    const size_t total = body.size();
    size_t offset = 0;
    while (offset + 10 <= total) {
        const unsigned char* header = bytes + offset;
        if (header[0] == 0)
            break;  // padding
        const uint64_t frameSize = majorVersion < 4 ? bigEndian32(header + 4) : synchsafe32(header + 4);
        if (frameSize > total - offset - 10)
            break;
        const size_t frameEnd = offset + 10 + static_cast<size_t>(frameSize);
        if (std::string_view(body.data() + offset, 4) == "PRIV" && frameSize == 53) {
            std::string_view frame(body.data() + offset + 10, 53);
            if (frame.substr(0, kPrivOwner.size()) == kPrivOwner && frame[kPrivOwner.size()] == '\0') {
                const auto* value = reinterpret_cast<const unsigned char*>(frame.data()) + kPrivOwner.size() + 1;
                uint64_t timestamp = 0;
                for (int i = 0; i < 8; ++i)
                    timestamp = (timestamp << 8) | value[i];
                if (timestamp < static_cast<uint64_t>(kMpegClock)) {
                    result.timestamp = static_cast<int64_t>(timestamp);
                    result.found = true;
                }
            }
        }
        if (total < frameEnd + 20)
            break;
        offset = frameEnd;
    }
}

int64_t fileSize(const std::string& path)
{
    std::error_code error;
    const auto size = std::filesystem::file_size(path, error);
    if (error)
        throw std::filesystem::filesystem_error("Cannot read media segment", path, error);
    return static_cast<int64_t>(size);
}

int failingIoOpen(AVFormatContext*, AVIOContext**, const char*, int, AVDictionary**)
{
    return AVERROR(EPERM);  // the demuxer reads our segments and nothing else
}

int interruptCallback(void* opaque)
{
    const auto* stop = static_cast<const std::atomic<uint8_t>*>(opaque);
    return stop && stop->load() != 0 ? 1 : 0;
}

// The value of `tag` in an X-TIMESTAMP-MAP line: up to the next ',' or the end.
std::optional<std::string> mapValue(const std::string& line, std::string_view tag)
{
    const size_t at = line.find(tag);
    if (at == std::string::npos)
        return std::nullopt;
    const size_t begin = at + tag.size();
    const size_t end = line.find(',', begin);
    return line.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
}

int64_t parseMpegTs(const std::string& text)
{
    size_t digits = 0;
    if (!text.empty() && text[0] == '-')
        digits = 1;
    if (digits == text.size())
        failRemux("Invalid HLS subtitle timestamp map");
    int64_t value = 0;
    for (size_t i = digits; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9' || value > (kMpegClock - 1) / 10)
            failRemux("Invalid HLS subtitle timestamp map");
        value = value * 10 + (text[i] - '0');
    }
    if (digits == 1)
        value = -value;
    if (value < 0 || value >= kMpegClock)
        failRemux("Invalid HLS subtitle timestamp map");
    return value;
}

// The tag at the start of what `read` (offset, buffer, length -> count) reads.
template <typename Read>
Id3Timestamp id3TimestampOf(Read&& read)
{
    Id3Timestamp result;
    unsigned char header[10];
    if (read(0, reinterpret_cast<char*>(header), sizeof header) != sizeof header ||
        std::string_view(reinterpret_cast<char*>(header), 3) != "ID3")
        return result;
    const int majorVersion = header[3];
    const int flags = header[5];
    const int64_t size = synchsafe32(header + 6);
    result.tagLength = size + 10 + ((flags & 0x10) ? 10 : 0);
    if (size > kMaxSearchedTag)
        return result;
    std::string body(static_cast<size_t>(size), '\0');
    if (read(sizeof header, body.data(), body.size()) != body.size())
        return result;  // short: the caller finds the tag longer than the file
    if (body.size() > 9)
        findPrivTimestamp(body, majorVersion, result);
    return result;
}

}  // namespace

Id3Timestamp readId3Timestamp(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    // Read in order: offsets are where the previous read ended.
    return id3TimestampOf([&in](int64_t, char* out, size_t length) {
        in.read(out, static_cast<std::streamsize>(length));
        return static_cast<size_t>(std::max<std::streamsize>(in.gcount(), 0));
    });
}

Id3Timestamp readId3Timestamp(const SegmentBody& body)
{
    return id3TimestampOf([&body](int64_t offset, char* out, size_t length) {
        return body.read(offset, reinterpret_cast<uint8_t*>(out), length);
    });
}

std::optional<int64_t> webVttTimestampOffset(const std::string& path)
{
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.empty())
            return std::nullopt;
        if (line.rfind("X-TIMESTAMP-MAP=", 0) != 0)
            continue;
        const auto local = mapValue(line, "LOCAL:");
        const auto mpegTs = mapValue(line, "MPEGTS:");
        if (!local || !mpegTs)
            failRemux("Invalid HLS subtitle timestamp map");
        const int64_t ticks = parseMpegTs(*mpegTs);
        int64_t localTime = 0;
        if (ffmpeg().parseTime(&localTime, local->c_str(), 1) < 0 || localTime < 0)
            failRemux("Invalid HLS subtitle timestamp map");
        return ffmpeg().rescaleQ(ticks, kMpegTicks, kMicroseconds) - localTime;
    }
    return std::nullopt;
}

void checkRemuxResult(int code)
{
    if (code >= 0)
        return;
    char text[64] = {};
    if (ffmpeg().strerror(code, text, sizeof text) < 0 && text[0] == '\0')
        snprintf(text, sizeof text, "error %d", code);
    if (code == AVERROR(ENOSPC) || code == AVERROR(EDQUOT))
        throw Failure(FailureKind::DiskFull, std::string("Media remux failed: ") + text);
    failRemux(std::string("Media remux failed: ") + text);
}

bool sameCodecParameters(const AVCodecParameters* a, const AVCodecParameters* b)
{
    if (a->codec_type != b->codec_type || a->codec_id != b->codec_id || a->width != b->width ||
        a->height != b->height || a->sample_rate != b->sample_rate ||
        ffmpeg().channelLayoutCompare(&a->ch_layout, &b->ch_layout) != 0 || a->extradata_size != b->extradata_size)
        return false;
    return a->extradata_size == 0 || std::equal(a->extradata, a->extradata + a->extradata_size, b->extradata);
}

RemuxInput::RemuxInput()
{
    packet = ffmpeg().packetAlloc();
    samplePacket = ffmpeg().packetAlloc();
    if (!packet || !samplePacket) {
        ffmpeg().packetFree(&packet);
        ffmpeg().packetFree(&samplePacket);
        throw std::bad_alloc();
    }
}

RemuxInput::~RemuxInput()
{
    closeGroup();
    const FfmpegApi& api = ffmpeg();
    api.packetFree(&packet);
    api.packetFree(&samplePacket);
    for (AVCodecParameters*& parameters : savedParameters)
        api.parametersFree(&parameters);
}

bool RemuxInput::stopped() const
{
    return stopFlag && stopFlag->load() != 0;
}

void RemuxInput::closeGroup()
{
    const FfmpegApi& api = ffmpeg();
    if (input)
        api.formatCloseInput(&input);
    if (io) {
        api.free(io->buffer);
        api.ioContextFree(&io);
    }
    file.close();
    file.clear();
}

void RemuxInput::open()
{
    const FfmpegApi& api = ffmpeg();
    std::vector<std::string> named = std::move(files);
    std::vector<SharedBody> held = std::move(bodies);
    files.clear();
    bodies.clear();
    held.resize(named.size());
    for (size_t i = 0; i < named.size(); ++i) {
        appendFile(named[i], std::move(held[i]));
        if (i == 0) {
            firstFileHasId3 = firstTag.found;
            firstFileId3Timestamp = firstTag.timestamp;
        }
    }

    auto* buffer = static_cast<unsigned char*>(api.malloc(kIoBufferSize));
    if (!buffer)
        throw std::bad_alloc();
    // A group still being recorded has no end to seek to yet.
    io = api.ioAllocContext(buffer, kIoBufferSize, 0, this, &RemuxInput::readCallback, nullptr,
                            source ? nullptr : &RemuxInput::seekCallback);
    if (!io) {
        api.free(buffer);
        throw std::bad_alloc();
    }
    AVFormatContext* context = api.formatAllocContext();
    if (!context)
        throw std::bad_alloc();
    context->pb = io;
    context->flags |= AVFMT_FLAG_CUSTOM_IO;
    context->io_open = failingIoOpen;
    // MPEG-TS guesses a duration by reading the end of the stream, which a
    // group still being recorded does not have yet; nothing here uses the
    // guess, and an input read to its end either way gives the same packets.
    context->skip_estimate_duration_from_pts = 1;
    context->interrupt_callback.callback = interruptCallback;
    context->interrupt_callback.opaque = const_cast<std::atomic<uint8_t>*>(stopFlag);
    // MPEG-TS keeps `probesize` bytes (5 MB by default) to come back to
    // after reading its header when the input cannot seek: a buffer every
    // group fills before it shrinks again. A segment's tables come first,
    // so a window of the I/O buffer's size finds them; the streams are
    // still analysed over the usual length.
    const int64_t analysed = context->probesize;
    if (source)
        context->probesize = kIoBufferSize;
    // On failure FFmpeg frees the context and leaves our I/O context alone.
    checkRemuxResult(api.formatOpenInput(&context, nullptr, format, nullptr));
    input = context;
    input->probesize = analysed;
    if (readStreamInfo)
        checkRemuxResult(api.formatFindStreamInfo(input, nullptr));

    if (trackType == "subtitle") {
        isoWebVtt = input->nb_streams == 1 && input->streams[0]->codecpar->codec_tag == MKTAG('w', 'v', 't', 't');
        if (isoWebVtt) {
            input->streams[0]->codecpar->codec_type = AVMEDIA_TYPE_SUBTITLE;
            input->streams[0]->codecpar->codec_id = AV_CODEC_ID_WEBVTT;
            input->streams[0]->codecpar->codec_tag = 0;
        }
        if (input->nb_streams != 1 || input->streams[0]->codecpar->codec_type != AVMEDIA_TYPE_SUBTITLE)
            failRemux("Selected subtitle format cannot be remuxed");
    }
}

int RemuxInput::readCallback(void* opaque, uint8_t* buffer, int length)
{
    auto& self = *static_cast<RemuxInput*>(opaque);
    try {
        while (true) {
            if (self.stopped())
                return AVERROR_EXIT;
            if (self.fileIndex >= static_cast<int64_t>(self.files.size())) {
                // A group being recorded goes on with its next segment once it is committed.
                if (self.source == nullptr || !self.appendSourced())
                    return self.stopped() ? AVERROR_EXIT : AVERROR_EOF;
                continue;
            }
            const auto index = static_cast<size_t>(self.fileIndex);
            if (const SegmentBody* body = self.bodyAt(index)) {
                const size_t count = body->read(self.position - self.fileStarts[index] + self.fileSkips[index],
                                                buffer, static_cast<size_t>(length));
                if (count > 0) {
                    self.position += static_cast<int64_t>(count);
                    return static_cast<int>(count);
                }
                ++self.fileIndex;
                continue;
            }
            if (!self.file.is_open()) {
                self.file.clear();
                self.file.open(self.files[index], std::ios::binary);
                if (!self.file)
                    return AVERROR(EIO);
                self.file.seekg(self.position - self.fileStarts[index] + self.fileSkips[index]);
                if (!self.file)
                    return AVERROR(EIO);
            }
            self.file.read(reinterpret_cast<char*>(buffer), length);
            const std::streamsize count = self.file.gcount();
            if (count > 0) {
                self.position += count;
                return static_cast<int>(count);
            }
            if (!self.file.eof())
                return AVERROR(EIO);
            self.file.close();
            self.file.clear();
            ++self.fileIndex;
        }
    } catch (...) {
        return AVERROR(EIO);
    }
}

int64_t RemuxInput::seekCallback(void* opaque, int64_t offset, int whence)
{
    auto& self = *static_cast<RemuxInput*>(opaque);
    if (whence == AVSEEK_SIZE)
        return self.size;
    whence &= ~AVSEEK_FORCE;
    int64_t target = 0;
    switch (whence) {
    case SEEK_SET: target = offset; break;
    case SEEK_CUR: target = self.position + offset; break;
    case SEEK_END: target = self.size + offset; break;
    default: return AVERROR(EINVAL);
    }
    if (target < 0 || target > self.size)
        return AVERROR(EINVAL);
    self.position = target;
    self.fileIndex = 0;
    for (size_t i = 0; i < self.fileStarts.size(); ++i) {
        if (self.fileStarts[i] <= target)
            self.fileIndex = static_cast<int64_t>(i);
    }
    self.file.close();
    self.file.clear();
    return target;
}

const SegmentBody* RemuxInput::bodyAt(size_t index) const
{
    return index < bodies.size() ? bodies[index].get() : nullptr;
}

void RemuxInput::appendFile(const std::string& path, SharedBody body)
{
    const Id3Timestamp tag = body ? readId3Timestamp(*body) : readId3Timestamp(path);
    const int64_t length = body ? body->size() : fileSize(path);
    // A tag that claims more than the file holds marks a damaged segment:
    // skipping it would put every later offset past the data.
    if (tag.tagLength > length)
        failRemux("Invalid ID3 tag in media segment");
    if (files.empty())
        firstTag = tag;
    bodies.resize(files.size());
    files.push_back(path);
    bodies.push_back(std::move(body));
    fileStarts.push_back(size);
    fileSkips.push_back(tag.tagLength);
    size += length - tag.tagLength;
}

void RemuxInput::resetGroup()
{
    closeGroup();
    files.clear();
    bodies.clear();
    fileStarts.clear();
    fileSkips.clear();
    position = 0;
    size = 0;
    fileIndex = 0;
    marks.clear();
}

bool RemuxInput::openNextGroup()
{
    if (source)
        return openSourcedGroup();
    if (nextSegment == static_cast<int64_t>(segments.size()))
        return false;
    resetGroup();

    const MediaSegment s = segments[static_cast<size_t>(nextSegment)];
    const size_t first = static_cast<size_t>(nextSegment);
    if (!s.init.empty())
        files.push_back(s.init);
    files.push_back(s.path);
    ++nextSegment;
    if (trackType != "subtitle") {
        // Segments that share an initialisation segment and a time offset
        // are one stream to the demuxer.
        while (nextSegment < static_cast<int64_t>(segments.size())) {
            const MediaSegment& next = segments[static_cast<size_t>(nextSegment)];
            if (next.init != s.init || next.timeOffset != s.timeOffset)
                break;
            files.push_back(next.path);
            ++nextSegment;
        }
    }
    open();
    const size_t initFiles = s.init.empty() ? 0 : 1;
    for (size_t i = first; i < static_cast<size_t>(nextSegment); ++i)
        markSegment(segments[i], i == first ? 0 : fileStarts[initFiles + i - first], nullptr);
    placeGroup(s);
    return true;
}

bool RemuxInput::openSourcedGroup()
{
    std::optional<SegmentSource::Taken> taken = source->next(nullptr);
    if (!taken)
        return false;
    const MediaSegment& s = taken->segment;
    resetGroup();
    if (segments.empty())
        segments.push_back(s);  // the input's first: its place and kind
    groupSegment = s;
    if (!s.init.empty())
        files.push_back(s.init);
    files.push_back(s.path);
    bodies.resize(files.size() - 1);
    // Before open: reading the streams' parameters may append later segments.
    markSegment(s, 0, taken->body);
    bodies.push_back(std::move(taken->body));
    ++nextSegment;
    open();
    placeGroup(s);
    return true;
}

bool RemuxInput::appendSourced()
{
    // A subtitle segment is a group of its own, as it is when the input is
    // opened on its recorded segments.
    if (trackType == "subtitle")
        return false;
    std::optional<SegmentSource::Taken> next = source->next(&groupSegment);
    if (!next)
        return false;
    // The stream cannot seek back: files read to their end are forgotten
    // (with the bytes they held in memory), so a group of any length holds
    // only the file being read.
    if (fileIndex > 0) {
        const auto done = static_cast<std::ptrdiff_t>(fileIndex);
        files.erase(files.begin(), files.begin() + done);
        bodies.resize(std::max(bodies.size(), static_cast<size_t>(done)));
        bodies.erase(bodies.begin(), bodies.begin() + done);
        fileStarts.erase(fileStarts.begin(), fileStarts.begin() + done);
        fileSkips.erase(fileSkips.begin(), fileSkips.begin() + done);
        fileIndex = 0;
    }
    SharedBody body = next->body;
    appendFile(next->segment.path, std::move(next->body));
    markSegment(next->segment, fileStarts.back(), std::move(body));
    ++nextSegment;
    return true;
}

void RemuxInput::markSegment(const MediaSegment& s, int64_t position, SharedBody body)
{
    // Subtitle cues are placed by their own clock; other kinds of
    // presentation keep their timestamps continuous by their own rules.
    if (!s.hls || trackType == "subtitle")
        return;
    marks.push_back({position, s.start, s.start + s.duration, s.path, s.init, std::move(body), std::nullopt});
}

RemuxInput::SegmentMark* RemuxInput::markAt(int64_t at)
{
    // A packet without a place is one a parser held back to the end of the
    // stream: the latest segment's.
    if (at < 0) {
        const auto settled = std::find_if(marks.rbegin(), marks.rend(), [](const SegmentMark& mark) {
            return mark.shift.has_value();
        });
        return settled == marks.rend() ? nullptr : &*settled;
    }
    const auto after = std::upper_bound(marks.begin(), marks.end(), at,
                                        [](int64_t value, const SegmentMark& mark) { return value < mark.position; });
    return after == marks.begin() ? nullptr : &*std::prev(after);
}

void RemuxInput::followSegmentClock(int index, bool media)
{
    SegmentMark* mark = markAt(packet->pos);
    const int64_t time = packet->dts != kNoTimestamp ? packet->dts : packet->pts;
    // Audio and video keep the clock; subtitles and metadata may be sparse
    // enough to leave gaps of their own, and a packet without time tells
    // nothing.
    const bool clocked = media && time != kNoTimestamp;
    if (mark && !mark->shift && clocked)
        settleShift(*mark, index, time);
    const int64_t shift = mark && mark->shift ? *mark->shift : segmentShift;
    packetSegmentEnd.reset();
    if (mark)
        packetSegmentEnd = mark->end * 1000 + playlistZero;
    if (packet->pts != kNoTimestamp)
        packet->pts += shift;
    if (packet->dts != kNoTimestamp)
        packet->dts += shift;
    if (!clocked)
        return;
    StreamEnd& last = streamEnds[index];
    last.end = std::max(last.end, time + shift + std::max<int64_t>(packet->duration, 0));
    if (mark)
        last.segmentEnd = mark->end;
}

void RemuxInput::settleShift(SegmentMark& mark, int index, int64_t time)
{
    mark.shift = segmentShift;
    const auto last = streamEnds.find(index);
    if (last != streamEnds.end()) {
        // Where the stream goes on, past any segments the recording lacks.
        const int64_t expected = last->second.end + (mark.start - last->second.segmentEnd) * 1000;
        const int64_t jump = time + segmentShift - expected;
        if (jump < -kClockBack || jump > kClockAhead) {
            checkSplicedStreams(mark);
            mark.shift = segmentShift - jump;
            log::notice("media: the timestamps of segment {} start again without a discontinuity tag ({:+.3f} s); "
                        "it is joined as at a discontinuity",
                        mark.path, static_cast<double>(jump) / 1e6);
        }
    }
    segmentShift = *mark.shift;
    mark.body.reset();
    while (marks.size() > kKeptMarks && marks.front().shift)
        marks.pop_front();
}

void RemuxInput::checkSplicedStreams(const SegmentMark& mark) const
{
    RemuxInput probe;
    if (!mark.init.empty())
        probe.files.push_back(mark.init);
    probe.files.push_back(mark.path);
    probe.bodies.resize(probe.files.size() - 1);
    probe.bodies.push_back(mark.body);
    probe.trackType = trackType;
    probe.stopFlag = stopFlag;
    probe.format = input->iformat;
    probe.open();
    if (probe.input->nb_streams != savedParameters.size())
        failRemux("Media track layout changed without a discontinuity tag");
    for (unsigned i = 0; i < probe.input->nb_streams; ++i) {
        if (!sameCodecParameters(probe.input->streams[i]->codecpar, savedParameters[i]))
            failRemux("Media codec parameters changed without a discontinuity tag; lossless concatenation is "
                      "unavailable");
    }
}

void RemuxInput::placeGroup(const MediaSegment& s)
{
    isWebVtt = input->nb_streams == 1 && input->streams[0]->codecpar->codec_id == AV_CODEC_ID_WEBVTT;

    if (s.hls) {
        const std::optional<int64_t> mapped = isWebVtt ? webVttTimestampOffset(s.path) : std::nullopt;
        timestampMapped = mapped.has_value();
        groupOffset = mapped ? *mapped : isWebVtt ? unmappedCueOffset : 0;
        if (firstFileHasId3) {
            hasId3Timestamp = true;
            id3Timestamp = firstFileId3Timestamp;
        }
        groupStart = (s.start - hlsBase) * 1000;
    } else {
        groupOffset = s.period * 1000 - s.timeOffset;
        windowStart = s.period * 1000 + globalOffset;
        groupStart = 0;
    }
    groupEnd = groupStart + s.duration * 1000;
    // A repeated cue overlaps the segment it is repeated in: cues that ended
    // before this one starts cannot come again.
    std::erase_if(writtenCues, [this](const WrittenCue& cue) { return cue.end < groupStart; });

    const FfmpegApi& api = ffmpeg();
    if (savedParameters.empty()) {
        for (unsigned i = 0; i < input->nb_streams; ++i) {
            AVCodecParameters* copy = api.parametersAlloc();
            if (!copy)
                throw std::bad_alloc();
            savedParameters.push_back(copy);
            checkRemuxResult(api.parametersCopy(copy, input->streams[i]->codecpar));
        }
    } else {
        if (input->nb_streams != savedParameters.size())
            failRemux("Media track layout changed during download");
        for (unsigned i = 0; i < input->nb_streams; ++i) {
            if (!sameCodecParameters(input->streams[i]->codecpar, savedParameters[i]))
                failRemux("Media codec parameters changed; lossless concatenation is unavailable");
        }
    }
}

int RemuxInput::readPacket()
{
    const FfmpegApi& api = ffmpeg();
    while (true) {
        while (nextCue < pendingCues.size()) {
            const streaming::WebVttCue cue = std::move(pendingCues[nextCue++]);
            if (cue.text.empty())
                continue;
            api.packetUnref(packet);
            checkRemuxResult(api.newPacket(packet, static_cast<int>(cue.text.size())));
            std::copy(cue.text.begin(), cue.text.end(), packet->data);
            checkRemuxResult(api.packetCopyProps(packet, samplePacket));
            packet->stream_index = samplePacket->stream_index;
            const std::pair<int, const std::string*> sideData[] = {
                {AV_PKT_DATA_WEBVTT_IDENTIFIER, &cue.identifier},
                {AV_PKT_DATA_WEBVTT_SETTINGS, &cue.settings},
            };
            for (const auto& [type, text] : sideData) {
                if (text->empty())
                    continue;
                uint8_t* data = api.packetNewSideData(packet, type, text->size());
                if (!data)
                    throw std::bad_alloc();
                std::copy(text->begin(), text->end(), data);
            }
            return 0;
        }
        pendingCues.clear();
        nextCue = 0;

        const int result = api.readFrame(input, packet);
        if (result < 0 || !isoWebVtt)
            return result;
        try {
            pendingCues = streaming::parseWebVttSample(
                std::string_view(reinterpret_cast<const char*>(packet->data), static_cast<size_t>(packet->size)));
        } catch (const streaming::FormatError&) {
            failRemux("Invalid ISO WebVTT sample");
        }
        api.packetUnref(samplePacket);
        api.packetMoveRef(samplePacket, packet);
    }
}

bool RemuxInput::windowReaches(int64_t time)
{
    while (time >= windowEnd) {
        if (source == nullptr || !source->widenWindow())
            return time < windowEnd;
    }
    return true;
}

bool RemuxInput::placeHlsCue()
{
    const FfmpegApi& api = ffmpeg();
    // The cue's MPEG-TS time is read in the wrapping 33-bit clock relative
    // to its segment.
    const int64_t cueTicks = api.rescaleQ(packet->pts - globalOffset, kMicroseconds, kMpegTicks);
    const int64_t startTicks = api.rescaleQ(groupStart - globalOffset, kMicroseconds, kMpegTicks);
    const int64_t d = api.compareMod(static_cast<uint64_t>(cueTicks), static_cast<uint64_t>(startTicks),
                                     static_cast<uint64_t>(kMpegClock));
    const int64_t start = groupStart + api.rescaleQ(d, kMpegTicks, kMicroseconds);
    const int64_t end = start + packet->duration;
    // A cue keeps its own times, however many segments it spans; one that a
    // packager repeats in the segments it overlaps is written once. Only the
    // track's first segment cuts what began before the recording did.
    const WrittenCue cue{start, end, std::string(reinterpret_cast<const char*>(packet->data),
                                                 static_cast<size_t>(std::max(packet->size, 0)))};
    if (!writtenCues.insert(cue).second)
        return false;
    const int64_t from = nextSegment == 1 ? std::max(start, groupStart) : start;
    windowReaches(end - 1);
    const int64_t to = std::min(end, windowEnd);
    if (to <= from)
        return false;
    packet->pts = from;
    packet->dts = from;
    packet->duration = to - from;
    return true;
}

void RemuxInput::nextPacket()
{
    const FfmpegApi& api = ffmpeg();
    if (!pending)
        api.packetUnref(packet);
    while (readNext()) {
        if (placePacket()) {
            hasPacket = true;
            return;
        }
        api.packetUnref(packet);
    }
    hasPacket = false;
}

bool RemuxInput::readNext()
{
    if (pending) {
        pending = false;
        return true;
    }
    while (true) {
        const int result = readPacket();
        if (result != AVERROR_EOF) {
            checkRemuxResult(result);
            return true;
        }
        if (!openNextGroup())
            return false;
    }
}

bool RemuxInput::placePacket()
{
    const int index = packet->stream_index;
    if (index < 0 || index >= static_cast<int>(streamMap.size()) || streamMap[static_cast<size_t>(index)] < 0)
        return false;
    const AVStream* stream = input->streams[index];
    ffmpeg().packetRescaleTs(packet, stream->time_base, kMicroseconds);
    const int type = stream->codecpar->codec_type;
    packetSegmentEnd.reset();
    if (!marks.empty())
        followSegmentClock(index, type == AVMEDIA_TYPE_AUDIO || type == AVMEDIA_TYPE_VIDEO);
    if (packet->pts != kNoTimestamp)
        packet->pts += globalOffset + groupOffset;
    if (packet->dts != kNoTimestamp)
        packet->dts += globalOffset + groupOffset;

    const bool hlsTrack = !segments.empty() && segments.front().hls;
    if (isWebVtt && hlsTrack)  // a cue with no time has no place on the timeline
        return packet->pts != kNoTimestamp && placeHlsCue();
    if (packet->pts == kNoTimestamp)
        return true;
    const bool audio = stream->codecpar->codec_type == AVMEDIA_TYPE_AUDIO;
    if (endsBeforeWindow(audio, hlsTrack))
        return false;
    // Past the window: the window is final here.
    return windowReaches(packet->pts) ||
           (keepsSegmentsInWindow && packetSegmentEnd && *packetSegmentEnd <= windowEnd);
}

bool RemuxInput::endsBeforeWindow(bool audio, bool hlsTrack) const
{
    const int64_t end = packet->pts + packet->duration;
    if (firstPeriod)
        return trimAudioOnly && audio && end <= windowStart;
    if (audio && !hlsTrack)
        return packet->pts < windowStart;
    return end <= windowStart;
}

}  // namespace tulvo::media
