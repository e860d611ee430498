// Line-oriented HLS reader. Tags that the program does not act on (program
// date-times, I-frame streams, closed captions, session data) are skipped.
#include "media/streaming/hls_playlist.h"

#include <algorithm>
#include <climits>
#include <tuple>

#include "core/text.h"
#include "media/streaming/client_error.h"
#include "media/streaming/media_url.h"
#include "media/streaming/numbers.h"

namespace tulvo::media::streaming {

namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";
constexpr std::string_view kHeader = "#EXTM3U";
// Matched as line prefixes. "#EXT-X-MEDIA:" needs its colon, or the media tag
// "#EXT-X-MEDIA-SEQUENCE:" would match too.
constexpr std::string_view kMasterTags[] = {"#EXT-X-STREAM-INF", "#EXT-X-MEDIA:", "#EXT-X-I-FRAME-STREAM-INF"};

std::string_view withoutBom(std::string_view text)
{
    return text.substr(0, kBom.size()) == kBom ? text.substr(kBom.size()) : text;
}

// Lines end at LF; one CR before it goes too.
class Lines {
public:
    // Keeps a view, not a copy: the text must outlive the reader and the lines it hands out.
    explicit Lines(std::string_view text) : text_(text) {}

    bool next(std::string_view& line)
    {
        if (position_ >= text_.size())
            return false;
        size_t end = text_.find('\n', position_);
        if (end == std::string_view::npos)
            end = text_.size();
        line = text_.substr(position_, end - position_);
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        // May end up one past the size when the last line has no LF, which is why the check above
        // uses >=. A final LF yields no extra empty line.
        position_ = end + 1;
        return true;
    }

private:
    std::string_view text_;
    size_t position_ = 0;
};

// Returns the text without its byte order mark, so later steps see "#EXTM3U" at position 0. The
// size limit is tested first and counts the mark.
std::string_view checkedText(std::string_view text)
{
    if (text.size() > kMaxManifestBytes)
        fail("HLS playlist is larger than 16 MiB");
    text = withoutBom(text);
    if (text.substr(0, kHeader.size()) != kHeader)
        fail("Not an HLS playlist");
    return text;
}

// The lines of a checked playlist after its "#EXTM3U".
Lines bodyLines(std::string_view text)
{
    Lines lines(text);
    std::string_view header;
    // Drops the whole first line, including whatever follows the header on it.
    lines.next(header);
    return lines;
}

// Sets value only on a match, to what directly follows the tag; a tag with a value is therefore
// passed with its colon.
bool hasTag(std::string_view line, std::string_view tag, std::string_view& value)
{
    if (line.substr(0, tag.size()) != tag)
        return false;
    value = line.substr(tag.size());
    return true;
}

// The first of several equal names wins. The pointer leads into the caller's list and is good only
// while that list lives unchanged.
const std::string* findAttribute(const std::vector<std::pair<std::string, std::string>>& attributes,
                                 std::string_view name)
{
    for (const auto& [key, value] : attributes)
        if (key == name)
            return &value;
    return nullptr;
}

// An absent attribute and an empty one look the same here; callers that must tell them apart use
// findAttribute.
std::string attributeOr(const std::vector<std::pair<std::string, std::string>>& attributes,
                        std::string_view name)
{
    const std::string* value = findAttribute(attributes, name);
    return value ? *value : std::string();
}

// An absent attribute counts as 0, but one that is present and not a number fails the playlist.
int64_t integerAttribute(const std::vector<std::pair<std::string, std::string>>& attributes,
                         std::string_view name, std::string_view tag)
{
    const std::string* value = findAttribute(attributes, name);
    if (!value)
        return 0;
    const auto number = parseUnsigned(*value);
    if (!number)
        fail("Invalid " + std::string(name) + " in " + std::string(tag));
    return *number;
}

int64_t integerValue(std::string_view text, std::string_view tag)
{
    const auto number = parseUnsigned(trim(text));
    if (!number)
        fail("Invalid " + std::string(tag) + " value");
    return *number;
}

// An empty offset is not the same as 0: a segment then goes on where the previous range ended,
// while a map starts at 0.
struct ByteRange {
    int64_t length = 0;
    std::optional<int64_t> offset;
};

// "length[@offset]"; a length of 0 or a range past int64 is refused.
ByteRange parseByteRange(std::string_view text)
{
    ByteRange range;
    const size_t at = text.find('@');
    // Without "@" the position is npos and the whole text is the length. "1000@500" gives length
    // 1000 and offset 500.
    const auto length = parseUnsigned(text.substr(0, at));
    if (!length || *length < 1)
        fail("Invalid HLS byte range \"" + std::string(text) + "\"");
    range.length = *length;
    if (at != std::string_view::npos) {
        const auto offset = parseUnsigned(text.substr(at + 1));
        if (!offset || *offset < 0)
            fail("Invalid HLS byte range \"" + std::string(text) + "\"");
        range.offset = *offset;
    }
    return range;
}

// first and last of a range that starts at offset.
std::pair<int64_t, int64_t> rangeBounds(int64_t offset, int64_t length)
{
    // The bounds are inclusive: offset 500 and length 1000 give 500 and 1499. Checking the end,
    // not the last byte, also keeps last + 1 within int64 for addSegment.
    const auto end = addChecked(offset, length);
    if (!end)
        fail("HLS byte range exceeds 64 bits");
    return {offset, *end - 1};
}

Iv parseIv(std::string_view text)
{
    // 34 is the "0x" prefix plus two digits for each of the 16 bytes. The exact length keeps the
    // indexing below within the text.
    if (text.size() != 34 || text[0] != '0' || (text[1] != 'x' && text[1] != 'X'))
        fail("HLS key IV must be 0x followed by 32 hexadecimal digits");
    Iv iv{};
    for (size_t i = 0; i < iv.size(); ++i) {
        const int high = hexValue(text[2 + 2 * i]);
        const int low = hexValue(text[3 + 2 * i]);
        if (high < 0 || low < 0)
            fail("HLS key IV must be 0x followed by 32 hexadecimal digits");
        // Digit pairs go in from the left: "0x0A..." makes the first byte 0 * 16 + 10 = 10.
        iv[i] = static_cast<uint8_t>(high * 16 + low);
    }
    return iv;
}

struct KeyMethodName {
    std::string_view name;
    HlsKeyMethod method;
};

// Both sample encryption names lead to one method. A missing METHOD arrives as an empty name,
// matches no entry and is refused like an unknown one.
constexpr KeyMethodName kKeyMethods[] = {
    {"NONE", HlsKeyMethod::None},
    {"AES-128", HlsKeyMethod::Aes128},
    {"SAMPLE-AES", HlsKeyMethod::SampleAes},
    {"SAMPLE-AES-CTR", HlsKeyMethod::SampleAes},
};

HlsKey parseKey(std::string_view value, const BaseUrl& base)
{
    const auto attributes = parseAttributeList(value);
    const std::string method = attributeOr(attributes, "METHOD");
    const auto* entry = std::find_if(std::begin(kKeyMethods), std::end(kKeyMethods),
                                     [&](const KeyMethodName& m) { return m.name == method; });
    if (entry == std::end(kKeyMethods))
        fail("Unsupported HLS key method \"" + method + "\"");
    HlsKey key;
    key.method = entry->method;
    // NONE returns before the URI check, since it needs no key to fetch.
    if (key.method == HlsKeyMethod::None)
        return key;
    const std::string* uri = findAttribute(attributes, "URI");
    if (!uri || uri->empty())
        fail("HLS key without URI");
    if (key.method == HlsKeyMethod::SampleAes) {
        // Sample-encrypted media is refused before any key is fetched, and
        // DRM systems name their keys with schemes of their own ("skd:").
        try {
            key.uri = base.resolve(*uri);
        } catch (const FormatError&) {
            key.uri = *uri;
        }
    } else {
        // Here a URI that cannot be resolved is an error for the caller, unlike the sample
        // encryption case above.
        key.uri = base.resolve(*uri);
    }
    // Without IV the field stays empty, which tells segmentIv to build one from the sequence
    // number.
    if (const std::string* iv = findAttribute(attributes, "IV"))
        key.iv = parseIv(*iv);
    key.keyFormat = attributeOr(attributes, "KEYFORMAT");
    return key;
}

HlsMap parseMap(std::string_view value, const BaseUrl& base)
{
    const auto attributes = parseAttributeList(value);
    const std::string* uri = findAttribute(attributes, "URI");
    if (!uri || uri->empty())
        fail("HLS EXT-X-MAP without URI");
    HlsMap map;
    map.uri = base.resolve(*uri);
    // Without BYTERANGE the map keeps first 0 and last -1, the whole resource.
    if (const std::string* range = findAttribute(attributes, "BYTERANGE")) {
        const ByteRange parsed = parseByteRange(*range);
        std::tie(map.first, map.last) = rangeBounds(parsed.offset.value_or(0), parsed.length);
    }
    return map;
}

void parseResolution(std::string_view text, HlsVariant& variant)
{
    const size_t x = text.find_first_of("xX");
    const auto width = parseUnsigned(text.substr(0, x));
    // The missing "x" must be tested before x + 1 is used: npos + 1 wraps to 0 and would read the
    // width again as the height.
    const auto height = x == std::string_view::npos ? std::nullopt : parseUnsigned(text.substr(x + 1));
    // The limit is checked before the casts to int32_t below, so no size is cut short.
    if (!width || !height || *width > INT32_MAX || *height > INT32_MAX)
        fail("Invalid RESOLUTION \"" + std::string(text) + "\"");
    variant.width = static_cast<int32_t>(*width);
    variant.height = static_cast<int32_t>(*height);
}

// Leaves uri empty: the address stands on a later line, and parseHlsMaster fills it in.
HlsVariant parseVariant(std::string_view value)
{
    constexpr std::string_view tag = "EXT-X-STREAM-INF";
    const auto attributes = parseAttributeList(value);
    HlsVariant variant;
    variant.bandwidth = integerAttribute(attributes, "BANDWIDTH", tag);
    variant.averageBandwidth = integerAttribute(attributes, "AVERAGE-BANDWIDTH", tag);
    variant.codecs = attributeOr(attributes, "CODECS");
    if (const std::string* resolution = findAttribute(attributes, "RESOLUTION"))
        parseResolution(*resolution, variant);
    if (const std::string* rate = findAttribute(attributes, "FRAME-RATE")) {
        const auto parsed = parseDouble(*rate);
        // Written as a negated >= so that NaN, which compares false with everything, is refused
        // along with negative rates.
        if (!parsed || !(*parsed >= 0))
            fail("Invalid FRAME-RATE \"" + *rate + "\"");
        variant.frameRate = *parsed;
    }
    variant.audioGroup = attributeOr(attributes, "AUDIO");
    variant.subtitlesGroup = attributeOr(attributes, "SUBTITLES");
    return variant;
}

// An empty result means a type to skip, not an error; malformed lists and addresses throw instead.
std::optional<HlsRendition> parseRendition(std::string_view value, const BaseUrl& base)
{
    const auto attributes = parseAttributeList(value);
    const std::string type = attributeOr(attributes, "TYPE");
    HlsRendition rendition;
    if (type == "AUDIO")
        rendition.type = HlsRendition::Type::Audio;
    else if (type == "SUBTITLES")
        rendition.type = HlsRendition::Type::Subtitles;
    else
        return std::nullopt;  // video renditions and closed captions are not recorded
    rendition.groupId = attributeOr(attributes, "GROUP-ID");
    rendition.language = attributeOr(attributes, "LANGUAGE");
    rendition.name = attributeOr(attributes, "NAME");
    rendition.isDefault = attributeOr(attributes, "DEFAULT") == "YES";
    if (const std::string* uri = findAttribute(attributes, "URI"))
        rendition.uri = base.resolve(*uri);
    if (const std::string* channels = findAttribute(attributes, "CHANNELS")) {
        // Only the part before the first "/" counts, so "6/x" gives 6. An unreadable or too large
        // count is left at 0 rather than failing the playlist.
        const auto count = parseUnsigned(std::string_view(*channels).substr(0, channels->find('/')));
        if (count && *count <= INT32_MAX)
            rendition.channels = static_cast<int32_t>(*count);
    }
    return rendition;
}

[[noreturn]] void failMediaExpected()
{
    fail("media playlist expected");
}

// A segment line names a URI; counting them first refuses an oversized
// playlist before anything is built for it.
int64_t countUriLines(std::string_view text)
{
    int64_t count = 0;
    Lines lines(text);
    std::string_view line;
    while (lines.next(line)) {
        // Trims and tests for "#" just as the later parse does, so the count equals the number of
        // addSegment calls to come.
        line = trim(line);
        if (!line.empty() && line[0] != '#')
            ++count;
    }
    return count;
}

int64_t addOrFail(int64_t a, int64_t b, const char* message)
{
    const auto sum = addChecked(a, b);
    if (!sum)
        fail(message);
    return *sum;
}

// A media playlist read line by line: the tags before a segment's URI say
// what that segment is, and some hold for the segments after it too.
class MediaPlaylistReader {
public:
    // The playlist's own URL is the base that segment, key and map addresses are resolved against.
    explicit MediaPlaylistReader(std::string_view url) : base_(url) {}

