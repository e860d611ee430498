// The per-download BitTorrent options applied to a torrent's parameters:
// file priorities from select-file and bt-file-priority, the tracker list
// from bt-tracker and bt-exclude-tracker, and index-out renames.
#pragma once

#include <cstdint>
#include <vector>

#include "bt/torrent_file.h"

namespace tulvo {
class Options;
}

namespace tulvo::bt {

// libtorrent's download priorities.
inline constexpr uint8_t priorityOff = 0;
inline constexpr uint8_t priorityNormal = 4;
inline constexpr uint8_t priorityHigh = 6;
inline constexpr uint8_t priorityTop = 7;

// One priority a file. Throws Error 28 for a bad select-file or
// bt-file-priority entry.
std::vector<uint8_t> filePriorities(const Options& options, int fileCount);

// Before the metadata the number of files is not known: the priorities of
// filePriorities as far as the highest file number the options name; empty
// when they name none, or when that list cannot be made (the metadata's
// priorities then report the fault).
std::vector<uint8_t> provisionalPriorities(const Options& options);

// Drops excluded trackers ("*" drops all), then appends each bt-tracker URL
// not yet listed as a tier of its own after the torrent's tiers.
void applyTrackerOptions(TorrentParams& params, const Options& options);

// index-out "INDEX=PATH" lines become renamed files; nothing without
// metadata. Throws Error 28 for a bad entry or a path that could leave the
// download directory.
void applyIndexOut(TorrentParams& params, const Options& options);

}  // namespace tulvo::bt
