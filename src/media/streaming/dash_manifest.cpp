// The MPD reader: expat walks the document into raw levels (MPD, Period,
// AdaptationSet, Representation) that keep what each level says; resolution
// then applies inheritance, the BaseURL chain and period timing, and checks
// every representation's segment addressing before anything is listed.
#include "media/streaming/dash_manifest.h"

#include <algorithm>
#include <array>
#include <climits>
#include <memory>
#include <numeric>

#include "core/text.h"
#include "core/xml_reader.h"
#include "media/streaming/client_error.h"
#include "media/streaming/dash_time.h"
#include "media/streaming/media_url.h"
#include "media/streaming/numbers.h"

namespace tulvo::media::streaming {

namespace {

constexpr size_t kMaxText = 65536;
constexpr std::string_view kMpdNamespaces[] = {"urn:mpeg:dash:schema:mpd:2011", "urn:mpeg:DASH:schema:MPD:2011"};

// One of SegmentBase, SegmentList or SegmentTemplate at one level; a level
// below overrides what it gives.
struct Layer {
    // Set as soon as the element appears, even with no attributes, because resolveSegments picks
    // the segment kind by it.
    bool present = false;
    std::optional<int64_t> timescale;
    std::optional<int64_t> presentationTimeOffset;
    std::optional<int64_t> startNumber;
    std::optional<int64_t> duration;
    std::optional<std::string> initialization;
    std::optional<std::pair<int64_t, int64_t>> initializationRange;
    std::optional<std::string> media;
    std::optional<std::pair<int64_t, int64_t>> indexRange;
    // Shared, so inheriting a long timeline into many representations copies a pointer and not the
    // entries.
    std::shared_ptr<std::vector<DashTimelineEntry>> timeline;
    std::shared_ptr<std::vector<DashSegmentUrl>> urls;

