// Torrent files and libtorrent's add-torrent parameters, seen from outside
// the BitTorrent folder. The parameters stay opaque here so that callers need
// no libtorrent header; code in src/bt reaches them through torrent_params_lt.h.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace tulvo::bt {

// libtorrent's add-torrent parameter record: metadata (when known), info
// hashes, name, trackers, web seeds and save path.
class TorrentParams {
public:
    struct Impl;

    TorrentParams();
    explicit TorrentParams(std::unique_ptr<Impl> impl);
    ~TorrentParams();
    TorrentParams(const TorrentParams& other);
    TorrentParams& operator=(const TorrentParams& other);
    TorrentParams(TorrentParams&& other) noexcept;
    TorrentParams& operator=(TorrentParams&& other) noexcept;

    // Whether the torrent metadata (the info dictionary) is present.
    bool hasMetadata() const;
    // The torrent's name from the metadata, else the magnet link's display name.
    std::string name() const;
    // Number of files in the metadata; 0 without metadata.
    int fileCount() const;

    std::vector<std::string> webSeeds() const;
    void addWebSeed(const std::string& url);
    std::string savePath() const;
    void setSavePath(const std::string& path);

    // Both the v1 and the v2 info hash equal.
    bool sameInfoHashes(const TorrentParams& other) const;
    // Takes the other record's torrent metadata (used when resume data is
    // preferred over freshly parsed parameters).
    void takeMetadataFrom(const TorrentParams& other);
    // The magnet link of these parameters: info hashes, name, trackers and
    // web seeds only.
    std::string magnetUri() const;

    Impl& impl() { return *impl_; }
    const Impl& impl() const { return *impl_; }

private:
    std::unique_ptr<Impl> impl_;
};

// Torrent files and resume data above this size are refused unread.
inline constexpr int64_t maxTorrentFileSize = 67108864;

// At least 3 bytes, the first "d", and "4:info" somewhere.
bool looksLikeTorrent(std::string_view bytes);

// Parses a torrent file under the load limits. Throws Error 26
// "Invalid torrent file: {}" with libtorrent's message.
TorrentParams loadTorrent(std::string_view bytes);

// One file of a torrent's metadata: its index as select-file counts (from 1),
// its path inside the torrent and its size in bytes.
struct TorrentFileInfo {
    int32_t index = 0;
    std::string path;
    int64_t size = 0;
};

// The files of the metadata in index order, padding files left out; empty
// without metadata.
std::vector<TorrentFileInfo> torrentFiles(const TorrentParams& params);

// Lower-case hex of the v1 info hash when any of its bytes is nonzero, else of
// the v2 hash; empty when both are all zero.
std::string infoHashHex(const TorrentParams& params);

// Decodes BitTorrent resume data under libtorrent's default limits; renamed
// paths that could leave the download directory are dropped with a warning.
// On failure returns false and sets the message to libtorrent's text.
bool readResumeData(std::string_view bytes, TorrentParams& params, std::string& message);

// Name, mode, both info hashes, total length and the files without pad files
// (1-based indexes, paths with the torrent's directory), values as texts.
nlohmann::ordered_json torrentInfoJson(const TorrentParams& params);

}  // namespace tulvo::bt
