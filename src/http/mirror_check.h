// Mirrors told apart by their bytes. URIs given together are taken as mirrors
// of one file, but nothing in a response says that a second server serves
// the same bytes as the first: another file or another version of it with
// the same length would be mixed into the download unnoticed. So before a
// mirror serves any byte of the file, a few of its bytes are compared with
// bytes already written from the mirrors trusted so far. Pure: the download
// fetches and reads the bytes, this decides where and what follows.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/interval_set.h"

namespace tulvo::http {

// What a download knows of one mirror's bytes in the current run.
enum class MirrorTrust : int32_t {
    Unchecked = 0,  // none of its bytes compared yet
    Checking = 1,   // some of its bytes are on their way to be compared
    Trusted = 2,    // serves the file's bytes (or served the first of them)
    Suspect = 3,    // differs from the one mirror trusted so far: which is right is open
};

// Bytes one comparison takes: 4 KiB, less when many mirrors are compared, so
// that together the comparisons of a file of 16 MiB or more cost at most a
// thousandth of it; never below 256 bytes.
int64_t checkLength(int64_t totalLength, size_t mirrors);

// The written bytes a comparison reads: the last length bytes of the longest
// written run (the end of the file's first piece, typically, where files of
// one format stop sharing their headers), fewer when the run is shorter;
// none before anything is written.
std::optional<IntervalSet::Range> checkRegion(const IntervalSet& written, int64_t length);

// One mirror as the judgement sees it.
struct MirrorStanding {
    MirrorTrust trust = MirrorTrust::Unchecked;
    bool usable = true;  // not dropped
};

// What follows from the mirrors' standings.
struct Judgement {
    // Suspect mirrors to drop: two mirrors already agree on the bytes they differ from.
    std::vector<size_t> dropped;
    // A suspect mirror that no other mirror is left to judge (or, at the
    // download's end, that none did): the download cannot tell which of two
    // files is the right one and stops.
    std::optional<size_t> undecided;
};

// final: the download has every byte and waits for no further comparison.
Judgement judgeMirrors(const std::vector<MirrorStanding>& mirrors, bool final);

// The bytes [offset, offset + length) of the file at path; none when they
// cannot all be read. Blocking: for the work pool.
std::optional<std::string> readWrittenBytes(const std::string& path, int64_t offset, int64_t length);

}  // namespace tulvo::http
