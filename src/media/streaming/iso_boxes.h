// ISO base media file format boxes read from a byte buffer: the box walker,
// segment indexes (sidx), the movie's durations (mvhd, mehd) and whether a
// buffer (often only a file's first 64 KiB) is ISO media at all.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace tulvo::media::streaming {

constexpr uint32_t fourCc(const char (&code)[5])
{
    return static_cast<uint32_t>(static_cast<uint8_t>(code[0])) << 24 |
           static_cast<uint32_t>(static_cast<uint8_t>(code[1])) << 16 |
           static_cast<uint32_t>(static_cast<uint8_t>(code[2])) << 8 | static_cast<uint32_t>(static_cast<uint8_t>(code[3]));
}

struct IsoBox {
    uint32_t type = 0;
    size_t offset = 0;     // of the box's first byte in the buffer
    uint64_t size = 0;     // as declared (32 or 64 bits; size 0 runs to the buffer's end)
    std::string_view body; // the bytes after the header that the buffer holds
    bool truncated = false;  // the box runs past the end of the buffer
};

// The boxes of a buffer, in order. A box that runs past the end of the buffer
// is listed with the bytes there are, marked truncated, and ends the list.
// Throws FormatError for a declared size smaller than its header.
std::vector<IsoBox> readBoxes(std::string_view bytes);

// The first box of the type among the boxes of the buffer.
std::optional<IsoBox> findBox(std::string_view bytes, uint32_t type);

struct SidxReference {
    bool referencesIndex = false;  // points to another sidx rather than media
    int64_t size = 0;              // bytes
    int64_t duration = 0;          // in the index's timescale
};

struct SidxBox {
    int64_t timescale = 0;
    int64_t earliestPresentationTime = 0;
    int64_t firstOffset = 0;
    std::vector<SidxReference> references;
    size_t end = 0;  // offset in the buffer just past the box: the anchor of firstOffset

    int64_t totalDuration() const;
};

// The first segment index among the boxes of the buffer; nothing when there
// is none. Throws FormatError for a malformed or truncated one.
std::optional<SidxBox> readSidx(std::string_view bytes);

struct IsoMovieInfo {
    bool isIsoMedia = false;     // begins with a box a file of ISO media begins with
    int64_t movieTimescale = 0;  // mvhd
    int64_t movieDuration = 0;   // mvhd, in the movie timescale; 0 when unknown
    int64_t fragmentDuration = 0;  // mehd, in the movie timescale
    std::optional<SidxBox> sidx;   // the first top-level segment index, when it is complete
};

// Reads what a prefix of a file says; never throws for damaged data, which
// reads as not ISO media or as missing values.
IsoMovieInfo readMovieInfo(std::string_view prefix);

// Milliseconds: the segment index's duration when it has a timescale, else
// the larger of the movie and fragment durations over the movie timescale;
// 0 when neither is known.
int64_t movieDurationMs(const IsoMovieInfo& info);

}  // namespace tulvo::media::streaming