    HlsMediaPlaylist playlist;

    void readDuration(std::string_view value)
    {
        // The title after the comma is dropped: "6.006,Intro" gives 6006000.
        const auto parsed = parseDecimalMicros(trim(value.substr(0, value.find(','))));
        if (!parsed)
            fail("Invalid EXTINF duration \"" + std::string(value) + "\"");
        duration_ = *parsed;
    }

    void readTargetDuration(std::string_view value)
    {
        playlist.targetDuration = integerValue(value, "EXT-X-TARGETDURATION");
    }

    void readMediaSequence(std::string_view value)
    {
        // Segments get their numbers as they are added, so a later change of the base would leave
        // the earlier ones wrong.
        if (sawSegment_)
            fail("EXT-X-MEDIA-SEQUENCE after the first segment");
        playlist.mediaSequence = integerValue(value, "EXT-X-MEDIA-SEQUENCE");
    }

    void readDiscontinuitySequence(std::string_view value)
    {
        if (sawSegment_)
            fail("EXT-X-DISCONTINUITY-SEQUENCE after the first segment");
        playlist.discontinuitySequence = integerValue(value, "EXT-X-DISCONTINUITY-SEQUENCE");
    }

    // Only a flag: the tag repeated before one segment still counts once.
    void readDiscontinuity(std::string_view) { discontinuity_ = true; }

