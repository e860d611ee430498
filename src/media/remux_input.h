// The input side of a remux: one selected track's committed segment files,
// a group at a time, read by FFmpeg's demuxer as one stream through custom
// I/O, its packets moved onto the output timeline and cut to the track's
// window. Nothing is decoded. Also the segment readings other media code
// needs: ID3 PRIV timestamps, the HLS WebVTT timestamp map, codec parameter
// comparison and the FFmpeg error check. Worker thread only.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <fstream>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "media/media_state_store.h"
#include "media/segment_body.h"
#include "media/streaming/webvtt_sample.h"

struct AVCodecParameters;
struct AVFormatContext;
struct AVIOContext;
struct AVInputFormat;
struct AVPacket;

namespace tulvo::media {

// FFmpeg's marker for a missing timestamp.
inline constexpr int64_t kNoTimestamp = std::numeric_limits<int64_t>::min();

struct Id3Timestamp {
    int64_t tagLength = 0;  // bytes to skip at the file start
    int64_t timestamp = 0;  // 90 kHz
    bool found = false;
};

// The ID3 tag at the start of an HLS segment and its PRIV transport stream
// timestamp. No tag: length 0.
Id3Timestamp readId3Timestamp(const std::string& path);
Id3Timestamp readId3Timestamp(const SegmentBody& body);
// Microseconds to add to the cue times of an HLS WebVTT file; none without
// a map. Throws "Invalid HLS subtitle timestamp map" for a malformed one.
std::optional<int64_t> webVttTimestampOffset(const std::string& path);
// Throws "Media remux failed: " and FFmpeg's text for a negative code.
void checkRemuxResult(int code);
bool sameCodecParameters(const AVCodecParameters* a, const AVCodecParameters* b);

// Where an input that is remuxed while its track is recorded gets its
// segments: each call waits until the track's next segment is committed.
class SegmentSource {
public:
    virtual ~SegmentSource() = default;
    // A segment as the source hands it over: its bytes too, when they are
    // still in memory.
    struct Taken {
        MediaSegment segment;
        SharedBody body;
    };
    // The track's next segment, taken, when it belongs where the input
    // stands: with `group` null any segment of the input's run (it opens a
    // group), else one that continues `group` (the same initialisation and
    // time offset). None when the next segment belongs elsewhere (it stays
    // for the input that opens it), when the track has ended, or on a stop.
    virtual std::optional<Taken> next(const MediaSegment* group) = 0;
    // The windows of the run's inputs end where the segments known so far
    // say, which later ones may move further: waits until that changes and
    // sets the windows again. True when they may have grown; false once
    // they are final (then set as final), and on a stop.
    virtual bool widenWindow() = 0;
};

class RemuxInput {
public:
    RemuxInput();
    ~RemuxInput();
    RemuxInput(const RemuxInput&) = delete;
    RemuxInput& operator=(const RemuxInput&) = delete;

    // Opens the demuxer over `files`.
    void open();
    // False when every segment has been used.
    bool openNextGroup();
    // An FFmpeg result code; ISO WebVTT samples come out as one packet per cue.
    int readPacket();
    // Makes `packet` the next packet to write on the output timeline, or
    // clears `hasPacket`.
    void nextPacket();

    AVFormatContext* input = nullptr;
    AVIOContext* io = nullptr;
    AVPacket* packet = nullptr;
    AVPacket* samplePacket = nullptr;
    std::vector<streaming::WebVttCue> pendingCues;  // in order, the next at the front index
    size_t nextCue = 0;
    std::vector<std::string> files;
    // The bytes of files[i] in memory, when bodies[i] is set (the vector may
    // be shorter than files): read from here instead of the file.
    std::vector<SharedBody> bodies;
    std::vector<int64_t> fileStarts;
    std::vector<int64_t> fileSkips;
    std::vector<int32_t> streamMap;
    std::ifstream file;
    int64_t position = 0;
    int64_t size = 0;
    int64_t fileIndex = 0;
    bool hasPacket = false;
    bool pending = false;
    std::string trackType;
    const std::atomic<uint8_t>* stopFlag = nullptr;
    std::vector<MediaSegment> segments;
    int64_t nextSegment = 0;
    // Set for an input remuxed while it is recorded: its segments come from
    // here as they are committed (`segments` then holds the first alone, and
    // `nextSegment` counts those taken), and its stream cannot seek.
    SegmentSource* source = nullptr;
    int64_t globalOffset = 0;
    int64_t hlsBase = 0;  // milliseconds
    int64_t groupOffset = 0;
    int64_t groupStart = 0;
    int64_t groupEnd = 0;
    int64_t windowStart = 0;
    int64_t windowEnd = std::numeric_limits<int64_t>::max();
    bool isWebVtt = false;
    // Cues of an HLS WebVTT file without a timestamp map count from the
    // presentation's start (as packagers such as ffmpeg write them): the
    // media origin the run's windows found, in microseconds.
    int64_t unmappedCueOffset = 0;
    bool timestampMapped = false;
    bool isoWebVtt = false;
    int64_t id3Timestamp = 0;
    bool hasId3Timestamp = false;
    int64_t firstFileId3Timestamp = 0;
    bool firstFileHasId3 = false;
    Id3Timestamp firstTag;  // of the open group's first file
    bool firstPeriod = false;
    bool trimAudioOnly = false;
    // open reads packets to complete the streams' parameters; a check that
    // only asks whether the file is media does without.
    bool readStreamInfo = true;
    // The demuxer to read with; none: the one probing the bytes finds.
    const AVInputFormat* format = nullptr;
    // HLS WebVTT cues already written, by their own times and text.
    struct WrittenCue {
        int64_t start = 0;
        int64_t end = 0;
        std::string text;
        auto operator<=>(const WrittenCue&) const = default;
    };
    std::set<WrittenCue> writtenCues;
    std::vector<AVCodecParameters*> savedParameters;
    MediaSegment groupSegment;  // the open group's first segment, when sourced

