/*
 * Reads the parts of ISO media files needed for durations and segment indexes. readBoxes splits
 * bytes into boxes at one level, and deeper levels are reached by calling it again on a box's
 * body. Numbers go through Fields, whose failure is sticky, so a parser can read a whole header
 * and check once at the end. readSidx refuses damaged input, while readMovieInfo accepts a cut
 * prefix and keeps what it had read; movieDurationMs turns its result into milliseconds.
 */
#include "media/streaming/iso_boxes.h"

#include <algorithm>
#include <limits>

#include "media/streaming/client_error.h"
#include "media/streaming/numbers.h"

namespace tulvo::media::streaming {

namespace {

// Boxes a file of ISO media may begin with.
constexpr uint32_t kLeadingBoxes[] = {
    fourCc("ftyp"), fourCc("styp"), fourCc("moov"), fourCc("moof"), fourCc("sidx"), fourCc("free"),
    fourCc("skip"), fourCc("mdat"), fourCc("wide"), fourCc("pdin"), fourCc("emsg"), fourCc("prft"),
    fourCc("uuid"), fourCc("meta"),
};

// Big-endian fields read in order; reading past the end marks the reader failed.
class Fields {
public:
    explicit Fields(std::string_view bytes) : bytes_(bytes) {}

    uint64_t read(size_t count)
    {
        // position_ never passes the size, so the subtraction cannot wrap. Once failed, later
        // reads give 0 even if their bytes would fit.
        if (failed_ || bytes_.size() - position_ < count) {
            failed_ = true;
            return 0;
        }
        uint64_t value = 0;
        for (size_t i = 0; i < count; ++i)
            value = value << 8 | static_cast<uint8_t>(bytes_[position_ + i]);
        position_ += count;
        return value;
    }
    bool failed() const { return failed_; }

private:
    std::string_view bytes_;
    size_t position_ = 0;
    bool failed_ = false;
};

// A 64-bit field as a signed value; values past int64 are refused.
int64_t signedField(uint64_t value, const char* what)
{
    if (value > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
        fail(std::string("ISO ") + what + " exceeds 64 bits");
    return static_cast<int64_t>(value);
}

// The movie header's timescale and duration; version 1 has 64-bit times.
void readMovieHeader(std::string_view body, IsoMovieInfo& info)
{
    Fields fields(body);
    const uint64_t version = fields.read(1);
    fields.read(3);
    // The time width decides where the timescale and duration lie, so the version must be read
    // first.
    const size_t timeSize = version == 1 ? 8 : 4;
    fields.read(timeSize);  // creation
    fields.read(timeSize);  // modification
    const uint64_t timescale = fields.read(4);
    const uint64_t duration = fields.read(timeSize);
    // Checked before info is touched, so a short header leaves it as it was.
    if (fields.failed())
        return;
    info.movieTimescale = static_cast<int64_t>(timescale);
    // All bits set means the duration is unknown; movieDuration then keeps its earlier value.
    const uint64_t unknown = timeSize == 8 ? std::numeric_limits<uint64_t>::max() : 0xFFFFFFFFu;
    if (duration != unknown && duration <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
        info.movieDuration = static_cast<int64_t>(duration);
}

void readMovieExtendsHeader(std::string_view body, IsoMovieInfo& info)
{
    Fields fields(body);
    const uint64_t version = fields.read(1);
    fields.read(3);
    const uint64_t duration = fields.read(version == 1 ? 8 : 4);
    if (!fields.failed() && duration <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
        info.fragmentDuration = static_cast<int64_t>(duration);
}

}  // namespace

std::vector<IsoBox> readBoxes(std::string_view bytes)
{
    std::vector<IsoBox> boxes;
    size_t position = 0;
    // Fewer than 8 bytes cannot hold a box header, so a shorter tail is ignored.
    while (bytes.size() - position >= 8) {
        Fields fields(bytes.substr(position));
        IsoBox box;
        box.offset = position;
        uint64_t size = fields.read(4);
        box.type = static_cast<uint32_t>(fields.read(4));
        size_t header = 8;
        // A size of 1 means the real size follows as 64 bits; 0 means the box runs to the end of
        // the bytes.
        if (size == 1) {
            size = fields.read(8);
            header = 16;
            if (fields.failed())
                break;  // the large size itself is cut off
        } else if (size == 0) {
            size = bytes.size() - position;
        }
        // Also guarantees progress: each accepted box moves position on by at least 8 bytes.
        if (size < header)
            fail("Invalid ISO box size");
        // A uuid box has a 16-byte type after its header. This comes after the size check, so one
        // of size 20 is accepted, but its header of 24 passes its end and its body is empty.
        if (box.type == fourCc("uuid"))
            header += 16;
        const size_t available = bytes.size() - position;
        box.size = size;
        // A cut box is still returned, with its declared size and the part of the body that is
        // there, and is the last one.
        box.truncated = size > available || header > available;
        const size_t end = box.truncated ? available : static_cast<size_t>(size);
        box.body = header <= end ? bytes.substr(position + header, end - header) : std::string_view();
        boxes.push_back(box);
        if (box.truncated)
            break;
        position += static_cast<size_t>(size);
    }
    return boxes;
}

std::optional<IsoBox> findBox(std::string_view bytes, uint32_t type)
{
    // All boxes are split before the search, so an invalid size after the wanted box still makes
    // this fail. Only the given level is searched.
    for (const IsoBox& box : readBoxes(bytes))
        if (box.type == type)
            return box;
    return std::nullopt;
}

int64_t SidxBox::totalDuration() const
{
    int64_t total = 0;
    for (const SidxReference& reference : references)
        total += reference.duration;  // at most 65535 32-bit values: no overflow
    return total;
}

std::optional<SidxBox> readSidx(std::string_view bytes)
{
    const auto box = findBox(bytes, fourCc("sidx"));
    if (!box)
        return std::nullopt;
    if (box->truncated)
        fail("Truncated ISO segment index");
    Fields fields(box->body);
    SidxBox sidx;
    const uint64_t version = fields.read(1);
    fields.read(3);
    fields.read(4);  // reference_ID
    sidx.timescale = static_cast<int64_t>(fields.read(4));
    const size_t timeSize = version == 0 ? 4 : 8;
    sidx.earliestPresentationTime = signedField(fields.read(timeSize), "segment index time");
    sidx.firstOffset = signedField(fields.read(timeSize), "segment index offset");
    fields.read(2);  // reserved
    const uint64_t count = fields.read(2);
    sidx.references.reserve(static_cast<size_t>(count));
    // Stops at the first failed read, so a large count over short data does not run on.
    for (uint64_t i = 0; i < count && !fields.failed(); ++i) {
        const uint64_t word = fields.read(4);
        SidxReference reference;
        // The top bit tells whether the reference is to another index; the other 31 are the size.
        // 0x80000400 is an index of 1024 bytes.
        reference.referencesIndex = (word >> 31) != 0;
        reference.size = static_cast<int64_t>(word & 0x7FFFFFFFu);
        reference.duration = static_cast<int64_t>(fields.read(4));
        fields.read(4);  // stream access point
        sidx.references.push_back(reference);
    }
    if (fields.failed())
        fail("Truncated ISO segment index");
    // The position just past the box, counted from the start of the bytes given.
    sidx.end = box->offset + static_cast<size_t>(box->size);
    return sidx;
}

IsoMovieInfo readMovieInfo(std::string_view prefix)
{
    IsoMovieInfo info;
    try {
        const auto boxes = readBoxes(prefix);
        if (boxes.empty() ||
            std::find(std::begin(kLeadingBoxes), std::end(kLeadingBoxes), boxes[0].type) == std::end(kLeadingBoxes))
            return info;
        // Set only after the whole top level was split, so an invalid size there leaves it false.
        info.isIsoMedia = true;
        for (const IsoBox& box : boxes) {
            if (box.type == fourCc("moov")) {
                // A prefix may cut the movie box: read what it holds.
                for (const IsoBox& child : readBoxes(box.body)) {
                    // A cut header is skipped, whereas a cut mvex is still searched, as its mehd
                    // may be whole.
                    if (child.type == fourCc("mvhd") && !child.truncated)
                        readMovieHeader(child.body, info);
                    if (child.type == fourCc("mvex"))
                        if (const auto mehd = findBox(child.body, fourCc("mehd")); mehd && !mehd->truncated)
                            readMovieExtendsHeader(mehd->body, info);
                }
            } else if (box.type == fourCc("sidx") && !info.sidx && !box.truncated) {
                info.sidx = readSidx(prefix.substr(box.offset));
            }
        }
    } catch (const FormatError&) {
        // What was read before the damage stands.
    }
    return info;
}

int64_t movieDurationMs(const IsoMovieInfo& info)
{
    // A segment index with a usable timescale takes precedence: 540000 units at 90000 give 6000
    // ms. The result is 0 when scaling gives no value.
    if (info.sidx && info.sidx->timescale > 0)
        return scaleChecked(info.sidx->totalDuration(), 1000, info.sidx->timescale).value_or(0);
    if (info.movieTimescale <= 0)
        return 0;
    // The larger of the two is used, as a fragmented file's movie header may give 0 and leave the
    // length to mehd. Both are in the movie timescale.
    return scaleChecked(std::max(info.movieDuration, info.fragmentDuration), 1000, info.movieTimescale).value_or(0);
}

}  // namespace tulvo::media::streaming