    void readEndList(std::string_view) { playlist.endList = true; }

    void readPlaylistType(std::string_view value)
    {
        value = trim(value);
        if (value == "VOD")
            playlist.playlistType = HlsPlaylistType::Vod;
        else if (value == "EVENT")
            playlist.playlistType = HlsPlaylistType::Event;
        else
            fail("Invalid EXT-X-PLAYLIST-TYPE \"" + std::string(value) + "\"");
    }

    // A key holds for the segments up to the next one; METHOD=NONE ends it.
    void readKey(std::string_view value)
    {
        HlsKey parsed = parseKey(value, base_);
        if (parsed.method == HlsKeyMethod::None) {
            // Earlier keys stay in the list, because segments already added refer to them by
            // index.
            key_ = -1;
            return;
        }
        playlist.keys.push_back(std::move(parsed));
        // An index stays valid when the vector grows and moves its elements; a pointer would not.
        key_ = static_cast<int32_t>(playlist.keys.size() - 1);
    }

    void readMap(std::string_view value)
    {
        playlist.maps.push_back(parseMap(value, base_));
        // Holds for the segments that follow until another map replaces it; unlike a key, no tag
        // value ends it.
        map_ = static_cast<int32_t>(playlist.maps.size() - 1);
    }

    void readByteRange(std::string_view value) { range_ = parseByteRange(trim(value)); }