    // Fills this layer's gaps from the level above. Calls must run outwards, set before period,
    // because the first value found stays: a timescale of 1000 on the set survives 90000 on the
    // period.
    void inherit(const Layer& parent)
    {
        if (!parent.present)
            return;
        // An element found only on a parent makes this layer present too, which is how a
        // SegmentTemplate on the set reaches representations that have none.
        present = true;
        const auto take = [](auto& mine, const auto& theirs) {
            if (!mine && theirs)
                mine = theirs;
        };
        take(timescale, parent.timescale);
        take(presentationTimeOffset, parent.presentationTimeOffset);
        take(startNumber, parent.startNumber);
        take(duration, parent.duration);
        take(initialization, parent.initialization);
        take(initializationRange, parent.initializationRange);
        take(media, parent.media);
        take(indexRange, parent.indexRange);
        take(timeline, parent.timeline);
        take(urls, parent.urls);
    }
};

// What one level (MPD, Period, AdaptationSet, Representation) says.
struct Level {
    std::optional<std::string> baseUrl;
    Layer segmentBase;
    Layer segmentList;
    Layer segmentTemplate;
    // Common attributes of adaptation sets and representations.
    std::optional<std::string> mimeType;
    std::optional<std::string> codecs;
    std::optional<int32_t> width;
    std::optional<int32_t> height;
    std::optional<std::pair<int64_t, int64_t>> frameRate;
    std::optional<int32_t> audioSamplingRate;
    std::optional<int32_t> channels;
    std::vector<DashDescriptor> contentProtection;
};

struct RawRepresentation {
    DashRepresentation representation;
    Level level;
};

struct RawAdaptationSet {
    DashAdaptationSet set;
    Level level;
    std::vector<RawRepresentation> representations;
};

// A start or duration the document leaves out stays empty here; parseMpd works it out from the
// neighbouring periods or the total duration.
struct RawPeriod {
    std::string id;
    std::optional<int64_t> start;
    std::optional<int64_t> duration;
    Level level;
    std::vector<RawAdaptationSet> adaptationSets;
};

struct ChannelScheme {
    std::string_view scheme;
    enum class Form { Count, Cicp, DolbyMask } form;
};

constexpr ChannelScheme kChannelSchemes[] = {
    {"urn:mpeg:dash:23003:3:audio_channel_configuration:2011", ChannelScheme::Form::Count},
    {"urn:mpeg:mpegB:cicp:ChannelConfiguration", ChannelScheme::Form::Cicp},
    {"tag:dolby.com,2014:dash:audio_channel_configuration:2011", ChannelScheme::Form::DolbyMask},
    {"urn:dolby:dash:audio_channel_configuration:2011", ChannelScheme::Form::DolbyMask},
};

// Channels of each ChannelConfiguration index (ISO/IEC 23091-3), index 0 unknown.
constexpr int32_t kCicpChannels[] = {0, 1, 2, 3, 4, 5, 6, 8, 0, 3, 4, 7, 8, 24, 8, 12, 10, 12, 14, 12, 14};
// Channels of each bit of a Dolby channel mask, most significant bit first
// (some bits stand for a pair of speakers).
constexpr int32_t kDolbyMaskChannels[16] = {1, 1, 1, 1, 1, 2, 2, 1, 1, 2, 2, 2, 1, 2, 1, 1};

int32_t channelCount(std::string_view scheme, std::string_view value)
{
    const auto* entry = std::find_if(std::begin(kChannelSchemes), std::end(kChannelSchemes),
                                     [&](const ChannelScheme& s) { return s.scheme == scheme; });
    if (entry == std::end(kChannelSchemes))
        return 0;
    switch (entry->form) {
    case ChannelScheme::Form::Count: {
        const auto count = parseUnsigned(value);
        return count && *count <= INT32_MAX ? static_cast<int32_t>(*count) : 0;
    }
    case ChannelScheme::Form::Cicp: {
        const auto index = parseUnsigned(value);
        return index && *index < static_cast<int64_t>(std::size(kCicpChannels)) ? kCicpChannels[*index] : 0;
    }
    case ChannelScheme::Form::DolbyMask: {
        if (value.size() != 4)
            return 0;
        int32_t count = 0;
        for (size_t i = 0; i < 4; ++i) {
            const int digit = hexValue(value[i]);
            if (digit < 0)
                return 0;
            // Bits are tested from 8 down to 1, so digit i covers table places 4i to 4i+3. "F801"
            // takes places 0 to 4 and 15, one channel apiece, and gives 6.
            for (int bit = 0; bit < 4; ++bit)
                if (digit & (8 >> bit))
                    count += kDolbyMaskChannels[i * 4 + static_cast<size_t>(bit)];
        }
        return count;
    }
    }
    return 0;
}

// Typed access to the attributes of one element. The parsing readers give an empty optional for a
// missing attribute and throw through invalid() for a malformed one, so callers can tell "not
// given" from "wrong". It holds pointers to the parser's data and must not be kept after the
// startElement call.
class Attributes {
public:
    Attributes(const char* const* attributes, std::string_view element) : attributes_(attributes), element_(element) {}

    const char* find(std::string_view name) const { return xmlAttribute(attributes_, name); }

    std::optional<std::string> text(std::string_view name) const
    {
        const char* value = find(name);
        return value ? std::optional<std::string>(value) : std::nullopt;
    }

    // A non-negative integer; minimum refuses values below it.
    std::optional<int64_t> integer(std::string_view name, int64_t minimum = 0) const
    {
        const char* value = find(name);
        if (!value)
            return std::nullopt;
        const auto number = parseInteger(trim(value));
        // The minimum sets what passes: 1 refuses a timescale or duration of 0, and -1 admits the
        // open-ended repeat count of an S element.
        if (!number || *number < minimum)
            invalid(name, value);
        return number;
    }

    std::optional<int32_t> integer32(std::string_view name) const
    {
        const auto number = integer(name);
        // Checked before the cast, so 2147483648 is refused and not turned into a negative number.
        if (number && *number > INT32_MAX)
            invalid(name, find(name));
        return number ? std::optional<int32_t>(static_cast<int32_t>(*number)) : std::nullopt;
    }

