// What a front end captured of a media presentation (option "media-input"):
// manifest texts by URL, explicit tracks as lists of segment URLs, and
// AES-128 keys. Checked as a whole like the request contexts; keys stay in
// text form until decodeHex16 turns one into bytes where it is used.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace tulvo::media {

struct InputPlan {
    struct Track {
        std::string id;    // 1 to 128 bytes, unique in the plan
        std::string type;  // "video", "audio", "subtitle" or "muxed"
        std::vector<std::string> urls;
        int64_t offsetMs = 0;
    };
    struct Key {
        std::string url;  // empty: any key URI
        std::string key;  // 32 hexadecimal digits
        std::string iv;   // empty, or 32 hexadecimal digits
    };

    std::map<std::string, std::string> manifests;  // URL to the manifest's full text
    std::vector<Track> tracks;
    std::vector<Key> keys;

    bool empty() const { return manifests.empty() && tracks.empty() && keys.empty(); }
};

// Empty text: the empty plan. Throws Failure kind 1 "Invalid media input plan".
InputPlan parseInputPlan(std::string_view text);

// Exactly 32 hexadecimal digits (either case) as their 16 bytes; throws the
// plan's failure otherwise.
std::array<unsigned char, 16> decodeHex16(std::string_view text);

}  // namespace tulvo::media
