// Remuxing committed segment files into one output: ffmpeg's own HLS and
// DASH recordings remuxed to MP4 and Matroska and read back by ffprobe, the
// segment readings a damaged file must fail cleanly in, and the placement
// of runs on the output timeline; the assembly of recorded segments into
// a staging file and its publication.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <functional>
#include <future>
#include <limits>
#include <map>
#include <memory>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/packet.h>
#include <libavformat/avformat.h>
}

#include "core/text.h"
#include "http/servers.h"
#include "media/failure.h"
#include "media/media_cache.h"
#include "media/media_fixtures.h"
#include "media/output_file.h"
#include "media/output_runs.h"
#include "media/remux_input.h"
#include "media/publication.h"
#include "media/remuxer.h"
#include "media/segment_body.h"
#include "media/segment_check.h"

namespace tulvo::media {
namespace {

using test::fixturePath;
using test::makeFixtures;

// Fixture playlists and folders become MediaSegment rows, RemuxInput opens the rows of one track,
// computeLiveWindows or runWindowEnd settles where they end on the output timeline, and Remuxer
// writes them; ffprobe and ffmpeg then judge the result. An input is opened before it is written,
// and finish comes after the last write. The assembly tests add ids and digests to the rows and
// work one level up, with assembleOutput for a full list or OutputStream for rows handed over one
// by one, and compare the packets of both. Row times are in milliseconds, windows and offsets in
// microseconds.
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

// What one RemuxInput is fed: type becomes its trackType and the rows are passed on in the order
// they stand here, so they have to be in playing order.
struct OutputTrack {
    std::string type;
    std::vector<MediaSegment> segments;
};

// Gives the quoted value of an attribute, or an empty string when the line has none of that name.
// For a line holding BYTERANGE="800@0", the search for BYTERANGE=" finds the start, begin skips
// the name and the two characters =", and the text up to the next quote, 800@0, is returned.
std::string attribute(const std::string& line, const std::string& name)
{
    const size_t at = line.find(name + "=\"");
    if (at == std::string::npos)
        return {};
    const size_t begin = at + name.size() + 2;
    return line.substr(begin, line.find('"', begin) - begin);
}

// "length@offset" cut out of file into its own file, as the pipeline stores
// byte-range segments.
std::string cutRange(const std::string& file, const std::string& range, const std::string& target)
{
    // The range has to carry its offset: "1000@800" copies bytes 800 to 1799. An offset past the
    // end of the file makes substr throw, while a length past the end is cut short.
    const size_t at = range.find('@');
    const size_t length = std::stoul(range.substr(0, at));
    const size_t offset = std::stoul(range.substr(at + 1));
    test::writeBytes(target, test::readBytes(file).substr(offset, length));
    return target;
}

// The segments of an HLS media playlist as committed rows.
OutputTrack hlsTrack(const std::string& playlist, const std::string& type, const std::string& workDir)
{
    // Walks the playlist once and keeps what the tags said until a segment's address line comes.
    // The init section stays in force until another EXT-X-MAP replaces it, whereas a byte range
    // belongs to one segment and is dropped after it.
    OutputTrack track{type, {}};
    const std::string folder = std::filesystem::path(playlist).parent_path().string() + "/";
    std::istringstream lines(test::readBytes(playlist));
    std::string line;
    std::string init;
    std::string range;
    double duration = 0;
    double start = 0;
    while (std::getline(lines, line)) {
        if (line.rfind("#EXT-X-MAP:", 0) == 0) {
            init = folder + attribute(line, "URI");
            const std::string initRange = attribute(line, "BYTERANGE");
            if (!initRange.empty())
                init = cutRange(init, initRange, workDir + "/init.mp4");
        } else if (line.rfind("#EXTINF:", 0) == 0) {
            // Skips the 8 characters of the tag; stod stops at the comma, so "#EXTINF:0.5,title"
            // gives 0.5.
            duration = std::stod(line.substr(8));
        } else if (line.rfind("#EXT-X-BYTERANGE:", 0) == 0) {
            range = line.substr(17);
        } else if (!line.empty() && line[0] != '#') {
            // A line that is neither empty nor a tag names a segment, relative to the playlist's
            // folder. It closes the description the tags above it began.
            MediaSegment segment;
            segment.path = folder + line;
            // The count of rows so far makes the name of the cut file unique within this track, so
            // an earlier segment's bytes are not overwritten.
            if (!range.empty())
                segment.path = cutRange(segment.path, range,
                                        workDir + "/seg" + std::to_string(track.segments.size()) + ".m4s");
            // Left in place, the range would also be applied to the next segment, even one that is
            // a whole file.
            range.clear();
            segment.init = init;
            segment.type = type;
            segment.hls = true;
            // The start is summed in seconds and rounded once per row, so rounding errors don't
            // build up: with durations of 0.5334 s the fourth row starts at 1600 ms, where adding
            // the rounded 533 three times would give 1599.
            segment.start = std::llround(start * 1000);
            segment.duration = std::llround(duration * 1000);
            start += duration;
            track.segments.push_back(segment);
        }
    }
    return track;
}

// Builds rows from the fixture's numbering, which starts at 1: stream 0 and i = 3 give
// chunk-stream0-00003.m4s with a start of 1000 ms at the default duration. Times are nominal and
// not read from the media. The rows share one init section, and hls is left unset.
OutputTrack dashTrack(const std::string& folder, int stream, int count, const std::string& type,
                      int64_t durationMs = 500)
{
    OutputTrack track{type, {}};
    for (int i = 1; i <= count; ++i) {
        MediaSegment segment;
        segment.init = folder + "/init-stream" + std::to_string(stream) + ".m4s";
        char name[64];
        std::snprintf(name, sizeof name, "/chunk-stream%d-%05d.m4s", stream, i);
        segment.path = folder + name;
        segment.type = type;
        segment.start = (i - 1) * durationMs;
        segment.duration = durationMs;
        track.segments.push_back(segment);
    }
    return track;
}

// One input per track, each opened here because the window and write calls that follow work on
// opened inputs. The inputs sit behind unique_ptr so that their addresses hold while the vector
// grows; pointers hands those addresses out.
std::vector<std::unique_ptr<RemuxInput>> openInputs(const std::vector<OutputTrack>& tracks)
{
    std::vector<std::unique_ptr<RemuxInput>> inputs;
    for (const OutputTrack& track : tracks) {
        auto input = std::make_unique<RemuxInput>();
        input->trackType = track.type;
        input->segments = track.segments;
        EXPECT_TRUE(input->openNextGroup());
        inputs.push_back(std::move(input));
    }
    return inputs;
}

// The pointers are borrowed: they are good for as long as the vector they were taken from keeps
// its inputs.
std::vector<RemuxInput*> pointers(const std::vector<std::unique_ptr<RemuxInput>>& inputs)
{
    std::vector<RemuxInput*> raw;
    for (const auto& input : inputs)
        raw.push_back(input.get());
    return raw;
}

// The csv writer with p=0 leaves out the section names, so the text holds bare values, one line
// per stream or packet and commas between the fields of one. Trailing newlines go, which lets
// callers compare with a literal or pass the text to stod.
std::string probe(const std::string& entries, const std::string& file)
{
    std::string text = test::commandOutput("ffprobe -v error -show_entries " + entries + " -of csv=p=0 '" + file + "'");
    while (!text.empty() && text.back() == '\n')
        text.pop_back();
    return text;
}

// A muxed HLS playlist gives one input that carries both streams, while DASH gives a video and an
// audio input; both shapes have to come out as one h264 and one aac stream, in that order, in
// either container.
TEST(Remux, RecordingsRemuxToOneFileOfTheSourceDurationAndCodecs)
{
    struct Case {
        const char* name;
        const char* set;
        const char* reference;  // whose ffprobe duration the output must match
        bool hls;
    };
    const Case cases[] = {
        {"ts HLS", "ts", "ts/index.m3u8", true},
        {"fMP4 byte-range HLS", "fmp4", "fmp4/index.m3u8", true},
        {"DASH template", "dash", "dash/manifest.mpd", false},
    };
    for (const Case& c : cases) {
        makeFixtures(c.set);
        for (const std::string format : {"mp4", "mkv"}) {
            SCOPED_TRACE(std::string(c.name) + " to " + format);
            const test::TempDir work;
            std::vector<OutputTrack> tracks;
            if (c.hls)
                tracks.push_back(hlsTrack(fixturePath(c.reference), "muxed", work.path()));
            else
                tracks = {dashTrack(fixturePath("dash"), 0, 4, "video"), dashTrack(fixturePath("dash"), 2, 5, "audio")};
            auto inputs = openInputs(tracks);
            if (c.hls) {
                int64_t recordStart = kNoTimestamp;
                // The three flags are first period, live and trim: a recording on demand, starting
                // with its first run and not cut. No recording start is known yet, hence
                // kNoTimestamp.
                computeLiveWindows(pointers(inputs), 0, kMax, recordStart, true, false, format, false);
            }
            const std::string output = work.path() + "/out." + format;
            Remuxer remuxer;
            // The three flags choose video, audio and subtitles, in this order.
            remuxer.write(pointers(inputs), output, format, true, true, false, nullptr);
            remuxer.finish();

            EXPECT_EQ(probe("stream=codec_name", output), "h264\naac");
            // The fixture keeps the duration measured on its source in a file beside the playlist
            // or manifest, so the expected value does not come from the code under test.
            const double expected = std::stod(test::readBytes(fixturePath(c.reference) + ".duration"));
            EXPECT_NEAR(std::stod(probe("format=duration", output)), expected, 0.5);
            // Decodes the whole output and throws the frames away. Errors go to the captured text
            // through 2>&1, so an empty string means the file was read to its end without a
            // complaint from ffmpeg.
            EXPECT_EQ(test::commandOutput("ffmpeg -v error -i '" + output + "' -f null - 2>&1"), "");
            EXPECT_GT(remuxer.packetCounts[0], 0);
            EXPECT_GT(remuxer.packetCounts[1], 0);
        }
    }
}

TEST(Remux, SelectionDropsStreamsAndContainerRefusesWhatItCannotHold)
{
    makeFixtures("master");
    const test::TempDir work;
    const OutputTrack video = hlsTrack(fixturePath("master/stream_0.m3u8"), "video", work.path());
    const OutputTrack subtitles = hlsTrack(fixturePath("master/stream_0_vtt.m3u8"), "subtitle", work.path());

    {
        // Each block opens its inputs anew, because a write reads packets from them and they could
        // not serve a second output from the start.
        auto inputs = openInputs({video, subtitles});
        Remuxer remuxer;
        try {
            // With the subtitle flag on, the WebVTT stream is asked for, and MP4 has to be refused
            // before an output without the subtitles passes as a success.
            remuxer.write(pointers(inputs), work.path() + "/out.mp4", "mp4", true, true, true, nullptr);
            FAIL() << "MP4 took a WebVTT stream";
        } catch (const Failure& error) {
            EXPECT_STREQ(error.what(),
                         "Selected codec is not supported by the output container; choose another media-format");
        }
    }
    {
        // Matroska holds the cues.
        auto inputs = openInputs({video, subtitles});
        int64_t recordStart = kNoTimestamp;
        computeLiveWindows(pointers(inputs), 0, kMax, recordStart, true, false, "mkv", false);
        Remuxer remuxer;
        remuxer.write(pointers(inputs), work.path() + "/subs.mkv", "mkv", true, true, true, nullptr);
        remuxer.finish();
        EXPECT_EQ(probe("stream=codec_name", work.path() + "/subs.mkv"), "h264\nwebvtt");
    }
    {
        auto inputs = openInputs({video, subtitles});
        Remuxer remuxer;
        try {
            // Asks for audio alone, while the inputs hold video and subtitles. Nothing is left to
            // write, and that has to be an error and not an empty file.
            remuxer.write(pointers(inputs), work.path() + "/none.mkv", "mkv", false, true, false, nullptr);
            FAIL() << "an output without streams was written";
        } catch (const Failure& error) {
            EXPECT_STREQ(error.what(), "No selected media tracks can be saved");
        }
    }
}

// One Remuxer takes several write calls before its finish. The first call fixes the streams of the
// output, and a later call has to bring streams that fit them.
TEST(Remux, LaterRunsKeepTheOutputLayout)
{
    makeFixtures("dash");
    const test::TempDir work;
    const std::string folder = fixturePath("dash");
    OutputTrack first = dashTrack(folder, 0, 4, "video");
    OutputTrack second = first;
    // Of the four 500 ms rows the first run keeps the ones at 0 and 500, and the second the ones
    // at 1000 and 1500, so their times continue without a gap.
    first.segments.resize(2);
    second.segments.erase(second.segments.begin(), second.segments.begin() + 2);

    // Two runs of one representation continue one video stream.
    const std::string output = work.path() + "/runs.mkv";
    Remuxer remuxer;
    for (const OutputTrack& run : {first, second}) {
        auto inputs = openInputs({run});
        remuxer.write(pointers(inputs), output, "mkv", true, true, false, nullptr);
    }
    remuxer.finish();
    // A single line is expected: a second run that opened a stream of its own would give two.
    EXPECT_EQ(probe("stream=codec_name,width", output), "h264,160");
    EXPECT_NEAR(std::stod(probe("format=duration", output)), 2.0, 0.5);
    EXPECT_EQ(test::commandOutput("ffmpeg -v error -i '" + output + "' -f null - 2>&1"), "");

    // The other representation's stream cannot follow in the same output.
    Remuxer changed;
    auto inputs = openInputs({first});
    changed.write(pointers(inputs), work.path() + "/changed.mkv", "mkv", true, true, false, nullptr);
    // Stream 1 of the fixture is video as well, so the type matches the layout and only the codec
    // parameters can be the ground for refusing it.
    auto other = openInputs({dashTrack(folder, 1, 2, "video")});
    try {
        changed.write(pointers(other), work.path() + "/changed.mkv", "mkv", true, true, false, nullptr);
        FAIL() << "a stream of other codec parameters was appended";
    } catch (const Failure& error) {
        EXPECT_STREQ(error.what(), "Media codec parameters changed between periods");
    }
}

// Writes the ten-byte ID3v2.4 header and the frames. The size goes out as four bytes of seven bits
// each, as ID3 asks: 2000000 becomes 00 7a 09 00. It is a parameter of its own, not taken from the
// frames, so that a test can declare a size that does not match.
std::string id3Tag(const std::string& frames, uint32_t size)
{
    std::string tag = "ID3";
    tag += '\x04';
    tag += '\0';
    tag += '\0';
    for (int shift : {21, 14, 7, 0})
        tag += static_cast<char>((size >> shift) & 0x7f);
    return tag + frames;
}

// The default of 53 is the true length of the frame's content: 44 characters of owner name, the
// zero byte that ends it and the 8-byte timestamp. With its own ten-byte header the frame takes 63
// bytes, the size the tests give the tag.
std::string privFrame(uint64_t timestamp, uint32_t declaredSize = 53)
{
    std::string frame = "PRIV";
    for (int shift : {21, 14, 7, 0})
        frame += static_cast<char>((declaredSize >> shift) & 0x7f);
    frame += std::string(2, '\0');
    frame += "com.apple.streaming.transportStreamTimestamp";
    frame += '\0';
    for (int shift = 56; shift >= 0; shift -= 8)
        frame += static_cast<char>((timestamp >> shift) & 0xff);
    return frame;
}

TEST(Remux, Id3TagsAreReadWithinTheirBounds)
{
    struct Case {
        const char* name;
        std::string bytes;
        // Counts the tag's header too: a declared size of 63 gives 73, where the media begins. It
        // has to be right even when no timestamp is accepted, because the reader must still get
        // past the tag.
        int64_t tagLength;
        bool found;
        int64_t timestamp;
    };
    // A transport stream clock has 33 bits, so 2^33 is the first value out of range. The frame
    // that declares 200 bytes would run past the 63 of its tag. The large tag is backed by enough
    // bytes to be whole, so its length is still reported as 2000010 although its frame is not
    // looked at.
    const Case cases[] = {
        {"PRIV timestamp", id3Tag(privFrame(900000), 63) + "media", 73, true, 900000},
        {"timestamp of 2^33 ignored", id3Tag(privFrame(uint64_t{1} << 33), 63) + "media", 73, false, 0},
        {"frame longer than its tag", id3Tag(privFrame(900000, 200), 63) + "media", 73, false, 0},
        {"tag over 1 MiB skipped unsearched", id3Tag(privFrame(900000), 2000000) + std::string(2000000, '\0'),
         2000010, false, 0},
        {"no tag", "\x47 plain transport stream", 0, false, 0},
    };
    const test::TempDir work;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = work.path() + "/segment";
        test::writeBytes(path, c.bytes);
        const Id3Timestamp tag = readId3Timestamp(path);
        EXPECT_EQ(tag.tagLength, c.tagLength);
        EXPECT_EQ(tag.found, c.found);
        EXPECT_EQ(tag.timestamp, c.timestamp);
    }
}

TEST(Remux, DamagedSegmentsFailWithTheirError)
{
    makeFixtures("ts");
    const test::TempDir work;
    const std::string segment = test::readBytes(fixturePath("ts/seg000.ts"));
    struct Case {
        const char* name;
        std::string bytes;
        const char* error;
    };
    const Case cases[] = {
        // The tag claims 1000 bytes the file does not hold.
        {"ID3 size past the file end", id3Tag(privFrame(900000), 1000), "Invalid ID3 tag in media segment"},
        {"not media", "neither TS nor MP4", "Media remux failed: Invalid data found when processing input"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = work.path() + "/bad.ts";
        test::writeBytes(path, c.bytes);
        MediaSegment row;
        row.path = path;
        row.type = "muxed";
        row.hls = true;
        RemuxInput input;
        input.trackType = "muxed";
        input.segments = {row};
        try {
            // The failure has to come from opening the group, before a window is set or a packet
            // is read.
            input.openNextGroup();
            FAIL() << "a damaged segment opened";
        } catch (const Failure& error) {
            EXPECT_STREQ(error.what(), c.error);
        }
    }

    // A valid tag in front of a segment is skipped and its timestamp kept.
    const std::string tagged = work.path() + "/tagged.ts";
    // 126000 ticks of the 90 kHz clock are 1.4 s. The tag is 73 bytes long, and what follows it is
    // an undamaged segment.
    test::writeBytes(tagged, id3Tag(privFrame(126000), 63) + segment);
    MediaSegment row;
    row.path = tagged;
    row.type = "muxed";
    row.hls = true;
    row.duration = 500;
    RemuxInput input;
    input.trackType = "muxed";
    input.segments = {row};
    ASSERT_TRUE(input.openNextGroup());
    EXPECT_TRUE(input.hasId3Timestamp);
    EXPECT_EQ(input.id3Timestamp, 126000);
    // The size the input reports is that of the media without the 73 bytes of the tag, so FFmpeg
    // sees a segment that begins at offset 0.
    EXPECT_EQ(input.size, static_cast<int64_t>(segment.size()));
    // 0x10000 is FFmpeg's AVSEEK_SIZE, a question for the size and not a move. Of the real seeks,
    // the one to the very end is allowed; one byte further gives -22, which is EINVAL.
    EXPECT_EQ(RemuxInput::seekCallback(&input, 0, 0x10000), input.size);
    EXPECT_EQ(RemuxInput::seekCallback(&input, input.size, SEEK_SET), input.size);
    EXPECT_EQ(RemuxInput::seekCallback(&input, input.size + 1, SEEK_SET), -22);
}

// MP4 stores its numbers with the highest byte first: 1000 becomes 00 00 03 e8.
std::string be32(uint32_t value)
{
    std::string bytes;
    for (int shift : {24, 16, 8, 0})
        bytes += static_cast<char>((value >> shift) & 0xff);
    return bytes;
}

// The size field counts its own four bytes and the four of the type, so an empty box such as vtte
// is 8 bytes long.
std::string box(const std::string& type, const std::string& payload)
{
    return be32(static_cast<uint32_t>(8 + payload.size())) + type + payload;
}

// The four zero bytes are the version and the flags. Boxes that need a flag set, such as tkhd and
// url here, are built with box and spell these bytes out.
std::string fullBox(const std::string& type, const std::string& payload)
{
    return box(type, std::string(4, '\0') + payload);
}

// An MP4 file with one ISO WebVTT track of the samples given, one second each.
std::string isoWebVttFile(const std::vector<std::string>& samples)
{
    // The identity matrix of 36 bytes that the movie and track headers both carry: two entries of
    // 1.0 as 16.16 fixed point and the last as 2.30, with zeros between.
    const std::string matrix = be32(0x10000) + std::string(12, '\0') + be32(0x10000) + std::string(12, '\0') +
                               be32(0x40000000);
    // In units of the timescale of 1000 written into both mvhd and mdhd: three samples last 3000.
    const uint32_t duration = static_cast<uint32_t>(samples.size()) * 1000;
    std::string sizes;
    std::string data;
    for (const std::string& sample : samples) {
        sizes += be32(static_cast<uint32_t>(sample.size()));
        data += sample;
    }
    const std::string ftyp = box("ftyp", "isom" + be32(0) + "isomiso6");
    // The sample table holds the absolute position of the media data, which lies behind this very
    // box. The position is therefore a parameter, and the box is built once to learn its size and
    // once more with the true value.
    auto moov = [&](uint32_t dataOffset) {
        const std::string mvhd = fullBox("mvhd", std::string(8, '\0') + be32(1000) + be32(duration) + be32(0x10000) +
                                                     std::string("\x01\x00", 2) + std::string(10, '\0') + matrix +
                                                     std::string(24, '\0') + be32(2));
        const std::string tkhd =
            box("tkhd", std::string("\0\0\0\x03", 4) + std::string(8, '\0') + be32(1) + be32(0) + be32(duration) +
                            std::string(16, '\0') + matrix + be32(0) + be32(0));
        // The two bytes 55 c4 are the language code "und", packed as three letters of five bits.
        const std::string mdhd = fullBox("mdhd", std::string(8, '\0') + be32(1000) + be32(duration) + "\x55\xc4" +
                                                     std::string(2, '\0'));
        const std::string hdlr = fullBox("hdlr", be32(0) + "text" + std::string(13, '\0'));
        const std::string dinf = box("dinf", fullBox("dref", be32(1) + box("url ", std::string("\0\0\0\x01", 4))));
        const std::string entry = box("wvtt", std::string(6, '\0') + "\x00\x01" + box("vttC", "WEBVTT"));
        // All samples lie in one chunk: stts gives them a common duration of 1000, stsc puts the
        // full count into chunk 1, stsz lists their sizes in order and stco has the chunk's single
        // position.
        const std::string stbl =
            box("stbl", fullBox("stsd", be32(1) + entry) +
                            fullBox("stts", be32(1) + be32(static_cast<uint32_t>(samples.size())) + be32(1000)) +
                            fullBox("stsc", be32(1) + be32(1) + be32(static_cast<uint32_t>(samples.size())) + be32(1)) +
                            fullBox("stsz", be32(0) + be32(static_cast<uint32_t>(samples.size())) + sizes) +
                            fullBox("stco", be32(1) + be32(dataOffset)));
        const std::string minf = box("minf", fullBox("nmhd", "") + dinf + stbl);
        return box("moov", mvhd + box("trak", tkhd + box("mdia", mdhd + hdlr + minf)));
    };
    // The offset is four bytes wide whatever its value, so moov(0) is exactly as long as the final
    // box. The 8 added bytes are the header of mdat.
    const uint32_t offset = static_cast<uint32_t>(ftyp.size() + moov(0).size() + 8);
    return ftyp + moov(offset) + box("mdat", data);
}

TEST(Remux, IsoWebVttSamplesBecomeCuePacketsAndDamagedOnesFail)
{
    // The cue has an identifier in front of its text; the packet has to start with the text, so
    // the iden box may not leak into the data.
    const std::string cue = box("vttc", box("iden", "cue-1") + box("payl", "Hello"));
    // The payload box claims more bytes than its sample holds.
    const std::string overlong = box("vttc", be32(100) + "payl" + "Bye");
    const test::TempDir work;
    const std::string path = work.path() + "/subs.mp4";
    // The second sample is an empty cue, which holds no text and fills a stretch of time where
    // nothing is shown.
    test::writeBytes(path, isoWebVttFile({cue, box("vtte", ""), overlong}));

    MediaSegment row;
    row.path = path;
    row.type = "subtitle";
    row.duration = 3000;
    RemuxInput input;
    input.trackType = "subtitle";
    input.segments = {row};
    ASSERT_TRUE(input.openNextGroup());
    EXPECT_TRUE(input.isoWebVtt);
    EXPECT_TRUE(input.isWebVtt);
    // No Remuxer takes part here, so the map from input stream to output stream, which reading
    // packets relies on, is filled in by hand.
    input.streamMap = {0};
    input.nextPacket();
    ASSERT_TRUE(input.hasPacket);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(input.packet->data), 5), "Hello");
    try {
        // This one call has to pass over the empty cue and go on to the third sample, whose payl
        // box claims 100 bytes while the sample as a whole has 19.
        input.nextPacket();
        FAIL() << "a cue box longer than its sample was read";
    } catch (const Failure& error) {
        EXPECT_STREQ(error.what(), "Invalid ISO WebVTT sample");
    }
}