    void addSegment(std::string_view uri);

private:
    BaseUrl base_;
    // Set by EXTINF and used up by the next segment, so each segment needs its own.
    std::optional<int64_t> duration_;
    std::optional<ByteRange> range_;
    int64_t nextOffset_ = 0;  // where a range without an offset starts
    bool discontinuity_ = false;
    // Closes the playlist to changes of its two base sequence numbers.
    bool sawSegment_ = false;
    int32_t key_ = -1;
    int32_t map_ = -1;
    // Sum of the durations added so far, which is the start of the next segment.
    int64_t start_ = 0;
    int64_t discontinuities_ = 0;
};

// Joins what the tags before this URI left behind into one segment, then clears what belongs to
// that segment alone. The numbers, start and offsets depend on the segments already added, so
// lines must come in playlist order.
void MediaPlaylistReader::addSegment(std::string_view uri)
{
    if (!duration_)
        fail("HLS segment without EXTINF");
    HlsSegment segment;
    // The number of segments so far is this one's index: with a base of 100, the third segment
    // gets 102.
    segment.sequence = addOrFail(playlist.mediaSequence, static_cast<int64_t>(playlist.segments.size()),
                                 "HLS media sequence number exceeds 64 bits");
    // Counted before the number is taken, so the segment right after the tag already belongs to
    // the new sequence.
    if (discontinuity_)
        ++discontinuities_;
    segment.discontinuitySequence = addOrFail(playlist.discontinuitySequence, discontinuities_,
                                              "HLS discontinuity sequence number exceeds 64 bits");
    segment.discontinuity = discontinuity_;
    segment.start = start_;
    segment.duration = *duration_;
    // Moved on after start was stored. The check also covers the sum that totalDuration makes for
    // the last segment.
    start_ = addOrFail(start_, *duration_, "HLS playlist duration exceeds 64 bits");
    segment.uri = base_.resolve(uri);
    if (range_) {
        // "1000@0" followed by "500" gives bytes 0 to 999, then 1000 to 1499.
        std::tie(segment.first, segment.last) = rangeBounds(range_->offset.value_or(nextOffset_), range_->length);
        nextOffset_ = segment.last + 1;
    }
    segment.key = key_;
    segment.map = map_;
    playlist.segments.push_back(std::move(segment));
    // Duration, range and discontinuity describe a single segment; left set, they would pass to
    // the next. key_ and map_ stay as they are on purpose, since those tags hold on.
    duration_.reset();
    range_.reset();
    discontinuity_ = false;
    sawSegment_ = true;
}

struct MediaTag {
    std::string_view tag;
    bool wholeLine;  // a tag without a value: the line is the tag
    void (MediaPlaylistReader::*read)(std::string_view value);
};

// One row for each tag that is acted on; a new tag needs a row and a reader method. DISCONTINUITY
// is compared as a whole line because it is also the beginning of DISCONTINUITY-SEQUENCE.
constexpr MediaTag kMediaTags[] = {
    {"#EXTINF:", false, &MediaPlaylistReader::readDuration},
    {"#EXT-X-TARGETDURATION:", false, &MediaPlaylistReader::readTargetDuration},
    {"#EXT-X-MEDIA-SEQUENCE:", false, &MediaPlaylistReader::readMediaSequence},
    {"#EXT-X-DISCONTINUITY-SEQUENCE:", false, &MediaPlaylistReader::readDiscontinuitySequence},
    {"#EXT-X-DISCONTINUITY", true, &MediaPlaylistReader::readDiscontinuity},
    {"#EXT-X-ENDLIST", true, &MediaPlaylistReader::readEndList},
    {"#EXT-X-PLAYLIST-TYPE:", false, &MediaPlaylistReader::readPlaylistType},
    {"#EXT-X-KEY:", false, &MediaPlaylistReader::readKey},
    {"#EXT-X-MAP:", false, &MediaPlaylistReader::readMap},
    {"#EXT-X-BYTERANGE:", false, &MediaPlaylistReader::readByteRange},
};

// A known tag goes to its reader, a line that is no tag names a segment, and
// any other tag is skipped.
void readMediaLine(MediaPlaylistReader& reader, std::string_view line)
{
    for (const MediaTag& entry : kMediaTags) {
        std::string_view value;
        // For a whole-line tag value stays empty, and the readers of those tags ignore it.
        if (entry.wholeLine ? line == entry.tag : hasTag(line, entry.tag, value)) {
            (reader.*entry.read)(value);
            return;
        }
    }
    // The line must not be empty here; parseHlsMedia skips empty ones before the call.
    if (line[0] != '#')
        reader.addSegment(line);
}

}  // namespace