    std::optional<int64_t> duration(std::string_view name) const
    {
        const char* value = find(name);
        if (!value)
            return std::nullopt;
        const auto micros = parseIsoDuration(trim(value));
        if (!micros)
            invalid(name, value);
        return micros;
    }

    std::optional<std::pair<int64_t, int64_t>> range(std::string_view name) const
    {
        const char* value = find(name);
        if (!value)
            return std::nullopt;
        const std::string_view text = trim(value);
        const size_t dash = text.find('-');
        // Without a dash the whole text becomes first and last stays empty, so "500" is refused;
        // "0-863" gives {0, 863}, and the descending "9-3" is refused as well.
        const auto first = parseUnsigned(text.substr(0, dash));
        const auto last = dash == std::string_view::npos ? std::nullopt : parseUnsigned(text.substr(dash + 1));
        if (!first || !last || *first < 0 || *last < *first)
            invalid(name, value);
        return std::make_pair(*first, *last);
    }

    // Gives a reduced fraction. "30000/1001" stays as it is, "50/2" becomes 25/1, and "29.97" goes
    // through the decimal branch as 29970000/1000000 and comes out as 2997/100.
    std::optional<std::pair<int64_t, int64_t>> frameRate() const
    {
        const char* value = find("frameRate");
        if (!value)
            return std::nullopt;
        const std::string_view text = trim(value);
        const size_t slash = text.find('/');
        int64_t numerator = 0;
        int64_t denominator = 1;
        if (slash != std::string_view::npos) {
            const auto n = parseUnsigned(text.substr(0, slash));
            const auto d = parseUnsigned(text.substr(slash + 1));
            if (!n || !d || *d <= 0)
                invalid("frameRate", value);
            numerator = *n;
            denominator = *d;
        } else {
            // Some packagers write "29.97".
            const auto micros = parseDecimalMicros(text);
            if (!micros)
                invalid("frameRate", value);
            numerator = *micros;
            denominator = 1'000'000;
        }
        const int64_t divisor = std::gcd(numerator, denominator);
        return std::make_pair(numerator / (divisor ? divisor : 1), denominator / (divisor ? divisor : 1));
    }

    // Declared as not returning, since callers use their optional's value right after the check
    // that leads here.
    [[noreturn]] void invalid(std::string_view name, const char* value) const
    {
        fail("Invalid " + std::string(name) + " \"" + std::string(value ? value : "") + "\" in " +
             std::string(element_) + " of DASH manifest");
    }

private:
    const char* const* attributes_;
    std::string_view element_;
};

// Attributes that adaptation sets and representations share; a
// representation's override its set's.
void readCommonAttributes(const Attributes& a, Level& level)
{
    level.mimeType = a.text("mimeType");
    level.codecs = a.text("codecs");
    level.width = a.integer32("width");
    level.height = a.integer32("height");
    level.frameRate = a.frameRate();
    level.audioSamplingRate = a.integer32("audioSamplingRate");
}

// Collects the raw levels while the document is walked. A start tag pushes one entry on stack_ and
// an end tag pops it, so the handlers find their parent there and write into the newest period,
// set and representation. Nothing is inherited here: parseMpd does that once the whole document
// has been read.
class Reader : public XmlHandler {
public:
    void startElement(std::string_view qualifiedName, const char* const* attributes) override;
    void endElement() override;
    void text(std::string_view data) override;

    DashManifest manifest;  // the MPD's own attributes; periods come from resolution
    Level mpd;
    std::vector<RawPeriod> periods;

private:
    // An element the reader acts on, under any parent when none is named.
    struct Element {
        std::string_view name;
        std::array<std::string_view, 3> parents;
        void (Reader::*open)(std::string_view name, const Attributes& attributes);

        bool opensUnder(std::string_view parent) const;
    };
    static const Element kElements[];

