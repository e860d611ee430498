/*
 * Sets a group's playback state at its first segment or at its end, and picks a starting quality
 * by bandwidth and height.
 */
#include "media/streaming/client_group.h"

namespace tulvo::media::streaming {

std::string initKey(const Entry& entry)
{
    // The byte range belongs to the key, so two initialisations cut from one URL at different
    // ranges count as different.
    return entry.hasInit ? entry.initUrl + "\n" + std::to_string(entry.initFirst) + "-" + std::to_string(entry.initLast)
                         : std::string();
}

void Group::startPlaying(const Entry& first)
{
    playing = true;
    pendingInit = true;
    // Without an initialisation, init stays a copy of the first segment and handedInit becomes
    // empty.
    initIsMedia = !first.hasInit;
    init = first;
    if (first.hasInit) {
        init.url = first.initUrl;
        init.first = first.initFirst;
        init.last = first.initLast;
    }
    handedInit = initKey(first);
}

void Group::playEnded()
{
    playing = true;
    pendingInit = false;
}

int32_t defaultQuality(const std::vector<QualityInfo>& qualities, InitialSelection selection)
{
    if (qualities.empty())
        return 0;
    // Quality 0 is the first choice whatever its height, so the NoHd selections keep it when no
    // later quality qualifies; equal bandwidths keep the earlier one.
    size_t chosen = 0;
    for (size_t i = 1; i < qualities.size(); ++i) {
        const int64_t b = qualities[i].bandwidth;
        const int64_t c = qualities[chosen].bandwidth;
        const bool hd = qualities[i].height > 720;
        switch (selection) {
        case InitialSelection::LowestBandwidth:
            if (b < c)
                chosen = i;
            break;
        case InitialSelection::LowestBandwidthNoHd:
            if (!hd && b < c)
                chosen = i;
            break;
        case InitialSelection::HighestBandwidthNoHd:
            if (!hd && b > c)
                chosen = i;
            break;
        case InitialSelection::HighestBandwidth:
            if (b > c)
                chosen = i;
            break;
        }
    }
    return static_cast<int32_t>(chosen);
}

}  // namespace tulvo::media::streaming
