// The output side of a remux: one MP4, Matroska or WebVTT file written from
// the tracks' RemuxInputs, packets copied as they are and interleaved by
// decoding time, with one stream layout kept across every run of segments
// written into it. Also the placement of an HLS run or a live recording on
// the output timeline. Worker thread only.
#pragma once

#include <atomic>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

struct AVCodecParameters;
struct AVFormatContext;
struct AVPacket;
struct AVStream;

namespace tulvo::media {

class OutputFile;
class RemuxInput;

// Sets every input's window and global offset for one run. recordStartMs
// is read and written: the caller first passes kNoTimestamp, and a live
// recording's later runs keep the start the first one found. An unbounded
// common end stays the largest value.
void computeLiveWindows(const std::vector<RemuxInput*>& inputs, int64_t originMs, int64_t endLimit,
                        int64_t& recordStartMs, bool firstPeriod, bool live, const std::string& mediaFormat,
                        bool trimToCommonEnd);
// The two halves of computeLiveWindows. placeLiveRun settles what the
// run's first segments decide: the origin, the window starts, the global
// offsets and a live recording's start (Matroska: at a video key frame).
void placeLiveRun(const std::vector<RemuxInput*>& inputs, int64_t originMs, int64_t& recordStartMs,
                  bool firstPeriod, bool live, const std::string& mediaFormat);
// liveWindowEnd gives where the run's window ends (microseconds), from
// the end of each input's segments (`ends`, milliseconds, kNoTimestamp for
// none) as far as they are known. Ends only grow as segments come, and so
// does the answer; a `final` one also fails a live run whose tracks do not
// overlap.
int64_t liveWindowEnd(const std::vector<RemuxInput*>& inputs, const std::vector<int64_t>& ends, int64_t originMs,
                      int64_t endLimit, int64_t recordStartMs, bool live, bool trimToCommonEnd, bool final);
// The end of an input's last segment (milliseconds); kNoTimestamp for none.
int64_t segmentsEnd(const RemuxInput& input);

class Remuxer {
public:
    Remuxer();
    ~Remuxer();
    Remuxer(const Remuxer&) = delete;
    Remuxer& operator=(const Remuxer&) = delete;

    // Writes one run of segments; the first call creates the file at path.
    void write(const std::vector<RemuxInput*>& inputs, const std::string& path, const std::string& mediaFormat,
               bool includeVideo, bool includeAudio, bool includeSubtitles, const std::atomic<uint8_t>* stop);
    // Writes the trailer, closes the file and returns its outputDigest
    // (media_cache.h).
    std::string finish();

    // (media type, ordinal among the kept streams of that type) -> output stream.
    std::map<std::pair<int, int>, int> streamKeys;
    std::map<int, int64_t> packetCounts;
    std::map<int, int64_t> lastDts;
    // Where the audio and video written so far end on the output timeline
    // (microseconds); kNoTimestamp before any.
    int64_t mediaEnd = std::numeric_limits<int64_t>::min();

private:
    // Which kinds of stream the output keeps.
    struct TrackChoice {
        bool video = true;
        bool audio = true;
        bool subtitles = true;
        bool keeps(int type) const;
    };

    void openContainer(const std::string& path, const std::string& mediaFormat);
    // Maps each input's kept streams to output streams: new ones on the
    // first run, the same ones, checked, on later runs. Returns how many.
    unsigned mapStreams(const std::vector<RemuxInput*>& inputs, bool created, TrackChoice choice);
    int matchStream(std::pair<int, int> key, const AVCodecParameters* parameters) const;
    int addStream(std::pair<int, int> key, const AVStream& stream);
    void openOutputFile(const std::string& path);
    // Writes the inputs' packets in decoding order until all are drained.
    void interleave(const std::vector<RemuxInput*>& inputs, const std::atomic<uint8_t>* stop);
    void writePacket(RemuxInput& input);
    void keepDecodingOrder(AVPacket& packet, int index, bool media);

    // Per output stream, the parameters of the input stream that made it.
    // Later runs compare with these: a muxer may rewrite its own stream's
    // (MP4 gives ADTS AAC its AudioSpecificConfig on the first packet).
    std::map<int, AVCodecParameters*> sourceParameters;
    // Where the run being written joins the one before: HLS runs meet at a
    // discontinuity, DASH ones between periods.
    const char* boundary_ = "between periods";
    AVFormatContext* output = nullptr;
    std::unique_ptr<OutputFile> file;  // output's I/O writes into it
};

}  // namespace tulvo::media
