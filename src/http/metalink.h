// Metalink 4 documents (RFC 5854): the files they describe, with mirrors in
// priority order, the preferred whole-file hash and piece hashes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/checksum.h"

namespace tulvo::http {

struct MetalinkFile {
    std::string name;      // a safe relative path
    int64_t size = -1;     // -1 when not stated
    std::string checksum;  // "sha-256=<lower-case hex>", empty when none of a known type
    PieceHashes pieces;    // length 0 when no pieces element qualified
    std::vector<std::string> uris;  // http, https and sftp mirrors, best first
};

// The downloadable files of a document, in document order. Throws Error 20
// for anything it refuses; never a partial list.
std::vector<MetalinkFile> parseMetalink(std::string_view document);

// A cheap test of a local file's bytes before they are read as a document:
// the name of Metalink's root element occurs in them (version 3 too, which
// the reader refuses by name). Never throws.
bool looksLikeMetalink(std::string_view bytes);

// By the file name's extension (".meta4", ".metalink", any case) or the content type.
bool isMetalink(std::string_view fileName, std::string_view contentType);

}  // namespace tulvo::http