// Walks the text with one index, taking a name up to "=", then a quoted or plain value, then the
// comma. A=1,B="x,y" gives the pairs A, 1 and B, x,y. Empty text gives an empty list, and repeated
// names are kept in order.
std::vector<std::pair<std::string, std::string>> parseAttributeList(std::string_view text)
{
    std::vector<std::pair<std::string, std::string>> attributes;
    size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && (text[i] == ' ' || text[i] == '\t'))
            ++i;
        if (i >= text.size())
            break;
        const size_t equals = text.find('=', i);
        if (equals == std::string_view::npos)
            fail("Invalid HLS attribute list");
        std::string name(trim(text.substr(i, equals - i)));
        // A comma in the name means the item before it had no "=": "A,B=1" would otherwise yield a
        // name "A,B".
        if (name.empty() || name.find(',') != std::string::npos)
            fail("Invalid HLS attribute list");
        i = equals + 1;
        std::string value;
        if (i < text.size() && text[i] == '"') {
            // Searching for the closing quote first keeps commas inside the quotes part of the
            // value.
            const size_t close = text.find('"', i + 1);
            if (close == std::string_view::npos)
                fail("Unterminated quoted string in HLS attribute list");
            value = text.substr(i + 1, close - i - 1);
            i = close + 1;
            while (i < text.size() && (text[i] == ' ' || text[i] == '\t'))
                ++i;
            if (i < text.size() && text[i] != ',')
                fail("Invalid HLS attribute list");
        } else {
            size_t comma = text.find(',', i);
            if (comma == std::string_view::npos)
                comma = text.size();
            value = trim(text.substr(i, comma - i));
            i = comma;
        }
        attributes.emplace_back(std::move(name), std::move(value));
        // A comma at the very end just ends the loop, so "A=1," is accepted.
        if (i < text.size())
            ++i;  // the comma
    }
    return attributes;
}