TEST(Remux, WebVttTimestampMapsGiveTheirOffset)
{
    struct Case {
        const char* name;
        const char* header;
        int64_t offset;  // -1: the map is refused; -2: there is none
    };
    // The offset is MPEGTS over 90000 less LOCAL, in microseconds: 900000 ticks are 10 s, and a
    // local time of 1 s leaves 9000000. The two parts may come in either order and lines may end
    // in \r\n. A map that stands after the header's blank line is cue text and counts as no map.
    // 8589934592 is 2^33, the first value that does not fit the clock.
    const Case cases[] = {
        {"ten seconds", "WEBVTT\nX-TIMESTAMP-MAP=MPEGTS:900000,LOCAL:00:00:00.000\n\n", 10000000},
        {"local time subtracted", "WEBVTT\r\nX-TIMESTAMP-MAP=LOCAL:00:00:01.000,MPEGTS:900000\r\n\r\n", 9000000},
        {"no map", "WEBVTT\n\n00:00.000 --> 00:01.000\nX-TIMESTAMP-MAP=MPEGTS:1,LOCAL:0\n", -2},
        {"negative MPEGTS", "WEBVTT\nX-TIMESTAMP-MAP=MPEGTS:-1,LOCAL:00:00:00.000\n\n", -1},
        {"MPEGTS past 33 bits", "WEBVTT\nX-TIMESTAMP-MAP=MPEGTS:8589934592,LOCAL:00:00:00.000\n\n", -1},
        {"MPEGTS overflowing", "WEBVTT\nX-TIMESTAMP-MAP=MPEGTS:99999999999999999999999,LOCAL:0\n\n", -1},
        {"no LOCAL", "WEBVTT\nX-TIMESTAMP-MAP=MPEGTS:900000\n\n", -1},
    };
    const test::TempDir work;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = work.path() + "/cue.vtt";
        test::writeBytes(path, c.header);
        // The negative values are markers, which works because no valid case here has an offset
        // below zero.
        if (c.offset >= 0) {
            EXPECT_EQ(webVttTimestampOffset(path), c.offset);
            continue;
        }
        if (c.offset == -2) {
            EXPECT_EQ(webVttTimestampOffset(path), std::nullopt);
            continue;
        }
        try {
            webVttTimestampOffset(path);
            FAIL() << "a malformed map was accepted";
        } catch (const Failure& error) {
            EXPECT_STREQ(error.what(), "Invalid HLS subtitle timestamp map");
        }
    }
}

