// The kinds of download task creation can make, filled in by the subsystems
// that make them: each protocol's registerKinds(Engine&), called by the
// program's top (src/app), fills its slots. The engine owns the table and
// names no download type; an empty slot refuses its input with a clear Error
// instead of guessing, so a build or a test without that subsystem says so.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/gid.h"
#include "engine/task.h"

namespace tulvo {

class Engine;
class Options;

struct TaskKinds {
    using OptionsPtr = std::shared_ptr<Options>;

    // HTTP, HTTPS and SFTP URIs, the mirrors of one download (in order).
    std::function<TaskPtr(Engine&, Gid, const OptionsPtr&, std::vector<std::string> mirrors)> mirrors;
    // A media presentation (HLS or DASH) from one source URI.
    std::function<TaskPtr(Engine&, Gid, const OptionsPtr&, const std::string& uri)> media;
    // Whether a source URI is a media presentation under the download's
    // options; without it every http, https and sftp source is a file.
    std::function<bool(std::string_view uri, const Options&)> isMediaSource;
    // Whether a response's Content-Type names an HLS playlist or DASH
    // manifest, which an HTTP download then hands over to a media download.
    std::function<bool(std::string_view contentType)> isManifestContentType;
    // An "ed2k://" link: parses, tests for duplicates and assigns the GID.
    std::function<TaskPtr(Engine&, const std::string& link, const OptionsPtr&)> ed2k;
    // A "magnet:" link: parses, tests for duplicates and assigns the GID.
    std::function<TaskPtr(Engine&, const std::string& link, const OptionsPtr&)> magnet;
    // Torrent file bytes with web seeds to add.
    std::function<TaskPtr(Engine&, std::string_view bytes, const std::vector<std::string>& webSeeds,
                          const OptionsPtr&)>
        torrent;
    // Whether a local file's bytes are torrent data, or a Metalink document;
    // a file that is neither is refused. Without the Metalink test every
    // other file goes to the Metalink reader.
    std::function<bool(std::string_view bytes)> isTorrent;
    std::function<bool(std::string_view bytes)> isMetalink;
    // A Metalink document: one download per selected file.
    std::function<std::vector<TaskPtr>(Engine&, std::string_view document, const OptionsPtr&)> metalink;
};

}  // namespace tulvo