    // Where each segment of the open HLS group begins in its stream, so that
    // every packet is known by its segment. Segments of another encoder run
    // joined without a discontinuity tag start their timestamps again: the
    // input follows them as at a tagged discontinuity, moving the segment's
    // packets to continue the media before it, once the segment's streams
    // proved to be the group's.
    struct SegmentMark {
        int64_t position = 0;  // in the concatenated stream
        int64_t start = 0;  // milliseconds, from the playlist
        int64_t end = 0;
        std::string path;
        std::string init;
        SharedBody body;  // its bytes in memory, until its shift is settled
        std::optional<int64_t> shift;  // microseconds, settled by its first packet
    };
    std::deque<SegmentMark> marks;
    // Per input stream: where its packets so far end (microseconds, shifts
    // applied) and where the segment of the last one ends (milliseconds).
    struct StreamEnd {
        int64_t end = std::numeric_limits<int64_t>::min();
        int64_t segmentEnd = 0;
    };
    std::map<int, StreamEnd> streamEnds;
    int64_t segmentShift = 0;  // of the latest settled segment
    // Where the playlist end of the packet's segment lies on the output
    // timeline (microseconds); none when unknown.
    std::optional<int64_t> packetSegmentEnd;
    // Where playlist time 0 lies on the output timeline (microseconds).
    int64_t playlistZero = 0;
    // A live recording keeps every packet of a segment that ends within the
    // window: a segment's media may run a frame past the end its playlist
    // duration gives, and the window's end is where the segments end.
    bool keepsSegmentsInWindow = false;

    // FFmpeg's custom I/O callbacks (opaque: the RemuxInput).
    static int readCallback(void* opaque, uint8_t* buffer, int length);
    static int64_t seekCallback(void* opaque, int64_t offset, int whence);

private:
    void closeGroup();
    // Closes the group and forgets its files, to open the next.
    void resetGroup();
    // Opens the group the next segment of `source` begins; false when none.
    bool openSourcedGroup();
    // Appends the next segment of the open group from `source`; false when
    // the group has no more.
    bool appendSourced();
    // Adds a file (and its bytes in memory, if any) to the end of the stream.
    void appendFile(const std::string& path, SharedBody body);
    const SegmentBody* bodyAt(size_t index) const;
    // Whether the window ends after `time`. The window of an input fed while
    // recording may still grow: it waits until it has grown past `time` or
    // is final.
    bool windowReaches(int64_t time);
    // Sets the group's place on the timeline and checks its streams, once
    // its first segment `s` is open.
    void placeGroup(const MediaSegment& s);
    // Places the HLS WebVTT cue in `packet` on the output timeline; false
    // when it is dropped (written before, or outside the recording).
    bool placeHlsCue();
    // Reads the next packet: the pending one, else from this group or the
    // next; false when every segment is used.
    bool readNext();
    // Moves the packet read onto the output timeline; false when it is not
    // to be written (a stream not kept, or outside the window).
    bool placePacket();
    // Notes where the segment `s`, appended at `position`, begins.
    void markSegment(const MediaSegment& s, int64_t position, SharedBody body);
    SegmentMark* markAt(int64_t position);
    // Moves the packet of input stream `index` by its segment's shift,
    // settling the shift with the segment's first audio or video packet.
    void followSegmentClock(int index, bool media);
    void settleShift(SegmentMark& mark, int index, int64_t time);
    // A segment whose timestamps start again must have the group's streams.
    void checkSplicedStreams(const SegmentMark& mark) const;
    // Whether the packet, timed, lies before the window's start.
    bool endsBeforeWindow(bool audio, bool hlsTrack) const;
    bool stopped() const;
};

}  // namespace tulvo::media
