/*
 * Decides how many bytes a mirror comparison takes and where they lie, reads them from the file,
 * and draws the conclusion from the mirrors' standings. checkLength gives the length that
 * checkRegion cuts from the written ranges, and readWrittenBytes can fetch such a range.
 * judgeMirrors works only on the standings it is given and changes none of them, so its caller has
 * to act on the result.
 */
#include "http/mirror_check.h"

#include <algorithm>

#include "engine/file.h"

namespace tulvo::http {

namespace {

constexpr int64_t mostCheckBytes = 4096;
constexpr int64_t leastCheckBytes = 256;
// The comparisons of a large file together cost at most this share of it.
constexpr int64_t costDivisor = 1000;

}  // namespace

int64_t checkLength(int64_t totalLength, size_t mirrors)
{
    // With 3 mirrors, 2 are compared against the first: a file of 4,000,000 bytes allows 4000 in
    // all, hence 2000 for each. Taking at least 1 avoids dividing by zero with a single mirror.
    const int64_t compared = std::max<int64_t>(1, static_cast<int64_t>(mirrors) - 1);
    const int64_t share = std::max<int64_t>(totalLength, 0) / costDivisor / compared;
    return std::clamp(share, leastCheckBytes, mostCheckBytes);
}

std::optional<IntervalSet::Range> checkRegion(const IntervalSet& written, int64_t length)
{
    std::optional<IntervalSet::Range> longest;
    for (const auto& [start, end] : written)
        if (!longest || end - start > longest->second - longest->first)
            longest = IntervalSet::Range{start, end};
    if (!longest || length <= 0)
        return std::nullopt;
    const int64_t end = longest->second;
    // A longest run of [0, 10000) with length 4096 gives [5904, 10000); a run shorter than length
    // is taken whole.
    return IntervalSet::Range{std::max(longest->first, end - length), end};
}

Judgement judgeMirrors(const std::vector<MirrorStanding>& mirrors, bool final)
{
    size_t trusted = 0;
    bool open = false;  // a mirror that may still be compared
    for (const MirrorStanding& m : mirrors) {
        // A trusted mirror counts even when it is no longer usable, since its bytes were still
        // found to agree.
        trusted += m.trust == MirrorTrust::Trusted ? 1 : 0;
        open = open || (m.usable && (m.trust == MirrorTrust::Unchecked || m.trust == MirrorTrust::Checking));
    }
    Judgement judgement;
    for (size_t i = 0; i < mirrors.size(); ++i) {
        if (mirrors[i].trust != MirrorTrust::Suspect || !mirrors[i].usable)
            continue;
        if (trusted >= 2)
            judgement.dropped.push_back(i);
        else if ((final || !open) && !judgement.undecided)
            judgement.undecided = i;
    }
    return judgement;
}

std::optional<std::string> readWrittenBytes(const std::string& path, int64_t offset, int64_t length)
{
    File file;
    // openRead yields a true value on failure, as read does below.
    if (offset < 0 || length < 0 || file.openRead(path))
        return std::nullopt;
    std::string bytes(static_cast<size_t>(length), '\0');
    int64_t done = 0;
    // A read may return fewer bytes than asked for, so it goes on from done; a count of 0 before
    // length is reached gives no result instead of a short one.
    while (done < length) {
        uint64_t count = 0;
        if (file.read(static_cast<uint64_t>(offset + done), bytes.data() + done, static_cast<uint64_t>(length - done),
                      count)
            || count == 0)
            return std::nullopt;
        done += static_cast<int64_t>(count);
    }
    return bytes;
}

}  // namespace tulvo::http