TEST(Remux, HlsCuesKeepTheirOwnTimesAndARepeatedCueIsWrittenOnce)
{
    // Two four-second WebVTT segments: a cue from 1.0 to 5.5 s crosses into
    // the second one, which repeats it before a cue of its own.
    const test::TempDir work;
    const std::string cross = "00:01.000 --> 00:05.500\ncrossing\n";
    test::writeBytes(work.path() + "/a.vtt", "WEBVTT\n\n" + cross);
    test::writeBytes(work.path() + "/b.vtt", "WEBVTT\n\n" + cross + "\n00:06.000 --> 00:07.000\nits own\n");
    OutputTrack subtitles{"subtitle", {}};
    // The second segment starts at 4000 ms, yet its cues are written from the start of the
    // recording; adding the segment's start to them would move the last cue to 10 s.
    for (const auto& [name, start] : {std::pair{"a.vtt", 0}, std::pair{"b.vtt", 4000}}) {
        MediaSegment segment;
        segment.path = work.path() + "/" + name;
        segment.type = "subtitle";
        segment.hls = true;
        segment.start = start;
        segment.duration = 4000;
        subtitles.segments.push_back(segment);
    }
    auto inputs = openInputs({subtitles});
    int64_t recordStart = kNoTimestamp;
    computeLiveWindows(pointers(inputs), 0, kMax, recordStart, true, false, "vtt", false);
    const std::string output = work.path() + "/cues.vtt";
    Remuxer remuxer;
    // A vtt output takes subtitles alone, so the video and audio flags are off.
    remuxer.write(pointers(inputs), output, "vtt", false, false, true, nullptr);
    remuxer.finish();
    // The crossing cue keeps its full 4.5 s from 1.0 to 5.5, uncut at the segment border at 4 s,
    // and appears once although both files hold it.
    EXPECT_EQ(probe("packet=pts_time,duration_time", output), "1.000000,4.500000\n6.000000,1.000000");
}