int64_t HlsMediaPlaylist::totalDuration() const
{
    // Each start is the sum of the durations before it, so the last segment alone gives the total.
    return segments.empty() ? 0 : segments.back().start + segments.back().duration;
}

Iv HlsMediaPlaylist::segmentIv(const HlsSegment& segment) const
{
    // A negative key index marks a clear segment and must not reach the vector.
    if (segment.key >= 0 && keys[static_cast<size_t>(segment.key)].iv)
        return *keys[static_cast<size_t>(segment.key)].iv;
    Iv iv{};
    // Taking the shift away gives back the source's own number, which the default IV is defined
    // by.
    uint64_t number = static_cast<uint64_t>(segment.sequence - sequenceShift);
    // Fills bytes 15 down to 8, lowest byte first, and leaves the upper eight zero: 258 sets byte
    // 15 to 2 and byte 14 to 1.
    for (size_t i = iv.size(); i-- > 8;) {
        iv[i] = static_cast<uint8_t>(number & 0xFF);
        number >>= 8;
    }
    return iv;
}

void HlsMediaPlaylist::shiftNumbers(int64_t sequence, int64_t discontinuity)
{
    if (sequence == 0 && discontinuity == 0)
        return;
    // Shifts add up over repeated calls. It must move together with the segments' numbers, or
    // segmentIv would give a different IV after a shift.
    sequenceShift += sequence;
    mediaSequence += sequence;
    discontinuitySequence += discontinuity;
    for (HlsSegment& segment : segments) {
        segment.sequence += sequence;
        segment.discontinuitySequence += discontinuity;
    }
}

