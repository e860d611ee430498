// The feature list the version text and the version method print, from
// what the registered protocols offer.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/usage.h"

namespace tulvo {
namespace {

// The known names have a fixed order that is not alphabetical: HTTPS comes before HLS/DASH, so a
// plain sort of the offered names fails the second case. "Message Digest" is listed even when
// nothing is offered.
TEST(EnabledFeatures, KnownOnesInTheirPlacesThenTheOthersAsOffered)
{
    using Names = std::vector<std::string>;
    struct Case {
        const char* name;
        Names offered;
        Names listed;
    };
    // Duplicates count from their first appearance. In the fifth case DataURI, HTTPS, DataURI,
    // Message Digest, HTTPS shrinks to three names: the two known ones in their places, then
    // DataURI.
    const Case cases[] = {
        {"nothing offered: the engine's checksums", {}, {"Message Digest"}},
        {"known ones sorted into their places",
         {"SFTP", "HLS/DASH", "GZip", "BitTorrent", "Metalink", "ED2K", "HTTPS"},
         {"BitTorrent", "ED2K", "GZip", "HTTPS", "HLS/DASH", "Message Digest", "Metalink", "SFTP"}},
        {"an unknown one after them", {"DataURI", "HTTPS"}, {"HTTPS", "Message Digest", "DataURI"}},
        {"unknown ones in the order offered", {"Zeta", "HTTPS", "Alpha"},
         {"HTTPS", "Message Digest", "Zeta", "Alpha"}},
        {"each once, the engine's own too", {"DataURI", "HTTPS", "DataURI", "Message Digest", "HTTPS"},
         {"HTTPS", "Message Digest", "DataURI"}},
        {"case matters: another name", {"https"}, {"Message Digest", "https"}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(enabledFeatures(c.offered), c.listed) << c.name;
}

}  // namespace
}  // namespace tulvo
