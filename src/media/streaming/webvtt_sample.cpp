/*
 * Splits a sample into boxes, then each cue box into its child boxes, and copies the children's
 * bytes into cues. Both levels pass through completeBoxes, so damage at either one rejects the
 * whole sample.
 */
#include "media/streaming/webvtt_sample.h"

#include "media/streaming/client_error.h"
#include "media/streaming/iso_boxes.h"

namespace tulvo::media::streaming {

namespace {

[[noreturn]] void invalid()
{
    throw FormatError("Invalid ISO WebVTT sample");
}

std::vector<IsoBox> completeBoxes(std::string_view bytes)
{
    std::vector<IsoBox> boxes;
    try {
        boxes = readBoxes(bytes);
    } catch (const FormatError&) {
        // Replaces the box reader's own message, so malformed samples give the same error.
        invalid();
    }
    // Ends up as the end of the last box; with no boxes it stays 0, which matches empty input
    // alone.
    size_t covered = 0;
    for (const IsoBox& box : boxes) {
        if (box.truncated)
            invalid();
        covered = box.offset + static_cast<size_t>(box.size);
    }
    if (covered != bytes.size())
        invalid();  // bytes left that are no box
    return boxes;
}

}  // namespace

std::vector<WebVttCue> parseWebVttSample(std::string_view sample)
{
    std::vector<WebVttCue> cues;
    for (const IsoBox& box : completeBoxes(sample)) {
        if (box.type != fourCc("vttc"))
            continue;  // vtte, vtta and boxes of later versions carry no cue
        // The cue is added before its children are read, so one without a payload still counts,
        // with empty text. A repeated child replaces the earlier one.
        WebVttCue& cue = cues.emplace_back();
        for (const IsoBox& child : completeBoxes(box.body)) {
            if (child.type == fourCc("iden"))
                cue.identifier = child.body;
            else if (child.type == fourCc("sttg"))
                cue.settings = child.body;
            else if (child.type == fourCc("payl"))
                cue.text = child.body;
        }
    }
    return cues;
}

}  // namespace tulvo::media::streaming