bool isHlsPlaylist(std::string_view text)
{
    return withoutBom(text).substr(0, kHeader.size()) == kHeader;
}

bool isHlsMasterPlaylist(std::string_view text)
{
    // Only the byte order mark is taken off; the header is not required here. The first matching
    // line ends the scan.
    Lines lines(withoutBom(text));
    std::string_view line;
    while (lines.next(line))
        for (std::string_view tag : kMasterTags)
            if (line.substr(0, tag.size()) == tag)
                return true;
    return false;
}

HlsMasterPlaylist parseHlsMaster(std::string_view text, std::string_view url)
{
    text = checkedText(text);
    const BaseUrl base(url);
    HlsMasterPlaylist master;
    Lines lines = bodyLines(text);
    std::string_view line;
    // A variant whose URI line has not come yet. Another STREAM-INF before that line replaces it,
    // and a URI line with none pending is ignored.
    std::optional<HlsVariant> pending;
    while (lines.next(line)) {
        line = trim(line);
        std::string_view value;
        if (line.empty()) {
            continue;
        } else if (hasTag(line, "#EXTINF:", value)) {
            fail("HLS playlist mixes master and media tags");
        } else if (hasTag(line, "#EXT-X-STREAM-INF:", value)) {
            pending = parseVariant(value);
        } else if (hasTag(line, "#EXT-X-MEDIA:", value)) {
            if (auto rendition = parseRendition(value, base)) {
                // Compared after resolving, so a relative address that leads back to this playlist
                // is caught too.
                if (rendition->uri == base.text())
                    failMediaExpected();
                master.renditions.push_back(std::move(*rendition));
            }
        } else if (line[0] == '#') {
            continue;
        } else if (pending) {
            pending->uri = base.resolve(line);
            // A master naming itself would nest masters without end.
            if (pending->uri == base.text())
                failMediaExpected();
            master.variants.push_back(std::move(*pending));
            // Moving the value out does not empty the optional; without the reset, a further URI
            // line would add a variant from the moved-from remains.
            pending.reset();
        }
    }
    // Renditions alone are not enough, and a variant whose URI line never came does not count.
    if (master.variants.empty())
        fail("HLS master playlist names no variant stream");
    return master;
}

HlsMediaPlaylist parseHlsMedia(std::string_view text, std::string_view url)
{
    text = checkedText(text);
    // Tested before the segments are counted, so a master gets its own message rather than one
    // about segments.
    if (isHlsMasterPlaylist(text))
        failMediaExpected();
    if (countUriLines(text) > kMaxSegments)
        fail("HLS playlist has more than " + std::string(kMaxSegmentsText) + " segments");
    MediaPlaylistReader reader(url);
    Lines lines = bodyLines(text);
    std::string_view line;
    while (lines.next(line)) {
        line = trim(line);
        if (!line.empty())
            readMediaLine(reader, line);
    }
    // A member is not moved on return by itself, so the move avoids copying each segment. Keys and
    // maps go along, and the segments' indices stay right.
    return std::move(reader.playlist);
}

}  // namespace tulvo::media::streaming
