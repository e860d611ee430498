/*
 * Finds a media segment's first timestamp in its raw bytes and converts it to milliseconds.
 * readSegmentTimestamp loads a bounded prefix and tries three forms in turn: an ID3 tag, MPEG
 * transport stream packets, then an ISO fragment, whose timescale has to come from the
 * initialisation file. The result carries its clock rate and whether that clock wraps, and
 * segmentStartMs uses both to place it on the timeline, near an anchor when one is given.
 */
#include "media/segment_time.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string_view>

#include "core/path.h"
#include "media/media_paths.h"
#include "media/streaming/iso_boxes.h"

namespace tulvo::media {

namespace {

using streaming::fourCc;

// Far more than the packets before each stream's first timestamp.
constexpr size_t kPrefixBytes = 4 << 20;
constexpr int64_t kMpegClock = 90000;
// MPEG timestamps have 33 bits, so at 90000 ticks a second they start again from 0 after about
// 26.5 hours.
constexpr int64_t kWrap = int64_t(1) << 33;

std::string readPrefix(const std::string& path, size_t limit)
{
    std::string bytes;
    const std::string file = pathToUtf8(longPath(path));
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return bytes;
    bytes.resize(limit);
    size_t got = 0;
    while (got < limit) {
        const ssize_t n = ::read(fd, bytes.data() + got, limit - got);
        if (n <= 0)
            break;
        got += static_cast<size_t>(n);
    }
    ::close(fd);
    bytes.resize(got);
    return bytes;
}

// The caller must have checked the range, as indexing does not, and count may be 8 at most. Bytes
// 00 01 5f 90 give 90000.
uint64_t bigEndian(std::string_view bytes, size_t offset, size_t count)
{
    uint64_t value = 0;
    for (size_t i = 0; i < count; ++i)
        value = value << 8 | static_cast<uint8_t>(bytes[offset + i]);
    return value;
}

// Packed audio: the ID3 PRIV frame Apple's HLS defines.
std::optional<SegmentTimestamp> id3Timestamp(std::string_view bytes)
{
    if (bytes.size() < 10 || bytes.substr(0, 3) != "ID3")
        return std::nullopt;
    // The tag's size has seven bits to a byte: 00 00 02 01 is 2 * 128 + 1 = 257.
    const size_t size = (bytes[6] & 0x7f) << 21 | (bytes[7] & 0x7f) << 14 | (bytes[8] & 0x7f) << 7 | (bytes[9] & 0x7f);
    const std::string_view tag = bytes.substr(10, size);
    // The length is spelled out because the owner's closing NUL belongs to the comparison and
    // would otherwise be cut off.
    constexpr std::string_view kOwner("com.apple.streaming.transportStreamTimestamp\0", 45);
    for (size_t at = 0; at + 10 <= tag.size();) {
        const std::string_view id = tag.substr(at, 4);
        const size_t frameSize = bigEndian(tag, at + 4, 4);
        if (id[0] == 0 || at + 10 + frameSize > tag.size())
            break;
        const std::string_view body = tag.substr(at + 10, frameSize);
        if (id == "PRIV" && body.size() >= kOwner.size() + 8 && body.substr(0, kOwner.size()) == kOwner)
            return SegmentTimestamp{static_cast<int64_t>(bigEndian(body, kOwner.size(), 8) & (kWrap - 1)), kMpegClock,
                                    true};
        at += 10 + frameSize;
    }
    return std::nullopt;
}

// The demuxer's start: the earliest of each stream's first PES timestamp.
std::optional<SegmentTimestamp> transportStreamTimestamp(std::string_view bytes)
{
    constexpr size_t kPacket = 188;
    if (bytes.size() < kPacket || bytes[0] != 0x47)
        return std::nullopt;
    std::map<int, int64_t> firstByStream;
    for (size_t at = 0; at + kPacket <= bytes.size(); at += kPacket) {
        const std::string_view packet = bytes.substr(at, kPacket);
        // Once the sync byte is lost the packet borders are unknown, so the scan ends with what it
        // has found.
        if (packet[0] != 0x47)
            break;
        const bool unitStart = packet[1] & 0x40;
        const int pid = (packet[1] & 0x1f) << 8 | static_cast<uint8_t>(packet[2]);
        const int adaptation = (packet[3] >> 4) & 3;
        if (!unitStart || !(adaptation & 1) || firstByStream.count(pid))
            continue;
        size_t payload = 4;
        // The adaptation field's length byte does not count itself: a length of 7 puts the payload
        // at 4 + 1 + 7 = 12.
        if (adaptation & 2)
            payload += 1 + static_cast<uint8_t>(packet[4]);
        // The reads below go up to pes[13], the last byte of the PTS.
        if (payload + 14 > kPacket)
            continue;
        const std::string_view pes = packet.substr(payload);
        const uint8_t streamId = static_cast<uint8_t>(pes[3]);
        if (pes[0] != 0 || pes[1] != 0 || pes[2] != 1 || streamId < 0xc0 || streamId > 0xef)
            continue;
        if (!(static_cast<uint8_t>(pes[7]) & 0x80))
            continue;  // no PTS
        const auto b = [&](int i) { return static_cast<int64_t>(static_cast<uint8_t>(pes[9 + i])); };
        // The 33 bits are spread over five bytes as 3, 8, 7, 8 and 7, with marker bits between
        // them shifted or masked away. Bytes 21 00 05 bf 21 give 2 << 15 | 191 << 7 | 16 = 65536 +
        // 24448 + 16 = 90000.
        const int64_t pts = (b(0) >> 1 & 7) << 30 | b(1) << 22 | (b(2) >> 1) << 15 | b(3) << 7 | b(4) >> 1;
        firstByStream.emplace(pid, pts);
    }
    if (firstByStream.empty())
        return std::nullopt;
    int64_t earliest = firstByStream.begin()->second;
    for (const auto& [pid, pts] : firstByStream)
        earliest = std::min(earliest, pts);
    return SegmentTimestamp{earliest, kMpegClock, true};
}

std::optional<streaming::IsoBox> child(std::string_view body, uint32_t type)
{
    return streaming::findBox(body, type);
}

// The timescale of the track in the initialisation segment's movie.
int64_t trackTimescale(std::string_view init, uint32_t trackId)
{
    const auto moov = child(init, fourCc("moov"));
    if (!moov)
        return 0;
    for (const streaming::IsoBox& trak : streaming::readBoxes(moov->body)) {
        if (trak.type != fourCc("trak"))
            continue;
        const auto tkhd = child(trak.body, fourCc("tkhd"));
        const auto mdia = child(trak.body, fourCc("mdia"));
        if (!tkhd || !mdia || tkhd->body.size() < 24)
            continue;
        const bool v1 = tkhd->body[0] == 1;
        // Version 1 has two 64-bit times before the track ID instead of two 32-bit ones, which
        // moves it from 12 to 20; the timescale in mdhd moves likewise.
        const size_t idAt = v1 ? 20 : 12;
        if (tkhd->body.size() < idAt + 4 || bigEndian(tkhd->body, idAt, 4) != trackId)
            continue;
        const auto mdhd = child(mdia->body, fourCc("mdhd"));
        if (!mdhd || mdhd->body.size() < 24)
            return 0;
        const size_t scaleAt = mdhd->body[0] == 1 ? 20 : 12;
        return mdhd->body.size() < scaleAt + 4 ? 0 : static_cast<int64_t>(bigEndian(mdhd->body, scaleAt, 4));
    }
    return 0;
}

std::optional<SegmentTimestamp> fragmentTimestamp(std::string_view bytes, const std::string& initPath)
{
    const auto moof = child(bytes, fourCc("moof"));
    if (!moof)
        return std::nullopt;
    const auto traf = child(moof->body, fourCc("traf"));
    if (!traf)
        return std::nullopt;
    const auto tfhd = child(traf->body, fourCc("tfhd"));
    const auto tfdt = child(traf->body, fourCc("tfdt"));
    if (!tfhd || !tfdt || tfhd->body.size() < 8 || tfdt->body.size() < 8)
        return std::nullopt;
    const bool v1 = tfdt->body[0] == 1;
    if (v1 && tfdt->body.size() < 12)
        return std::nullopt;
    const int64_t decodeTime = static_cast<int64_t>(bigEndian(tfdt->body, 4, v1 ? 8 : 4));
    const uint32_t trackId = static_cast<uint32_t>(bigEndian(tfhd->body, 4, 4));
    // The fragment names its track but not the track's clock, so without an initialisation file
    // its decode time cannot be used.
    const int64_t timescale = initPath.empty() ? 0 : trackTimescale(readPrefix(initPath, kPrefixBytes), trackId);
    if (timescale <= 0)
        return std::nullopt;
    return SegmentTimestamp{decodeTime, timescale, false};
}

// a / b rounded to the nearest integer, halves away from zero.
int64_t divideNearest(__int128 a, __int128 b)
{
    // b must be positive. 5 / 2 gives (5 + 1) / 2 = 3, and -5 / 2 gives -3.
    const __int128 half = b / 2;
    return static_cast<int64_t>(a >= 0 ? (a + half) / b : -((-a + half) / b));
}

}  // namespace

std::optional<SegmentTimestamp> readSegmentTimestamp(const std::string& path, const std::string& init)
{
    const std::string bytes = readPrefix(path, kPrefixBytes);
    try {
        if (auto id3 = id3Timestamp(bytes))
            return id3;
        if (auto ts = transportStreamTimestamp(bytes))
            return ts;
        return fragmentTimestamp(bytes, init);
    } catch (const std::exception&) {
        return std::nullopt;  // damaged boxes: no timestamp
    }
}

int64_t segmentStartMs(const SegmentTimestamp& timestamp, std::optional<int64_t> anchorMs)
{
    if (timestamp.timescale <= 0)
        return 0;
    // A fragment's clock does not wrap, so its anchor is ignored: 180000 ticks at 90000 are 2000
    // ms.
    if (!anchorMs || !timestamp.wraps)
        return divideNearest(static_cast<__int128>(timestamp.ticks) * 1000, timestamp.timescale);
    // The signed distance from the anchor on the wrapping clock.
    const int64_t anchorTicks = divideNearest(static_cast<__int128>(*anchorMs) * timestamp.timescale, 1000);
    // The mask gives the distance forwards, and more than half the range is taken as backwards
    // instead. An anchor of 95443000 ms is 8589870000 ticks, just short of the wrap; a timestamp
    // of 900 lies 65492 ticks after it, or 727689 microseconds, so the start is 95443728 ms rather
    // than 10.
    int64_t distance = (timestamp.ticks - anchorTicks) & (kWrap - 1);
    if (distance > kWrap / 2)
        distance -= kWrap;
    const int64_t micros =
        *anchorMs * 1000 + divideNearest(static_cast<__int128>(distance) * 1000000, timestamp.timescale);
    return divideNearest(micros, 1000);
}

}  // namespace tulvo::media