    void open(std::string_view name, const Attributes& attributes);
    void openMpd(std::string_view, const Attributes& a);
    void openPeriod(std::string_view, const Attributes& a);
    void openAdaptationSet(std::string_view, const Attributes& a);
    void openRepresentation(std::string_view, const Attributes& a);
    void openSegmentLayer(std::string_view name, const Attributes& a);
    void openInitialization(std::string_view, const Attributes& a);
    void openTimeline(std::string_view, const Attributes& a);
    void openTimelineEntry(std::string_view, const Attributes& a);
    void openSegmentUrl(std::string_view, const Attributes& a);
    void openContentProtection(std::string_view, const Attributes& a);
    void openChannelConfiguration(std::string_view, const Attributes& a);
    void close(std::string_view name);
    // The level an element belongs to: the one of its parent element.
    Level* parentLevel();
    // Handlers run with their own element already on the stack, so the parent is the entry below
    // the top; the root gets an empty name.
    std::string_view parent() const { return stack_.size() >= 2 ? stack_[stack_.size() - 2] : std::string_view(); }

    // Names of the open elements, with an empty text for a foreign element and for whatever lies
    // inside it.
    std::vector<std::string> stack_;
    std::string text_;
    Layer* layer_ = nullptr;  // the Segment* element being read
};

// Gives null for a parent that is not one of the four levels, and callers then ignore the element.
// The pointer leads into vectors that may move when they grow, so it must not be kept past the
// element being read.
Level* Reader::parentLevel()
{
    const std::string_view name = parent();
    if (name == "MPD")
        return &mpd;
    if (name == "Period")
        return &periods.back().level;
    if (name == "AdaptationSet")
        return &periods.back().adaptationSets.back().level;
    if (name == "Representation")
        return &periods.back().adaptationSets.back().representations.back().level;
    return nullptr;
}

void Reader::startElement(std::string_view qualified, const char* const* attributes)
{
    // Checked before the push, so the stack holds at most 32 entries however deep the document
    // goes.
    if (stack_.size() >= static_cast<size_t>(kMaxXmlDepth))
        fail("DASH manifest nests elements deeper than 32 levels");
    // A name in a namespace arrives as the namespace, a space and the local name; without a space
    // it has no namespace, which is accepted as DASH.
    const size_t space = qualified.find(' ');
    const std::string_view ns = space == std::string_view::npos ? std::string_view() : qualified.substr(0, space);
    const std::string_view local = space == std::string_view::npos ? qualified : qualified.substr(space + 1);
    const bool ours = ns.empty() || std::find(std::begin(kMpdNamespaces), std::end(kMpdNamespaces), ns) !=
                                        std::end(kMpdNamespaces);
    if (stack_.empty()) {
        if (local == "SmoothStreamingMedia")
            fail("Smooth Streaming manifests are not DASH manifests");
        if (!ours || local != "MPD")
            fail("Not a DASH manifest");
    }
    // Nothing inside a foreign element is read.
    const bool inside = stack_.empty() || !stack_.back().empty();
    // A foreign element still takes a place, as an empty name. That keeps the pops in endElement
    // even and makes everything below it foreign too.
    stack_.emplace_back(ours && inside ? local : std::string_view());
    text_.clear();
    open(stack_.back(), Attributes(attributes, local));
}

// The order of rows does not matter, since the names are unique and open stops at the first match.
// BaseURL has no row because its text is complete only at its end tag, where close takes it.
const Reader::Element Reader::kElements[] = {
    {"MPD", {}, &Reader::openMpd},
    {"Period", {"MPD"}, &Reader::openPeriod},
    {"AdaptationSet", {"Period"}, &Reader::openAdaptationSet},
    {"Representation", {"AdaptationSet"}, &Reader::openRepresentation},
    {"SegmentBase", {}, &Reader::openSegmentLayer},
    {"SegmentList", {}, &Reader::openSegmentLayer},
    {"SegmentTemplate", {}, &Reader::openSegmentLayer},
    {"Initialization", {"SegmentBase", "SegmentList", "SegmentTemplate"}, &Reader::openInitialization},
    {"SegmentTimeline", {"SegmentList", "SegmentTemplate"}, &Reader::openTimeline},
    {"S", {"SegmentTimeline"}, &Reader::openTimelineEntry},
    {"SegmentURL", {"SegmentList"}, &Reader::openSegmentUrl},
    {"ContentProtection", {}, &Reader::openContentProtection},
    {"AudioChannelConfiguration", {}, &Reader::openChannelConfiguration},
};

bool Reader::Element::opensUnder(std::string_view parent) const
{
    if (parents.front().empty())
        return true;
    // An empty parent would match the unused, empty places of the list, so it is refused first;
    // this keeps listed elements out of foreign ones.
    return !parent.empty() && std::find(parents.begin(), parents.end(), parent) != parents.end();
}

void Reader::open(std::string_view name, const Attributes& a)
{
    for (const Element& element : kElements) {
        if (element.name != name)
            continue;
        // A known name below a parent it is not listed for is passed over without failing the
        // manifest.
        if (element.opensUnder(parent()))
            (this->*element.open)(name, a);
        return;
    }
}

void Reader::openMpd(std::string_view, const Attributes& a)
{
    const auto type = a.text("type").value_or("static");
    if (type != "static" && type != "dynamic")
        a.invalid("type", type.c_str());
    manifest.dynamic = type == "dynamic";
    manifest.mediaPresentationDuration = a.duration("mediaPresentationDuration");
    if (const char* start = a.find("availabilityStartTime")) {
        manifest.availabilityStartTime = parseDateTime(trim(start));
        if (!manifest.availabilityStartTime)
            a.invalid("availabilityStartTime", start);
    }
    manifest.timeShiftBufferDepth = a.duration("timeShiftBufferDepth");
    manifest.minimumUpdatePeriod = a.duration("minimumUpdatePeriod");
    manifest.suggestedPresentationDelay = a.duration("suggestedPresentationDelay");
    manifest.minBufferTime = a.duration("minBufferTime");
}

void Reader::openPeriod(std::string_view, const Attributes& a)
{
    // The new entry becomes periods.back(), into which later sets and levels are written until the
    // next Period opens.
    RawPeriod& period = periods.emplace_back();
    period.id = a.text("id").value_or("");
    period.start = a.duration("start");
    period.duration = a.duration("duration");
}

void Reader::openAdaptationSet(std::string_view, const Attributes& a)
{
    RawAdaptationSet& set = periods.back().adaptationSets.emplace_back();
    // Identifiers are numbers; a set whose id is not one is simply unnamed.
    if (const char* id = a.find("id"))
        set.set.id = parseUnsigned(trim(id));
    set.set.lang = a.text("lang").value_or("");
    set.set.contentType = a.text("contentType").value_or("");
    readCommonAttributes(a, set.level);
}

void Reader::openRepresentation(std::string_view, const Attributes& a)
{
    RawRepresentation& raw = periods.back().adaptationSets.back().representations.emplace_back();
    raw.representation.id = a.text("id").value_or("");
    raw.representation.bandwidth = a.integer("bandwidth").value_or(0);
    readCommonAttributes(a, raw.level);
}

// SegmentBase, SegmentList or SegmentTemplate of the level it stands in.
void Reader::openSegmentLayer(std::string_view name, const Attributes& a)
{
    Level* level = parentLevel();
    if (!level)
        return;
    // layer_ stays set until the element closes, so its Initialization, SegmentTimeline and
    // SegmentURL children land in this layer.
    layer_ = name == "SegmentBase"   ? &level->segmentBase
             : name == "SegmentList" ? &level->segmentList
                                     : &level->segmentTemplate;
    layer_->present = true;
    // With 0 refused here and 1 as the default in resolveSegments, a resolved timescale is at
    // least 1.
    layer_->timescale = a.integer("timescale", 1);
    layer_->presentationTimeOffset = a.integer("presentationTimeOffset");
    layer_->indexRange = a.range("indexRange");
    if (name != "SegmentBase") {
        layer_->startNumber = a.integer("startNumber");
        layer_->duration = a.integer("duration", 1);
    }
    // A template names its initialisation in an attribute, the other two in a child element. An
    // Initialization child of a template is read later and replaces the attribute.
    if (name == "SegmentTemplate") {
        layer_->media = a.text("media");
        layer_->initialization = a.text("initialization");
    }
}

void Reader::openInitialization(std::string_view, const Attributes& a)
{
    if (!layer_)
        return;
    // A missing sourceURL is stored as an empty text and not as "not given", so it still keeps a
    // parent's initialisation from being inherited.
    layer_->initialization = a.text("sourceURL").value_or("");
    layer_->initializationRange = a.range("range");
}

void Reader::openTimeline(std::string_view, const Attributes&)
{
    // Created even if no S follows, so an empty SegmentTimeline still hides the one of a parent
    // level.
    if (layer_)
        layer_->timeline = std::make_shared<std::vector<DashTimelineEntry>>();
}

void Reader::openTimelineEntry(std::string_view, const Attributes& a)
{
    if (!layer_ || !layer_->timeline)
        return;
    DashTimelineEntry entry;
    // -1 marks an S without t, whose start follows from the entry before it. No stated time can
    // collide with it, because integer() refuses negative values here.
    entry.t = a.integer("t").value_or(-1);
    const auto d = a.integer("d", 1);
    if (!d)
        a.invalid("d", "");
    entry.d = *d;
    // r counts the repeats after the first segment: r="3" stands for four segments of length d,
    // and a missing r for one. -1 repeats up to the next entry or the end of the period.
    entry.r = a.integer("r", -1).value_or(0);
    layer_->timeline->push_back(entry);
}

void Reader::openSegmentUrl(std::string_view, const Attributes& a)
{
    if (!layer_)
        return;
    // Created at the first SegmentURL, so a SegmentList without any leaves urls null and can
    // inherit the parent's list.
    if (!layer_->urls)
        layer_->urls = std::make_shared<std::vector<DashSegmentUrl>>();
    DashSegmentUrl url;
    url.media = a.text("media").value_or("");
    if (const auto range = a.range("mediaRange"))
        std::tie(url.first, url.last) = *range;
    layer_->urls->push_back(std::move(url));
}

void Reader::openContentProtection(std::string_view, const Attributes& a)
{
    if (Level* level = parentLevel())
        level->contentProtection.push_back({a.text("schemeIdUri").value_or(""), a.text("value").value_or("")});
}

void Reader::openChannelConfiguration(std::string_view, const Attributes& a)
{
    if (Level* level = parentLevel())
        level->channels = channelCount(a.text("schemeIdUri").value_or(""), a.text("value").value_or(""));
}

void Reader::endElement()
{
    // close must run before the pop, because it finds the level through parent(), which expects
    // the closing element on top of the stack.
    close(stack_.back());
    stack_.pop_back();
    text_.clear();
}

void Reader::close(std::string_view name)
{
    if (name == "BaseURL") {
        Level* level = parentLevel();
        if (level && !level->baseUrl)  // further BaseURLs are alternative servers
            level->baseUrl = std::string(trim(text_));
    } else if (name == "SegmentBase" || name == "SegmentList" || name == "SegmentTemplate") {
        layer_ = nullptr;
    }
}

void Reader::text(std::string_view data)
{
    if (stack_.empty() || stack_.back() != "BaseURL")
        return;
    // The parser may deliver one text in several pieces, so the limit applies to their sum.
    // Checking before the append keeps text_ within 65,536 bytes.
    if (text_.size() + data.size() > kMaxText)
        fail("DASH manifest text is too long");
    text_.append(data);
}

// The kinds are tried in a fixed order, template, list, base, and each is merged over all three
// levels first. A SegmentTemplate on the period therefore wins over a SegmentBase on the
// representation.
DashSegmentInfo resolveSegments(const Level& period, const Level& set, const Level& representation)
{
    // The most specific kind any level names wins; a level inherits only from
    // the same element of the levels above it.
    const auto merged = [&](Layer Level::*member) {
        Layer layer = representation.*member;
        layer.inherit(set.*member);
        layer.inherit(period.*member);
        return layer;
    };
    DashSegmentInfo info;
    Layer layer;
    if ((layer = merged(&Level::segmentTemplate)).present) {
        info.kind = DashSegmentInfo::Kind::Template;
        if (!layer.media || layer.media->empty())
            fail("DASH segment template without media");
        info.media = *layer.media;
    } else if ((layer = merged(&Level::segmentList)).present) {
        info.kind = DashSegmentInfo::Kind::List;
        // A list without any SegmentURL gets an empty vector, so users of this kind need no null
        // check.
        info.urls = layer.urls ? layer.urls : std::make_shared<std::vector<DashSegmentUrl>>();
    } else if ((layer = merged(&Level::segmentBase)).present) {
        info.kind = DashSegmentInfo::Kind::Base;
    } else {
        return info;
    }
    // These defaults fill what no level states: a timescale of 1 counts whole seconds, and
    // numbering starts at 1.
    info.timescale = layer.timescale.value_or(1);
    info.presentationTimeOffset = layer.presentationTimeOffset.value_or(0);
    info.startNumber = layer.startNumber.value_or(1);
    // 0 stands for "not given"; a stated duration cannot be 0, because openSegmentLayer demands at
    // least 1.
    info.duration = layer.duration.value_or(0);
    info.initialization = layer.initialization.value_or("");
    if (layer.initializationRange)
        std::tie(info.initializationFirst, info.initializationLast) = *layer.initializationRange;
    if (layer.indexRange)
        std::tie(info.indexFirst, info.indexLast) = *layer.indexRange;
    info.timeline = layer.timeline;
    return info;
}

// Moves raw.representation out, so a raw representation can be resolved only once; its level, the
// set and the period are just read.
DashRepresentation resolveRepresentation(RawRepresentation& raw, const RawAdaptationSet& set,
                                         const RawPeriod& period, const BaseUrl& setBase)
{
    DashRepresentation representation = std::move(raw.representation);
    const Level& own = raw.level;
    const Level& common = set.level;
    // What the representation states wins even when it is empty or 0; only a missing attribute
    // falls back to the set's.
    const auto pick = [](const auto& mine, const auto& theirs) { return mine ? mine : theirs; };
    representation.mimeType = pick(own.mimeType, common.mimeType).value_or("");
    representation.codecs = pick(own.codecs, common.codecs).value_or("");
    representation.width = pick(own.width, common.width).value_or(0);
    representation.height = pick(own.height, common.height).value_or(0);
    if (const auto rate = pick(own.frameRate, common.frameRate))
        std::tie(representation.frameRateNumerator, representation.frameRateDenominator) = *rate;
    representation.audioSamplingRate = pick(own.audioSamplingRate, common.audioSamplingRate).value_or(0);
    representation.channels = pick(own.channels, common.channels).value_or(0);
    representation.contentProtection = own.contentProtection;
    representation.baseUrl = (own.baseUrl ? setBase.child(*own.baseUrl) : setBase).text();
    representation.segments = resolveSegments(period.level, set.level, own);
    const DashSegmentInfo& info = representation.segments;
    // Templates are checked once here, so that listing never meets a bad one.
    if (info.kind == DashSegmentInfo::Kind::Template) {
        // The expanded texts are dropped; the zeros merely stand in for the values a real listing
        // would fill in.
        expandTemplate(info.media, representation.id, 0, 0, 0);
        expandTemplate(info.initialization, representation.id, 0, 0, 0);
    }
    return representation;
}

}  // namespace

// Works in three steps: read the raw levels, settle the start and duration of the periods, then
// resolve their sets and representations. Timing must be complete first, because a period's
// duration may come from the start of the next one, and listSegments is given that duration.
DashManifest parseMpd(std::string_view text, std::string_view url)
{
    if (text.size() > kMaxManifestBytes)
        fail("DASH manifest is larger than 16 MiB");
    Reader reader;
    const XmlOutcome outcome = readXml(text, reader);
    if (outcome.kind == XmlOutcome::Kind::Entity)
        fail("DASH manifests must not use entities");
    if (outcome.kind == XmlOutcome::Kind::Malformed)
        fail("Invalid DASH manifest: " + outcome.detail);

    DashManifest manifest = std::move(reader.manifest);
    const BaseUrl documentBase(url);
    // Each BaseURL is resolved against the level above it: the document's URL, then MPD, period,
    // set and representation.
    const BaseUrl mpdBase = reader.mpd.baseUrl ? documentBase.child(*reader.mpd.baseUrl) : documentBase;
    manifest.baseUrl = mpdBase.text();
    if (reader.periods.empty())
        fail("DASH manifest has no period");

    auto& raw = reader.periods;
    for (size_t i = 0; i < raw.size(); ++i) {
        // This reference and previous below point into manifest.periods, which grows only here, so
        // both hold until the next round of the loop.
        DashPeriod& period = manifest.periods.emplace_back();
        period.id = raw[i].id;
        // A stated start wins, the first period defaults to 0, and a later one begins where its
        // predecessor ends: start 0 and duration 30 s put the next period at 30 s.
        if (raw[i].start) {
            period.start = *raw[i].start;
        } else if (i == 0) {
            period.start = 0;
        } else {
            const DashPeriod& previous = manifest.periods[i - 1];
            const auto end = previous.duration ? addChecked(previous.start, *previous.duration) : std::nullopt;
            if (!end)
                fail("DASH period start cannot be determined");
            period.start = *end;
        }
        period.duration = raw[i].duration;
        // If the previous period has no duration, this one's start was stated, or the branch above
        // would have failed. Starts of 0 and 60 s give the previous period 60 s; the order check
        // keeps the difference from being negative.
        if (i > 0 && !manifest.periods[i - 1].duration) {
            DashPeriod& previous = manifest.periods[i - 1];
            if (period.start < previous.start)
                fail("DASH periods are out of order");
            previous.duration = period.start - previous.start;
        }
    }
    DashPeriod& lastPeriod = manifest.periods.back();
    // No later start can close the last period, so the total duration does: a total of 90 s and a
    // start of 60 s leave 30 s. Without a total, or with one before the start, the period stays
    // open.
    if (!lastPeriod.duration && manifest.mediaPresentationDuration &&
        *manifest.mediaPresentationDuration >= lastPeriod.start)
        lastPeriod.duration = *manifest.mediaPresentationDuration - lastPeriod.start;

    // All periods exist now and all but possibly the last have a duration, so the references taken
    // below stay valid and the listing check has its times.
    for (size_t i = 0; i < raw.size(); ++i) {
        DashPeriod& period = manifest.periods[i];
        const BaseUrl periodBase = raw[i].level.baseUrl ? mpdBase.child(*raw[i].level.baseUrl) : mpdBase;
        period.baseUrl = periodBase.text();
        for (RawAdaptationSet& rawSet : raw[i].adaptationSets) {
            DashAdaptationSet& set = period.adaptationSets.emplace_back(std::move(rawSet.set));
            set.mimeType = rawSet.level.mimeType.value_or("");
            set.codecs = rawSet.level.codecs.value_or("");
            set.contentProtection = rawSet.level.contentProtection;
            const BaseUrl setBase = rawSet.level.baseUrl ? periodBase.child(*rawSet.level.baseUrl) : periodBase;
            for (RawRepresentation& rawRepresentation : rawSet.representations) {
                DashRepresentation representation =
                    resolveRepresentation(rawRepresentation, rawSet, raw[i], setBase);
                // Counts and times are checked now: a representation that
                // cannot be listed fails the manifest, not a later step. An
                // open end (live) checks what the timeline states.
                const DashSegmentInfo& info = representation.segments;
                // The list itself is dropped; the call is made for the failure it may throw. A
                // SegmentBase with an index range is passed over, since its segments are described
                // by the index in the media resource and not by the manifest.
                if (!(info.kind == DashSegmentInfo::Kind::Base && info.indexLast >= 0))
                    listSegments(representation, period, period.duration.value_or(0));
                set.representations.push_back(std::move(representation));
            }
        }
    }
    return manifest;
}

}  // namespace tulvo::media::streaming