TEST(Remux, ASegmentThatYieldsNoMediaOfItsGroupIsNamedWithItsReason)
{
    makeFixtures("ts");
    const test::TempDir work;
    const std::string segment = test::readBytes(fixturePath("ts/seg001.ts"));
    const std::string page = "<!DOCTYPE html><html><body>Try later</body></html>\n";
    // FFmpeg reads this page as AMR-NB audio.
    std::string paragraphs;
    // 2048 repeats of 8 characters make 16 KiB, in contrast to the short page above.
    for (int i = 0; i < 2048; ++i)
        paragraphs += "<p>x</p>";
    const std::string groupPath = work.path() + "/group";
    test::writeBytes(groupPath, test::readBytes(fixturePath("ts/seg000.ts")));
    // Checked without a group, as a first segment would be; the layout that comes back then serves
    // as the group that later segments are compared with.
    const SegmentCheck first = checkSegmentMedia(groupPath, "", "muxed", true, nullptr);
    ASSERT_FALSE(first.problem) << *first.problem;
    ASSERT_TRUE(first.layout);
    const SegmentLayout tsGroup = *first.layout;
    EXPECT_EQ(tsGroup.container, "mpegts");
    const SegmentLayout audioGroup{"mpegts", {1}};  // AVMEDIA_TYPE_AUDIO
    // A group known by its container's name alone: its segments are probed.
    const SegmentLayout namedTsGroup{tsGroup.container, tsGroup.streamTypes};

    struct Case {
        const char* name;
        std::string bytes;
        const char* type;
        bool expectPackets;
        const SegmentLayout* group;
        // An empty string asks for some reason without naming it: find("") succeeds on any text,
        // while the separate check refuses an empty reason.
        const char* problem;  // a part of the reason; null: media of the group
    };
    // Three TS packets of 188 bytes hold the tables and no media, which is a problem only when
    // packets are expected. WebVTT without cues passes even then, as a stretch without speech is a
    // valid subtitle segment. A page is refused whether or not packets are expected and also where
    // FFmpeg can read it as audio.
    const Case cases[] = {
        {"a TS segment", segment, "muxed", true, nullptr, nullptr},
        {"a TS segment of its group", segment, "muxed", true, &tsGroup, nullptr},
        {"an HTML page", page, "muxed", true, nullptr, ""},
        {"an HTML page of no duration", page, "video", false, nullptr, ""},
        {"an HTML page read as audio, in a TS group", paragraphs, "muxed", true, &tsGroup, ""},
        {"an HTML page read as audio, in a TS group known by name", paragraphs, "muxed", true, &namedTsGroup,
         "another container (amrnb, the group's is mpegts)"},
        {"a TS segment with another stream layout", segment, "muxed", true, &audioGroup,
         "another stream layout (video,audio, the group's is audio)"},
        {"an empty body", "", "audio", true, nullptr, ""},
        {"TS tables without a packet", segment.substr(0, 188 * 3), "muxed", true, nullptr, ""},
        {"TS tables of a segment of no duration", segment.substr(0, 188 * 3), "muxed", false, nullptr, nullptr},
        {"WebVTT without cues", "WEBVTT\n\n", "subtitle", true, nullptr, nullptr},
        {"an HTML page for subtitles", page, "subtitle", true, nullptr, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = work.path() + "/segment";
        test::writeBytes(path, c.bytes);
        const SegmentCheck check = checkSegmentMedia(path, "", c.type, c.expectPackets, nullptr, c.group);
        // Compares whether there is a problem at all before its text is looked at, so a case of
        // valid media that fails prints the reason it was given.
        EXPECT_EQ(check.problem.has_value(), c.problem != nullptr) << check.problem.value_or("");
        if (check.problem && c.problem) {
            EXPECT_FALSE(check.problem->empty());
            EXPECT_NE(check.problem->find(c.problem), std::string::npos) << *check.problem;
        }
    }
}

TEST(Remux, OnlyAnHtmlContentTypeMarksAPage)
{
    // Letter case and a parameter such as charset must not matter. An absent type and text/plain
    // are not taken for a page, so segments served with a poor type still reach the check of their
    // content.
    for (const char* type : {"text/html", "TEXT/HTML; charset=utf-8", "application/xhtml+xml"})
        EXPECT_TRUE(isPageContentType(type)) << type;
    for (const char* type : {"", "video/mp2t", "text/vtt", "text/plain", "application/octet-stream"})
        EXPECT_FALSE(isPageContentType(type)) << type;
}

TEST(Remux, LiveWindowsStayOnTheTimelineOrFailWithTheirError)
{
    struct Case {
        const char* name;
        std::vector<std::pair<bool, int64_t>> inputs;  // (WebVTT, last segment end in ms)
        int64_t recordStart;
        bool firstPeriod;
        bool live;
        bool trim;
        int64_t windowEnd;
        const char* error;
    };
    // Subtitles don't set the end of a live recording: with video to 8000 ms and WebVTT to 9000
    // the window closes at 8000000 microseconds. Subtitles alone give a first live run no
    // timeline, but a later run has one through the recording start that is already known. A start
    // of 8000 against an end of 8000 leaves an empty window, which is a failure and not a window
    // of length zero.
    const Case cases[] = {
        {"only WebVTT, later live run: the end stays open", {{true, 8000}}, 2000, false, true, false, kMax, nullptr},
        {"only WebVTT, trimmed VOD run: the limit holds", {{true, 8000}}, kNoTimestamp, true, false, true, kMax,
         nullptr},
        {"live video ends the window", {{false, 8000}, {true, 9000}}, kNoTimestamp, true, true, false, 8000000,
         nullptr},
        {"only WebVTT, first live run", {{true, 8000}}, kNoTimestamp, true, true, false, 0,
         "Live media has no audio or video timeline"},
        {"record start after the end", {{false, 8000}}, 8000, false, true, false, 0,
         "Live tracks have no common recording window"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::unique_ptr<RemuxInput>> inputs;
        for (const auto& [webVtt, end] : c.inputs) {
            auto input = std::make_unique<RemuxInput>();
            input->isWebVtt = webVtt;
            input->trackType = webVtt ? "subtitle" : "video";
            // One row from 0 to the end is enough, and the inputs stay unopened: the type, the
            // WebVTT mark and the row times are given by hand, with no media behind them.
            MediaSegment segment;
            segment.start = 0;
            segment.duration = end;
            input->segments = {segment};
            inputs.push_back(std::move(input));
        }
        // A copy, since the table is const while the call is given a variable it may fill in.
        int64_t recordStart = c.recordStart;
        try {
            computeLiveWindows(pointers(inputs), 0, kMax, recordStart, c.firstPeriod, c.live, "mp4", c.trim);
            // Reached only when no failure was thrown, so a case that names an error fails here.
            EXPECT_EQ(c.error, nullptr) << "no failure";
            for (const auto& input : inputs) {
                // The inputs of a run share one end, the subtitle input of the live case included,
                // although its own row ends later.
                EXPECT_EQ(input->windowEnd, c.windowEnd);
                EXPECT_LE(input->windowStart, input->windowEnd);
            }
        } catch (const Failure& error) {
            ASSERT_NE(c.error, nullptr) << error.what();
            EXPECT_STREQ(error.what(), c.error);
        }
    }
}

// While a recording runs, packets before the provisional window end are already written, so an end
// that later moved back could not be honoured. For each case the ends computed from partial
// extents are therefore held against the one computed from the final extent.
TEST(Remux, AWindowEndKnownSoFarNeverPassesTheFinalOne)
{
    struct Extent {
        std::vector<int64_t> ends;  // per input, milliseconds
        int64_t latestStart;
        bool later;
        std::optional<int64_t> nextPeriod;
    };
    struct Case {
        const char* name;
        bool hls;
        bool live;
        bool range;
        int64_t durationMs;
        int64_t recordStart;
        Extent final;
        std::vector<Extent> sofar;  // as the segments come, each known before the final
        int64_t windowEnd;  // microseconds, from the final extent
    };
    // Inputs: video, then audio.
    const Case cases[] = {
        {"DASH: the presentation's end", false, false, false, 2400, 0, {{2000, 2500}, 2000, false, {}},
         {{{1500, 2000}, 1500, false, {}}, {{2000, 2000}, 1500, false, {}}}, 2400000},
        {"DASH: the next period's start", false, false, false, 4000, 0, {{1000, 1100}, 500, true, 1000},
         {{{500, 500}, 0, false, {}}, {{1000, 1100}, 500, false, {}}, {{1000, 1000}, 500, true, 1000}}, 1000000},
        {"DASH, ranged: the shorter track's end", false, false, true, 0, 300, {{2000, 2500}, 2000, false, {}},
         {{{1500, 2500}, 2000, false, {}}}, 1700000},
        {"DASH, live: the latest end", false, true, false, 0, 100, {{2000, 2500}, 2000, false, {}},
         {{{1000, 1500}, 1000, false, {}}}, 2400000},
        {"HLS, live: the common end", true, true, false, 0, 2000, {{8000, 9000}, 8000, false, {}},
         {{{6000, 9000}, 6000, false, {}}, {{8000, 8000}, 6000, false, {}}}, 6000000},
        {"HLS, ranged: the common end of the last run", true, false, true, 0, kNoTimestamp,
         {{3000, 2500}, 2000, false, {}}, {{{1000, 2500}, 1000, false, {}}}, 2500000},
        {"HLS, ranged: a run followed by another is not cut", true, false, true, 0, kNoTimestamp,
         {{3000, 2500}, 2000, true, {}}, {{{1000, 2500}, 1000, false, {}}}, kMax},
        {"HLS on demand: never cut", true, false, false, 0, kNoTimestamp, {{3000, 2500}, 2000, false, {}},
         {{{1000, 1500}, 1000, false, {}}}, kMax},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RemuxInput video;
        video.trackType = "video";
        RemuxInput audio;
        audio.trackType = "audio";
        const std::vector<RemuxInput*> inputs{&video, &audio};
        AssemblyOptions options;
        options.live = c.live;
        options.range = c.range;
        options.durationMs = c.durationMs;
        RunPlace place;
        place.hls = c.hls;
        // Live and ranged DASH output starts at the recording's start, so the offset takes it out
        // again: a start of 300 ms gives -300000 microseconds.
        if (!c.hls && (c.live || c.range))
            place.globalOffset = -c.recordStart * 1000;
        // Turns a table entry into a RunExtent. The final flag is passed separately, so the same
        // function is asked once as if the recording had ended and once for each earlier stage.
        auto end = [&](const Extent& e, bool final) {
            RunExtent extent;
            extent.ends = e.ends;
            extent.latestStart = e.latestStart;
            extent.later = e.later;
            extent.nextPeriod = e.nextPeriod;
            extent.final = final;
            return runWindowEnd(inputs, extent, place, options, c.recordStart);
        };
        const int64_t settled = end(c.final, true);
        EXPECT_EQ(settled, c.windowEnd);
        for (const Extent& sofar : c.sofar)
            EXPECT_LE(end(sofar, false), settled);
    }

    // Tracks that never overlap fail a live recording once their ends are
    // final, not while they may still grow.
    RemuxInput video;
    video.trackType = "video";
    const std::vector<RemuxInput*> inputs{&video};
    AssemblyOptions live;
    live.live = true;
    RunPlace place;
    place.hls = true;
    RunExtent extent;
    extent.ends = {4000};
    extent.latestStart = 3000;
    // The one end at 4000 ms lies 1000 ms before the recording start of 5000, which gives
    // -1000000. As long as the extent is not final this is an ordinary answer that lets nothing
    // through; the same numbers marked final have to throw.
    EXPECT_EQ(runWindowEnd(inputs, extent, place, live, 5000), -1000000);
    extent.final = true;
    try {
        runWindowEnd(inputs, extent, place, live, 5000);
        FAIL() << "no common window was accepted";
    } catch (const Failure& error) {
        EXPECT_STREQ(error.what(), "Live tracks have no common recording window");
    }
}

// Recorded rows of the ts fixture, as the journal leaves them: every file
// copied into the task's folder with its digest.
std::vector<MediaSegment> recordedSegments(const std::string& taskDir, const std::string& set = "ts",
                                           const std::string& playlist = "ts/index.m3u8")
{
    // Writes the copies anew on each call, so a test may edit or delete the files and get whole
    // ones with the next call. The caller's folder must exist already.
    makeFixtures(set);
    std::vector<MediaSegment> segments = hlsTrack(fixturePath(playlist), "muxed", taskDir).segments;
    for (size_t i = 0; i < segments.size(); ++i) {
        const std::string copy = taskDir + "/seg" + std::to_string(i) + ".ts";
        test::writeBytes(copy, test::readBytes(segments[i].path));
        segments[i].path = copy;
        segments[i].track = "track-a";
        segments[i].number = static_cast<int64_t>(i);
        // Taken right after the copy is written, so a later change to the file no longer matches
        // the row. The tests of damaged recordings depend on that.
        segments[i].digest = fileSha256Hex(copy);
    }
    return segments;
}

// A task's folder and output, for assemblies of the ts fixture.
struct AssemblyWork {
    // The members below are initialised before this body runs, so the folder path is ready to be
    // created.
    AssemblyWork()
    {
        makeFixtures("ts");
        std::filesystem::create_directories(taskDir);
    }
    // Has to stay the first member: the paths below are built from it in order of declaration, and
    // as it is destroyed last the folder outlives them.
    test::TempDir work;
    const std::string taskDir = work.path() + "/0123456789abcdef";
    const std::string output = work.path() + "/film.mp4";
    // The output path, the name of the task's folder and a suffix. The tests compare this with the
    // path assembleOutput and OutputStream report, and look here for leftovers of a failed run.
    const std::string staging = output + ".0123456789abcdef.media-partial";
};

// A track's segments handed over one by one, as a recording commits them;
// its window grows a step at a time, the last step final.
class ScriptedSource : public SegmentSource {
public:
    ScriptedSource(std::vector<MediaSegment> segments, std::vector<int64_t> steps)
        : segments_(std::move(segments)), steps_(std::move(steps))
    {
    }

    // An empty result means either that the segments are used up or that the next one has another
    // init section or time offset than the group. In the second case next_ stays where it is, so
    // the same segment opens the following group. A null group accepts whatever comes next.
    std::optional<Taken> next(const MediaSegment* group) override
    {
        if (next_ == segments_.size())
            return std::nullopt;
        const MediaSegment& segment = segments_[next_];
        if (group && (segment.init != group->init || segment.timeOffset != group->timeOffset))
            return std::nullopt;
        ++next_;
        return Taken{segment, nullptr};
    }

    // Returns whether the window may still grow after this call. With the steps {half, kMax} the
    // first call sets half and returns true, the second sets kMax and returns false, and further
    // calls leave the window as it is. With no steps the window is final where it stands.
    bool widenWindow() override
    {
        ++widened;
        if (step_ == steps_.size())
            return false;
        input->windowEnd = steps_[step_++];
        return step_ < steps_.size();
    }

    // Borrowed, and to be set before the reading starts, because widenWindow writes through it.
    RemuxInput* input = nullptr;
    int widened = 0;

private:
    std::vector<MediaSegment> segments_;
    size_t next_ = 0;
    std::vector<int64_t> steps_;
    size_t step_ = 0;
};

// (stream, pts) of every packet an input lets through, its window ending at
// `windowEnd` until `source`, if any, widens it.
std::vector<std::pair<int, int64_t>> passedPackets(const std::vector<MediaSegment>& segments, int64_t windowEnd,
                                                   ScriptedSource* source)
{
    RemuxInput input;
    input.trackType = "muxed";
    if (source) {
        // The two point at each other, and the input is local to this call, so a source must not
        // be asked to widen once the packets have been collected.
        input.source = source;
        source->input = &input;
    } else {
        input.segments = segments;
    }
    EXPECT_TRUE(input.openNextGroup());
    // Set after the group is open and before the first packet is read, which is where the window
    // begins to matter.
    input.windowEnd = windowEnd;
    // Maps each input stream to output 0, so no packet is left out for lack of a target. The
    // streams stay apart in the result through the packet's own index.
    input.streamMap.assign(input.input->nb_streams, 0);
    std::vector<std::pair<int, int64_t>> passed;
    for (input.nextPacket(); input.hasPacket; input.nextPacket())
        passed.emplace_back(input.packet->stream_index, input.packet->pts);
    return passed;
}

TEST(Remux, AnInputFedWhileRecordedKeepsAPacketPastItsWindowUntilTheWindowIsFinal)
{
    const AssemblyWork w;
    const std::vector<MediaSegment> segments = recordedSegments(w.taskDir);
    const std::vector<std::pair<int, int64_t>> all = passedPackets(segments, kMax, nullptr);
    ASSERT_GT(all.size(), 10u);
    int64_t first = kMax;
    int64_t last = std::numeric_limits<int64_t>::min();
    for (const auto& [stream, pts] : all) {
        first = std::min(first, pts);
        last = std::max(last, pts);
    }
    // The limits come from the packet times just read, so they fall inside the media whatever the
    // fixture's first timestamp is.
    const int64_t quarter = first + (last - first) / 4;
    const int64_t half = first + (last - first) / 2;
    struct Case {
        const char* name;
        int64_t windowEnd;  // where the window stands when reading starts
        std::vector<int64_t> steps;  // how it grows, the last final
        int64_t finalEnd;
    };
    // The window starts short in each case, so reading runs into its end while segments remain. A
    // packet met there has to be held and not dropped, because the next step may let it in after
    // all.
    const Case cases[] = {
        {"it grows past every packet", quarter, {half, kMax}, kMax},
        {"it grows, then ends at half the media", first, {quarter, half}, half},
        {"it is final where it stands", quarter, {}, quarter},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each source serves a single pass, as its position moves on with the reading; the
        // comparison needs a second one.
        ScriptedSource growing(segments, c.steps);
        ScriptedSource settled(segments, {});
        const auto passed = passedPackets(segments, c.windowEnd, &growing);
        // Growing in steps must let through the same packets, in the same order, as a window that
        // had its final end from the beginning.
        EXPECT_EQ(passed, passedPackets(segments, c.finalEnd, &settled));
        // Each step has to be fetched before the input may decide that a packet lies past the end.
        EXPECT_GE(growing.widened, static_cast<int>(c.steps.size()));
        if (c.finalEnd == kMax)
            EXPECT_EQ(passed.size(), all.size());
        else
            EXPECT_LT(passed.size(), all.size());
    }
}

TEST(Assembly, RecordedSegmentsBecomeOneStagingFileOrNone)
{
    const AssemblyWork w;
    const std::string& taskDir = w.taskDir;
    const std::string& output = w.output;
    const std::string& staging = w.staging;
    const double expected = std::stod(test::readBytes(fixturePath("ts/index.m3u8") + ".duration"));

    struct Case {
        const char* name;
        // A plain function pointer is enough, as the lambdas in the table capture nothing. It runs
        // after the digests were taken and before the assembly.
        void (*change)(std::vector<MediaSegment>& segments);
        bool stop;
        const char* error;
    };
    const Case cases[] = {
        {"one run", [](std::vector<MediaSegment>&) {}, false, nullptr},
        {"a discontinuity makes two runs of one timeline",
         [](std::vector<MediaSegment>& segments) {
             for (size_t i = segments.size() / 2; i < segments.size(); ++i)
                 segments[i].discontinuity = 1;
         },
         false, nullptr},
        {"a segment edited after it was recorded",
         [](std::vector<MediaSegment>& segments) { test::writeBytes(segments[1].path, "edited"); }, false,
         "Media recovery data is damaged; resume to fetch it again"},
        {"a recorded file that is gone",
         [](std::vector<MediaSegment>& segments) { std::filesystem::remove(segments.back().path); }, false,
         "Cannot verify media cache content"},
        {"the first problem in the segments' order is the one reported",
         [](std::vector<MediaSegment>& segments) {
             // Two problems at once: the edited second segment and the missing last one. The
             // missing file could be noticed without any hashing, yet the answer must not depend
             // on which is noticed first.
             test::writeBytes(segments[1].path, "edited");
             std::filesystem::remove(segments.back().path);
         },
         false, "Media recovery data is damaged; resume to fetch it again"},
        {"nothing recorded", [](std::vector<MediaSegment>& segments) { segments.clear(); }, false,
         "No complete media segments were received"},
        {"a stop request", [](std::vector<MediaSegment>&) {}, true, "Media remux failed: Immediate exit requested"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<MediaSegment> segments = recordedSegments(taskDir);
        c.change(segments);
        // Raised before the assembly starts, so the stop case does not depend on timing. The text
        // it expects is FFmpeg's own for AVERROR_EXIT.
        const std::atomic<uint8_t> stop{static_cast<uint8_t>(c.stop ? 1 : 0)};
        AssemblyOptions options;
        options.durationMs = std::llround(expected * 1000);
        try {
            // The assembly leaves its result at the staging path and reports that path; moving it
            // to the output is the separate step of publishOutput.
            EXPECT_EQ(assembleOutput(segments, output, taskDir, options, stop).path, staging);
            EXPECT_EQ(c.error, nullptr) << "no failure";
            EXPECT_EQ(probe("stream=codec_name", staging), "h264\naac");
            EXPECT_NEAR(std::stod(probe("format=duration", staging)), expected, 0.5);
            EXPECT_EQ(test::commandOutput("ffmpeg -v error -i '" + staging + "' -f null - 2>&1"), "");
        } catch (const std::runtime_error& error) {
            ASSERT_NE(c.error, nullptr) << error.what();
            EXPECT_STREQ(error.what(), c.error);
            EXPECT_FALSE(std::filesystem::exists(staging)) << "a failed assembly left its staging file";
        }
        // A staging file left over from one case would make the check for leftovers fail in the
        // next.
        std::filesystem::remove(staging);
    }
}

TEST(Assembly, DigestsTheRunAlreadyHasStandForReadingTheFiles)
{
    const AssemblyWork w;
    const std::string& taskDir = w.taskDir;
    const std::string& output = w.output;
    const std::vector<MediaSegment> segments = recordedSegments(taskDir);
    const std::atomic<uint8_t> stop{0};
    std::vector<std::string> asked;
    AssemblyOptions options;
    // Answers for the second segment alone and with a wrong digest. The files on disk are intact,
    // so the error can come only from trusting this answer over reading the file.
    options.knownDigest = [&](const std::string& path) -> std::optional<std::string> {
        asked.push_back(path);
        if (path == segments[1].path)
            return sha256Hex("what this run hashed");  // not the recorded digest
        return std::nullopt;
    };
    try {
        assembleOutput(segments, output, taskDir, options, stop);
        FAIL() << "a known digest other than the recorded one was not noticed";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "Media recovery data is damaged; resume to fetch it again");
    }
    // Holds although the second segment already fails: the ones after it are still asked about,
    // and the files that got no answer don't lead to a second question.
    EXPECT_EQ(asked.size(), segments.size()) << "each recorded file is asked about once";
}

// A file's packets as ffmpeg's framemd5 lists them.
struct FramePacket {
    int stream = 0;
    int64_t dts = 0;
    int64_t pts = 0;
    int64_t size = 0;
    std::string md5;
};

// Copies the packets without decoding, so size and hash are those of the stored packets. A line
// has six fields: stream, dts, pts, duration, size and hash; the duration is left out. When ffmpeg
// fails the list is empty, so callers have to guard against two empty lists comparing equal.
std::vector<FramePacket> framePackets(const std::string& file)
{
    std::vector<FramePacket> packets;
    std::istringstream lines(test::commandOutput("ffmpeg -v error -nostdin -i '" + file +
                                                 "' -map 0 -c copy -f framemd5 - 2>/dev/null"));
    std::string line;
    while (std::getline(lines, line)) {
        if (line.empty() || line[0] == '#')
            continue;
        std::vector<std::string> fields;
        std::istringstream parts(line);
        for (std::string field; std::getline(parts, field, ',');)
            fields.push_back(std::string(trim(field)));
        if (fields.size() == 6)
            packets.push_back({std::stoi(fields[0]), std::stoll(fields[1]), std::stoll(fields[2]), std::stoll(fields[4]),
                               fields[5]});
    }
    return packets;
}

// A track's segments as the journal records them: id, period, numbers
// (DASH: the start) and digests.
std::vector<MediaSegment> recordedTrack(const OutputTrack& track, const std::string& id, int64_t period = 0)
{
    std::vector<MediaSegment> segments = track.segments;
    for (size_t i = 0; i < segments.size(); ++i) {
        MediaSegment& segment = segments[i];
        segment.track = id;
        segment.period = period;
        // For HLS the position in the list, for DASH the start in milliseconds: the third 500 ms
        // chunk gets 1000. Either way the numbers rise in playing order, which the sort before an
        // assembly relies on.
        segment.number = segment.hls ? static_cast<int64_t>(i) : segment.start;
        segment.digest = fileSha256Hex(segment.path);
        // A transport stream has no init section, and an empty path could not be hashed.
        if (!segment.init.empty())
            segment.initDigest = fileSha256Hex(segment.init);
    }
    return segments;
}

// The DASH fixture's video and audio: the first `split` segments of each in
// the period at 0, the rest in a period at 1000 ms when `split` is given.
std::vector<std::vector<MediaSegment>> dashTracks(std::optional<size_t> split = std::nullopt)
{
    makeFixtures("dash");
    std::vector<std::vector<MediaSegment>> tracks{
        recordedTrack(dashTrack(fixturePath("dash"), 0, 4, "video"), "track-v"),
        recordedTrack(dashTrack(fixturePath("dash"), 2, 5, "audio"), "track-a")};
    if (split) {
        // The later period's media keeps its times: its offset takes the
        // period's start back out.
        for (std::vector<MediaSegment>& track : tracks) {
            // With a split of 2 the third video chunk, at 1000 ms, moves to the period at 1000
            // with a start and number of 0. Its number then equals that of the first chunk, so
            // rows are told apart by the period as well.
            for (size_t i = *split; i < track.size(); ++i) {
                track[i].period = 1000;
                track[i].start -= 1000;
                track[i].number = track[i].start;
                track[i].timeOffset = 1000000;
            }
        }
    }
    return tracks;
}

// The system call a thread of this process is in ("202" is futex, where a
// condition variable waits); empty when it cannot be read.
std::string threadSyscall(pid_t thread)
{
    // The first word of this Linux proc entry is the call's number for a blocked thread and
    // "running" for one on the CPU, so a busy thread is not mistaken for a waiting one.
    std::istringstream text(test::readBytes("/proc/self/task/" + std::to_string(thread) + "/syscall"));
    std::string number;
    text >> number;
    return number;
}

// The same segments, each declared shorter than it is by more than a frame.
std::vector<std::vector<MediaSegment>> declaredShorter(std::vector<std::vector<MediaSegment>> tracks)
{
    // 500 ms becomes 350 and 2000 becomes 1400; multiplying first matters, as 7 / 10 alone is 0 in
    // integers. The starts stay, so the rows now declare gaps that the media itself fills.
    for (std::vector<MediaSegment>& track : tracks) {
        for (MediaSegment& segment : track)
            segment.duration = segment.duration * 7 / 10;
    }
    return tracks;
}

// The discontinuity fixture's two encoder runs recorded as one run: the
// playlist leaves out the tag.
std::vector<MediaSegment> untaggedRuns(const std::string& taskDir)
{
    // Leaves the discontinuity field alone, so the change of encoder run can be learned only from
    // the media.
    return recordedSegments(taskDir, "discontinuity", "discontinuity/untagged.m3u8");
}

TEST(Assembly, RunsJoinedWithoutATagContinueOneTimelineOrFailOnOtherParameters)
{
    const AssemblyWork w;
    const std::atomic<uint8_t> stop{0};
    struct Case {
        const char* name;
        const char* playlist;
        const char* error;  // none: the runs follow each other
    };
    const Case cases[] = {
        {"the same codec parameters: the second run follows the first", "discontinuity/untagged.m3u8", nullptr},
        {"the same with the tag", "discontinuity/index.m3u8", nullptr},
        {"audio of another sample rate",
         "discontinuity/rate-untagged.m3u8",
         "Media codec parameters changed without a discontinuity tag; lossless concatenation is unavailable"},
        {"video of another codec", "discontinuity/hevc-untagged.m3u8",
         "Media codec parameters changed without a discontinuity tag; lossless concatenation is unavailable"},
        {"audio of another sample rate at a tag", "discontinuity/rate-tagged.m3u8",
         "Media codec parameters changed at a discontinuity"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<MediaSegment> segments = recordedSegments(w.taskDir, "discontinuity", c.playlist);
        // The tag, where the playlist has one, starts the second run.
        if (std::string(c.playlist).find("-tagged") != std::string::npos ||
            std::string(c.playlist).find("index") != std::string::npos) {
            // Both encoder runs have the same number of segments in these playlists, so the second
            // half of the rows is the second run.
            for (size_t i = segments.size() / 2; i < segments.size(); ++i)
                segments[i].discontinuity = 1;
        }
        try {
            const std::string staged = assembleOutput(segments, w.output, w.taskDir, AssemblyOptions{}, stop).path;
            EXPECT_EQ(c.error, nullptr) << "no failure";
            // Every packet of both runs, each stream's times rising through
            // the two seconds of each run.
            const std::vector<FramePacket> packets = framePackets(staged);
            // The reference count comes from each run copied to MP4 by ffmpeg on its own. The same
            // container on both sides keeps the packet boundaries comparable, so a packet lost or
            // doubled at the join shows in the sum.
            size_t expected = 0;
            for (const char* run : {"a", "b"}) {
                const std::string copy = w.work.path() + "/run-" + run + ".mp4";
                test::commandOutput("ffmpeg -v error -nostdin -y -i '" +
                                    fixturePath(std::string("discontinuity/run-") + run + ".ts") + "' -c copy '" + copy +
                                    "' 2>&1");
                expected += framePackets(copy).size();
            }
            EXPECT_EQ(packets.size(), expected);
            std::map<int, int64_t> last;
            for (const FramePacket& packet : packets) {
                // Strictly rising decode times are checked per stream, as packets of different
                // streams are interleaved. A second run that started over from its own timestamps
                // would fail at its first packet.
                if (last.contains(packet.stream))
                    EXPECT_GT(packet.dts, last[packet.stream]) << "stream " << packet.stream;
                last[packet.stream] = packet.dts;
            }
            EXPECT_NEAR(std::stod(probe("format=duration", staged)), 4.0, 0.2);
            EXPECT_EQ(test::commandOutput("ffmpeg -v error -i '" + staged + "' -f null - 2>&1"), "");
            std::filesystem::remove(staged);
        } catch (const std::runtime_error& error) {
            ASSERT_NE(c.error, nullptr) << error.what();
            EXPECT_STREQ(error.what(), c.error);
            EXPECT_FALSE(std::filesystem::exists(w.staging)) << "a failed assembly left its staging file";
        }
    }
}

TEST(Assembly, AnOutputRemuxedWhileRecordedIsTheOneAssembledAtTheEnd)
{
    const AssemblyWork w;
    const std::string& taskDir = w.taskDir;
    const std::string& output = w.output;
    const std::string& staging = w.staging;
    const std::atomic<uint8_t> stop{0};
    // Built on call and not up front: the cases share one task folder, and the rows should
    // describe the files as they were last written.
    auto hlsWithDiscontinuity = [&] {
        std::vector<MediaSegment> segments = recordedSegments(taskDir);
        for (size_t i = segments.size() / 2; i < segments.size(); ++i)
            segments[i].discontinuity = 1;
        return std::vector<std::vector<MediaSegment>>{segments};
    };
    auto untagged = [&] { return std::vector<std::vector<MediaSegment>>{untaggedRuns(taskDir)}; };
    struct Case {
        const char* name;
        std::function<std::vector<std::vector<MediaSegment>>()> tracks;  // each in commit order
        bool live;
        bool range;
        int64_t durationMs;
    };
    const Case cases[] = {
        {"HLS, one run", [&] { return std::vector<std::vector<MediaSegment>>{recordedSegments(taskDir)}; }, false,
         false, 0},
        {"HLS, a discontinuity makes two runs of one timeline", hlsWithDiscontinuity, false, false, 0},
        {"HLS, two encoder runs joined without a tag", untagged, false, false, 0},
        {"HLS, live, two encoder runs joined without a tag", untagged, true, false, 0},
        {"HLS, ranged: the last run ends where its tracks end", hlsWithDiscontinuity, false, true, 0},
        {"HLS, live: from the recording's start to the tracks' common end", hlsWithDiscontinuity, true, false, 0},
        {"DASH, video and audio of one period", [] { return dashTracks(); }, false, false, 2000},
        {"DASH, two periods: the first ends where the second starts", [] { return dashTracks(2); }, false, false,
         2000},
        {"DASH, ranged: cut to the shorter track", [] { return dashTracks(); }, false, true, 2000},
        {"DASH, live: from the first timestamp", [] { return dashTracks(); }, true, false, 0},
        // Where media runs past the ends the segments declare, only later
        // segments tell whether it is in the window.
        {"HLS, live, segments longer than their playlist says", [&] { return declaredShorter(hlsWithDiscontinuity()); },
         true, false, 0},
        {"DASH video alone, segments longer than the manifest says",
         [] {
             // Six chunks of 2000 ms make the 12000 ms given as the duration, while each row
             // declares 1400.
             makeFixtures("longdash");
             return declaredShorter(
                 {recordedTrack(dashTrack(fixturePath("longdash"), 0, 6, "video", 2000), "track-v")});
         },
         false, false, 12000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<std::vector<MediaSegment>> tracks = c.tracks();
        std::vector<MediaSegment> stored;
        std::vector<std::string> ids;
        for (const std::vector<MediaSegment>& track : tracks) {
            stored.insert(stored.end(), track.begin(), track.end());
            ids.push_back(track.front().track);
        }
        // assembleOutput gets the rows by period, track and number, as they would be read back
        // from storage, whereas the stream below gets them in commit order. Equal packets then
        // show that the order of arrival has no influence.
        std::sort(stored.begin(), stored.end(), [](const MediaSegment& a, const MediaSegment& b) {
            return std::tie(a.period, a.track, a.number) < std::tie(b.period, b.track, b.number);
        });
        AssemblyOptions options;
        options.live = c.live;
        options.range = c.range;
        options.durationMs = c.durationMs;
        const std::string assembledPath = w.work.path() + "/assembled.mp4";
        // The stream writes to the same staging path, so the first result has to be moved out of
        // its way before the stream is created.
        std::filesystem::rename(assembleOutput(stored, output, taskDir, options, stop).path, assembledPath);

        // The track ids are given up front, since the stream can't tell from the first commits
        // whether another track is still to come.
        OutputStream stream(ids, output, taskDir, options, stop);
        // Committed a segment of each track in turn, all but the last ones;
        // once the remux has done what it can with them (a window that
        // later segments settle keeps it waiting), the last ones.
        auto commit = [&](bool last) {
            // With 4 video and 5 audio rows the first call commits v0 a0 v1 a1 v2 a2 a3, and the
            // second v3 and a4.
            for (size_t i = 0;; ++i) {
                bool more = false;
                for (const std::vector<MediaSegment>& track : tracks) {
                    if (i < track.size() && (i + 1 == track.size()) == last) {
                        stream.add(track[i]);
                        more = true;
                    }
                    // Keeps the loop going through rounds that commit nothing. Without it the
                    // second call would end in its first round, long before it reached the last
                    // rows.
                    more = more || i < track.size();
                }
                if (!more)
                    break;
            }
        };
        commit(false);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        // Waiting until the stream has run out of work puts it in the state the test is about: it
        // holds back what the last segments may still decide. Committing them earlier might let
        // the stream see the full list at once.
        while (!stream.waiting()) {
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the remux never waited for the last segments";
            std::this_thread::yield();
        }
        commit(true);
        stream.add(tracks.front().front());  // committed again: already in the output
        const StagedOutput staged = stream.finish();
        EXPECT_EQ(staged.path, staging);
        // The same packets; an AAC frame's time that the demuxer works out
        // between two PES timestamps may round one tick apart.
        const std::vector<FramePacket> expected = framePackets(assembledPath);
        const std::vector<FramePacket> streamed = framePackets(staged.path);
        // Two empty lists, as a failing ffmpeg would give, have equal sizes and would pass the
        // comparison below.
        ASSERT_FALSE(expected.empty());
        ASSERT_EQ(streamed.size(), expected.size());
        for (size_t i = 0; i < expected.size(); ++i) {
            EXPECT_EQ(streamed[i].stream, expected[i].stream) << i;
            EXPECT_EQ(streamed[i].size, expected[i].size) << i;
            EXPECT_EQ(streamed[i].md5, expected[i].md5) << i;
            EXPECT_LE(std::llabs(streamed[i].pts - expected[i].pts), 1) << i;
        }
        // The digest the stream gathered while writing has to equal the one read from the finished
        // file, as publication relies on it later.
        EXPECT_EQ(staged.digest, outputDigest(staged.path));
        std::filesystem::remove(staging);
    }

    // Abandoned (a stop, a failure of the run): no staging file is left.
    {
        const std::vector<MediaSegment> segments = recordedSegments(taskDir);
        // Leaves scope without finish, possibly while the remux is still at work, so the
        // destructor has to end it and remove what was written.
        OutputStream stream({"track-a"}, output, taskDir, AssemblyOptions{}, stop);
        stream.add(segments[0]);
        stream.add(segments[1]);
    }
    EXPECT_FALSE(std::filesystem::exists(staging));
    // Nothing recorded.
    OutputStream empty({"track-a"}, output, taskDir, AssemblyOptions{}, stop);
    try {
        empty.finish();
        FAIL() << "an output without segments";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "No complete media segments were received");
    }
    EXPECT_FALSE(std::filesystem::exists(staging));
}

// `bytes` as a body kept in memory.
SharedBody bodyOf(const std::string& bytes, const std::shared_ptr<BodyBudget>& budget)
{
    auto body = std::make_shared<SegmentBody>(budget);
    // Each piece is allocated at full size and the last one is filled in part: a body of two and a
    // half pieces takes three, with half of the third in use. Empty input gives a body without
    // pieces.
    for (size_t at = 0; at < bytes.size(); at += SegmentBody::kPieceBytes) {
        auto piece = std::make_unique<char[]>(SegmentBody::kPieceBytes);
        const size_t used = std::min(SegmentBody::kPieceBytes, bytes.size() - at);
        std::memcpy(piece.get(), bytes.data() + at, used);
        // Adopting a piece fails when the budget has no room, so the budget given must be large
        // enough for the bytes.
        EXPECT_TRUE(body->adopt(piece, used));
    }
    return body;
}

TEST(Assembly, SegmentsStillInMemoryAreNotReadFromTheirFiles)
{
    const AssemblyWork w;
    const std::vector<MediaSegment> segments = recordedSegments(w.taskDir);
    const std::atomic<uint8_t> stop{0};
    const std::string assembledPath = w.work.path() + "/assembled.mp4";
    // Made while the files still exist, as the reference for the output that is built from memory.
    std::filesystem::rename(assembleOutput(segments, w.output, w.taskDir, AssemblyOptions{}, stop).path,
                            assembledPath);

    // The files are gone: only the bytes in memory can give the output.
    auto budget = std::make_shared<BodyBudget>(64 * 1048576);
    std::vector<SharedBody> bodies;
    for (const MediaSegment& segment : segments) {
        bodies.push_back(bodyOf(test::readBytes(segment.path), budget));
        std::filesystem::remove(segment.path);
    }
    // The path names a file that is gone, so finding no problem shows that the check read the body
    // it was given.
    EXPECT_EQ(checkSegmentMedia(segments[1].path, "", "muxed", true, &stop, nullptr, bodies[1]).problem,
              std::nullopt);
    OutputStream stream({"track-a"}, w.output, w.taskDir, AssemblyOptions{}, stop);
    for (size_t i = 0; i < segments.size(); ++i)
        stream.add(segments[i], bodies[i]);
    // Drops the test's own references. Otherwise the bodies would still count against the budget
    // at the end, however well the remux behaved.
    bodies.clear();
    const StagedOutput staged = stream.finish();
    const std::vector<FramePacket> expected = framePackets(assembledPath);
    const std::vector<FramePacket> streamed = framePackets(staged.path);
    ASSERT_EQ(streamed.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i)
        EXPECT_EQ(streamed[i].md5, expected[i].md5) << i;
    // Checked while the stream itself is still alive, so the bytes must have been released by the
    // reading and not by its destructor.
    EXPECT_EQ(budget->held(), 0) << "the remux let go of the bytes it read";
}

TEST(Assembly, AnOnDemandRecordingWaitsForARemuxThatFallsBehind)
{
    const AssemblyWork w;
    const std::vector<MediaSegment> segments = recordedSegments(w.taskDir);
    // The first segment's file is a pipe nobody writes to: the remux is
    // stuck reading it, as one behind a slow disk would be.
    const std::string pipe = w.taskDir + "/pipe.ts";
    // Opening a pipe for reading blocks until somebody opens it for writing, which holds the remux
    // at its first segment for as long as the test needs.
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    std::atomic<uint8_t> stop{0};
    OutputStream stream({"track-a"}, w.output, w.taskDir, AssemblyOptions{}, stop);
    constexpr int kCommits = 30;
    std::atomic<int> added{0};
    std::atomic<pid_t> committerThread{0};
    // The commits run on a thread of their own because add is expected to block, and the test has
    // to go on in order to release it.
    std::thread committer([&] {
        committerThread = ::gettid();
        for (int i = 0; i < kCommits; ++i) {
            MediaSegment segment = segments[static_cast<size_t>(i) % segments.size()];
            // The few recorded rows are used over and over; a number of its own makes each of the
            // 30 a new segment and not a repeat that could be skipped.
            segment.number = i;
            if (i == 0)
                segment.path = pipe;
            stream.add(segment);
            ++added;
        }
    });
    // The committer ends, or waits for the remux.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Ends when the commits are through or when the committer sleeps on a futex after at least one
    // add. Both are needed: without the first, a stream that accepts everything would run into the
    // deadline instead of failing on the count.
    while (added < kCommits && !(committerThread != 0 && added > 0 && threadSyscall(committerThread) == "202")) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the committer neither ended nor waited";
        std::this_thread::yield();
    }
    // Of the 30 commits at most 9 may have been taken in while nothing was being read.
    EXPECT_LE(added.load(), 9) << "commits were queued without bound while the remux was stuck";
    // Unstuck: the pipe ends, which fails the remux. A remux that opens the
    // pipe only after a writer came and went would wait for the next one, so
    // writers come and go until the remux is through.
    stop = 1;
    auto finished = std::async(std::launch::async, [&] {
        // The last add has to return before finish is called, so the committer is joined first.
        // This runs in the background because both may block until the pipe is released.
        committer.join();
        stream.finish();
    });
    while (finished.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
        // Opening a pipe for reading and writing succeeds on Linux even when no reader is there
        // yet; opening it for writing alone without blocking would fail then. The close that
        // follows gives a waiting reader its end of file.
        const int fd = ::open(pipe.c_str(), O_RDWR | O_NONBLOCK);
        ASSERT_GE(fd, 0);
        ::close(fd);
        ASSERT_LT(std::chrono::steady_clock::now(), deadline + std::chrono::seconds(60)) << "the remux stayed stuck";
        std::this_thread::yield();
    }
    // Hands on what finish threw in the background thread. A normal return would mean that a
    // stopped remux with an empty first segment passed for complete.
    EXPECT_THROW(finished.get(), std::exception);
}

// What an output's digest must be: SHA-256 of its bytes from the header's
// end on, then of the header (all of a file no longer than the header).
std::string expectedOutputDigest(const std::string& content)
{
    const size_t head = std::min(content.size(), static_cast<size_t>(kOutputHeadBytes));
    // With the header hashed last, its bytes may still change after the rest has gone into the
    // hash.
    return sha256Hex(content.substr(head) + content.substr(0, head));
}

TEST(OutputDigest, TheDigestOfTheWritesIsThatOfTheFileLeftBehind)
{
    constexpr int64_t kHead = kOutputHeadBytes;
    constexpr int64_t kPiece = 262144;  // the remuxer's writes
    // One step of a script of seeks and writes; a position of -1 writes straight on without a
    // seek.
    struct Write {
        int64_t at;  // -1: where the last write ended; kSeal: the media is out, nothing written
        int64_t bytes;
    };
    constexpr int64_t kSeal = -2;
    auto pieces = [](int count, int64_t size) { return std::vector<Write>(static_cast<size_t>(count), {-1, size}); };
    auto join = [](std::vector<Write> a, const std::vector<Write>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    // 13 pieces and 1000 bytes, 3408872 in all: the end of the media, from which the cases count
    // the places of their later writes.
    const int64_t inOrder = 13 * kPiece + 1000;
    // The scripts aim at the borders of the running hash: a patch within the header, one that lies
    // half before and half after its end, and one far back in media that was hashed long ago. Some
    // also seek past the current end: after 13 pieces and 5000 bytes the file ends at 3412872, and
    // the write at inOrder + 5000 begins 1000 bytes further on.
    const struct {
        const char* name;
        std::vector<Write> writes;
    } cases[] = {
        {"a file no longer than the header", {{-1, 48}, {-1, 1000}, {40, 4}}},
        {"written in order", join(pieces(13, kPiece), {{-1, 1000}})},
        {"the header filled in last, as MP4's mdat size", join(join({{-1, 48}}, pieces(13, kPiece)), {{40, 4}})},
        {"sizes filled in near the end, as MP4's index",
         join(pieces(13, kPiece), {{-1, 5000}, {inOrder - 100000, 4}, {inOrder - 3000, 4}, {inOrder + 5000, 900}})},
        {"a write across the header's end", {{-1, kHead - 10}, {-1, 20}, {-1, kPiece}, {kHead - 4, 8}}},
        {"media rewritten after it was hashed", join(pieces(90, 65536), {{kHead + 10, 4}, {-1, 30000}})},
        {"an index after the media, its box sizes filled in as it goes, as MP4's moov",
         join(pieces(13, kPiece),
              {{-1, 1000}, {kSeal, 0}, {-1, 5000}, {inOrder + 1000, 4}, {inOrder + 6000, 3000}, {inOrder, 4}, {40, 4}})},
        {"media rewritten after the seal", join(pieces(13, kPiece), {{kSeal, 0}, {-1, 5000}, {kHead + 10, 4}})},
        {"a hole left by a seek past the end", join(pieces(8, kPiece), {{8 * kPiece + 5000, 1000}, {-1, 2000}})},
    };
    const test::TempDir work;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = work.file("out.mp4");
        std::string model;  // what the file must hold
        {
            OutputFile file(path);
            int64_t position = 0;
            for (size_t i = 0; i < c.writes.size(); ++i) {
                const Write& w = c.writes[i];
                if (w.at == kSeal) {
                    // Has no counterpart in the model, because sealing changes no byte of the
                    // file.
                    file.sealMedia();
                    continue;
                }
                if (w.at >= 0)
                    position = file.seek(w.at, SEEK_SET);
                // The second argument differs from write to write, so bytes that land in the wrong
                // place or survive a rewrite are likely to show.
                const std::string bytes = test::patternBytes(static_cast<size_t>(w.bytes), i * 7919);
                ASSERT_EQ(file.write(reinterpret_cast<const uint8_t*>(bytes.data()), static_cast<int>(w.bytes)),
                          w.bytes);
                // Grows the model with zero bytes before the new ones go in, just as a gap left by
                // a seek past the end of a file reads back as zeros.
                if (static_cast<int64_t>(model.size()) < position + w.bytes)
                    model.resize(static_cast<size_t>(position + w.bytes), '\0');
                model.replace(static_cast<size_t>(position), bytes.size(), bytes);
                position += w.bytes;
            }
            // The size is the furthest byte written and not the current position, which differs
            // after a patch further back.
            EXPECT_EQ(file.seek(0, 0x10000), static_cast<int64_t>(model.size())) << "AVSEEK_SIZE";
            // The digest returned on closing comes from the writes alone; below, the file's bytes
            // and the digest read from disk are held against the same model.
            EXPECT_EQ(file.close(), expectedOutputDigest(model));
        }
        EXPECT_EQ(test::readBytes(path), model);
        EXPECT_EQ(outputDigest(path), expectedOutputDigest(model));
        // A short file's digest is its plain SHA-256, as earlier versions recorded.
        if (model.size() <= static_cast<size_t>(kHead)) {
            EXPECT_EQ(outputDigest(path), fileSha256Hex(path));
        }
    }
}

// Publishing moves the staging file to the output's name, so it is gone after a success. A refusal
// has to leave both files as they were.
TEST(Publication, TheOutputIsReplacedOnlyWhenAllowed)
{
    struct Case {
        const char* name;
        bool existing;
        bool replace;
        const char* error;  // prefix
        const char* result;  // the output's content afterwards
    };
    // Code 17 is EEXIST, the system's answer when the target name is already taken.
    const Case cases[] = {
        {"a new output", false, false, nullptr, "staged"},
        {"an existing output is kept without allow-overwrite", true, false, "Cannot publish media output: code=17",
         "user's"},
        {"an existing output is replaced with allow-overwrite", true, true, nullptr, "staged"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const test::TempDir work;
        const std::string staging = work.file("out.mp4.gid.media-partial");
        const std::string output = work.file("out.mp4");
        test::writeBytes(staging, "staged");
        if (c.existing)
            test::writeBytes(output, "user's");
        try {
            publishOutput(staging, output, c.replace);
            EXPECT_EQ(c.error, nullptr) << "no failure";
            EXPECT_FALSE(std::filesystem::exists(staging));
        } catch (const Failure& error) {
            ASSERT_NE(c.error, nullptr) << error.what();
            EXPECT_STREQ(error.what(), c.error);
            EXPECT_EQ(test::readBytes(staging), "staged") << "the staging file must stay for a later run";
        }
        EXPECT_EQ(test::readBytes(output), c.result);

        // The record is made from whatever stands at the output now, so it must match in the
        // refused case too, where that is the older content.
        Publication publication{output, staging, fileSha256Hex(output), 0};
        publication.bytes = static_cast<int64_t>(std::filesystem::file_size(output));
        EXPECT_TRUE(publicationFileMatches(publication, output));
        // The digest still fits, so only the size can be the ground for the refusal.
        publication.bytes += 1;
        EXPECT_FALSE(publicationFileMatches(publication, output)) << "a size differing from the record";
        // A file that is not there is a plain mismatch and not an exception.
        EXPECT_FALSE(publicationFileMatches(publication, work.file("missing")));
    }
}

TEST(Publication, AnOutputMatchesItsOutputDigestOrThePlainDigestOfEarlierRecords)
{
    const test::TempDir work;
    const std::string output = work.file("out.mp4");
    // Half as long again as the header, because the two kinds of digest coincide for a file no
    // longer than the header and the test would then prove nothing.
    const std::string content = test::patternBytes(3 * kOutputHeadBytes / 2);
    test::writeBytes(output, content);
    const int64_t bytes = static_cast<int64_t>(content.size());
    ASSERT_NE(outputDigest(output), fileSha256Hex(output));
    EXPECT_TRUE(publicationFileMatches({output, "", outputDigest(output), bytes}, output));
    EXPECT_TRUE(publicationFileMatches({output, "", fileSha256Hex(output), bytes}, output));
    // The size is right and the digest is that of other content, so accepting two kinds of digest
    // must not turn into accepting any.
    EXPECT_FALSE(publicationFileMatches({output, "", sha256Hex(content + "x"), bytes}, output));
}

}  // namespace
}  // namespace tulvo::media
