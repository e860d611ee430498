// DASH media presentation descriptions (MPD): periods, adaptation sets and
// representations with their segment addressing resolved through the
// Period → AdaptationSet → Representation inheritance and the BaseURL chain.
// Segments are never expanded into memory: listSegments describes them and
// makes each one on request.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tulvo::media::streaming {

struct DashDescriptor {
    std::string schemeIdUri;
    std::string value;
};

struct DashTimelineEntry {
    int64_t t = -1;  // -1 when not given: it follows the previous entry
    int64_t d = 0;   // above 0
    int64_t r = 0;   // -1: repeat until the next entry's t or the end of the period
};

struct DashSegmentUrl {
    std::string media;  // relative or absolute; empty means the representation's base URL
    int64_t first = 0;
    int64_t last = -1;  // -1: to the end of the resource
};

// A representation's segment addressing after inheritance.
struct DashSegmentInfo {
    enum class Kind { Single, Base, List, Template };
    Kind kind = Kind::Single;  // Single: the base URL is the one segment
    int64_t timescale = 1;     // above 0
    int64_t presentationTimeOffset = 0;
    int64_t startNumber = 1;
    int64_t duration = 0;  // in timescale units, 0 when not given
    std::string initialization;  // a template (Template) or a URL; empty when none
    int64_t initializationFirst = 0;
    int64_t initializationLast = -1;
    std::string media;  // Template only
    int64_t indexFirst = 0;  // Base: the segment index (sidx) range, when indexLast >= 0
    int64_t indexLast = -1;
    std::shared_ptr<const std::vector<DashTimelineEntry>> timeline;  // may be shared between representations
    std::shared_ptr<const std::vector<DashSegmentUrl>> urls;         // List only
};

struct DashRepresentation {
    std::string id;
    int64_t bandwidth = 0;
    std::string codecs;    // inherited from the adaptation set when not given
    std::string mimeType;  // likewise, as are the numbers below
    int32_t width = 0;
    int32_t height = 0;
    int64_t frameRateNumerator = 0;  // "30000/1001"; 0/0 when not given
    int64_t frameRateDenominator = 0;
    int32_t audioSamplingRate = 0;
    int32_t channels = 0;  // from AudioChannelConfiguration, 0 when unknown
    std::vector<DashDescriptor> contentProtection;
    std::string baseUrl;  // absolute
    DashSegmentInfo segments;
};

struct DashAdaptationSet {
    std::optional<int64_t> id;
    std::string lang;
    std::string mimeType;
    std::string codecs;
    std::string contentType;
    std::vector<DashDescriptor> contentProtection;
    std::vector<DashRepresentation> representations;
};

struct DashPeriod {
    std::string id;
    int64_t start = 0;                // microseconds from the presentation's start
    std::optional<int64_t> duration;  // microseconds; unknown for the open end of a live presentation
    std::string baseUrl;
    std::vector<DashAdaptationSet> adaptationSets;
};

struct DashManifest {
    bool dynamic = false;
    // Microseconds; availabilityStartTime since 1970-01-01T00:00:00Z.
    std::optional<int64_t> mediaPresentationDuration;
    std::optional<int64_t> availabilityStartTime;
    std::optional<int64_t> timeShiftBufferDepth;
    std::optional<int64_t> minimumUpdatePeriod;
    std::optional<int64_t> suggestedPresentationDelay;
    std::optional<int64_t> minBufferTime;
    std::string baseUrl;
    std::vector<DashPeriod> periods;
};

// Throws FormatError for a document over 16 MiB, nesting over 32 levels, any
// entity declaration or reference, a malformed value, a URL that is not
// http(s), a timescale of 0, times that overflow 64 bits, or a
// representation of a static presentation with more than 500,000 segments.
DashManifest parseMpd(std::string_view text, std::string_view url);

// One segment: its number ($Number$), its time and duration in the
// representation's timescale (the time includes the presentation time
// offset, as $Time$ does), its absolute URL and byte range.
struct DashSegment {
    int64_t number = 0;
    int64_t time = 0;
    int64_t duration = 0;
    std::string url;
    int64_t first = 0;
    int64_t last = -1;
};

// A representation's segments, made one at a time.
class DashSegmentList {
public:
    int64_t size() const;
    DashSegment at(int64_t index) const;  // 0 <= index < size()
    int64_t timescale() const;
    int64_t presentationTimeOffset() const;
    // A segment's start in microseconds from the period start.
    int64_t startMicros(const DashSegment& segment) const;

    struct State;
    explicit DashSegmentList(std::shared_ptr<const State> state) : state_(std::move(state)) {}

private:
    std::shared_ptr<const State> state_;
};

// The segments of a representation that start before `end` (microseconds
// from the period start; the period's duration when not given). Throws
// FormatError when more than 500,000 segments would be listed, when the
// end is needed and unknown, or for a representation whose segments come from
// its segment index (use listIndexedSegments).
DashSegmentList listSegments(const DashRepresentation& representation, const DashPeriod& period,
                             std::optional<int64_t> end = std::nullopt);

// The segments of a representation addressed by its segment index: `index`
// holds the bytes of its index range (indexFirst to indexLast of its
// resource). Throws FormatError for a missing, malformed or nested index or
// a timescale of 0.
DashSegmentList listIndexedSegments(const DashRepresentation& representation, std::string_view index);

// The initialisation segment's URL and byte range (number, time and duration
// 0), or nothing when the representation has none.
std::optional<DashSegment> initializationSegment(const DashRepresentation& representation);

// Fills a template: $RepresentationID$, $Number$, $Bandwidth$, $Time$ with
// optional "%0<width>d" formats, and "$$". Throws FormatError for another
// identifier or a width over 32.
std::string expandTemplate(std::string_view pattern, std::string_view representationId, int64_t number,
                           int64_t bandwidth, int64_t time);

}  // namespace tulvo::media::streaming
