// The nodes.dat reader: a Kad node's first contacts, in the old layout
// (count only), versions 1 and 2, and version 3 with an edition number.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "ed2k/kad_packets.h"

namespace tulvo::ed2k {

struct NodesDat {
    uint32_t version = 0;  // 0 for the old layout
    uint32_t edition = 0;  // version 3 only
    std::vector<KadContact> contacts;  // the usable ones, in file order
    std::vector<bool> verified;  // one per contact
};

// True only for a complete file of a known layout with nothing after the
// last contact; out holds what was read either way. Never throws.
bool parseNodesDat(std::string_view bytes, NodesDat& out);

}  // namespace tulvo::ed2k
