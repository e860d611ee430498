// Torrent inputs: the torrent store and resume data picked up by a returning
// download.
#include "bt/torrent_inputs.h"

#include <openssl/evp.h>

#include <algorithm>
#include <filesystem>
#include <optional>

#include "bt/bt_task.h"
#include "bt/torrent_file.h"
#include "core/error.h"
#include "core/gid.h"
#include "core/log.h"
#include "core/options.h"
#include "core/path.h"
#include "core/text.h"
#include "engine/engine.h"
#include "engine/file.h"
#include "engine/read_bounded.h"
#include "engine/state_store.h"
#include "engine/task_creation.h"

namespace tulvo::bt {

namespace {

// Holds both the torrent files that readTorrent writes, named by SHA-1, and the .fastresume files
// that createBtTask looks for.
constexpr std::string_view torrentStore = "bittorrent/torrents";
// libtorrent's default bound for resume data.
constexpr int64_t maxResumeSize = 10000000;

std::string sha1Hex(std::string_view bytes)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    // EVP_Digest sets size to the real digest length, 20 bytes for SHA-1, so the text has 40 hex
    // digits and the rest of the buffer stays out of it.
    if (EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha1(), nullptr) != 1)
        throwError(ErrorCode::Generic, "SHA-1 digest failed");
    return toHex(digest, size);
}

bool sameInfoHashText(const TaskPtr& task, const std::string& hash)
{
    // A task of another kind fails the cast and so never counts as a duplicate.
    const auto* bt = dynamic_cast<const BtTask*>(task.get());
    return bt && bt->infoHash() == hash;
}

// Resume data of one stored file, or nothing (missing silently, bad with a warning).
std::optional<TorrentParams> loadResumeData(const std::string& path, const TorrentParams& given)
{
    std::string bytes;
    const ReadResult read = readBounded(path, maxResumeSize, bytes);
    if (read == ReadResult::Unreadable)
        return std::nullopt;
    if (read == ReadResult::TooLarge) {
        log::warn("Ignoring resume data {}: {}", path, "the file is too large");
        return std::nullopt;
    }
    TorrentParams decoded;
    std::string message;
    if (!readResumeData(bytes, decoded, message)) {
        log::warn("Ignoring resume data {}: {}", path, message);
        return std::nullopt;
    }
    // The file name proves nothing about the content, so the hashes inside decide. Without this
    // test a stale file under the GID could turn the download into a different torrent.
    if (!decoded.sameInfoHashes(given)) {
        log::warn("Ignoring resume data {}: {}", path, "info hash mismatch");
        return std::nullopt;
    }
    return decoded;
}

bool sameExistingDirectory(const std::string& a, const std::string& b)
{
    // Compares the directories as the file system sees them, so "data" and "./data" match. An
    // empty or absent directory matches nothing.
    std::error_code ec;
    return !a.empty() && !b.empty() && std::filesystem::is_directory(pathFromUtf8(a), ec) &&
           std::filesystem::is_directory(pathFromUtf8(b), ec) &&
           std::filesystem::equivalent(pathFromUtf8(a), pathFromUtf8(b), ec) && !ec;
}

}  // namespace

// Refuses duplicates first, so that a refused download gets no GID, then settles the parameters
// from the request and the resume data, and builds the task last.
TaskPtr createBtTask(Engine& engine, TorrentParams params, const std::string& source,
                     const std::shared_ptr<Options>& options)
{
    const std::string hash = infoHashHex(params);
    for (const TaskPtr& task : engine.activeTasks())
        if (sameInfoHashText(task, hash))
            throwError(ErrorCode::DuplicateInfoHash, "Info hash {} is already being downloaded", hash);
    for (const TaskPtr& task : engine.waitingTasks())
        if (sameInfoHashText(task, hash))
            throwError(ErrorCode::DuplicateInfoHash, "Info hash {} is already being downloaded", hash);

    // Read before assignGid is handed the options, so it reports what the request itself brought.
    const bool broughtGid = !options->isEmpty("gid");
    const Gid gid = assignGid(engine, *options);

    // Only a returning download (session file, RPC with gid) resumes.
    if (broughtGid) {
        const std::string store = engine.stateStore().directory(torrentStore);
        std::optional<TorrentParams> resume = loadResumeData(store + "/" + formatGid(gid) + ".fastresume", params);
        if (!resume) {
            // A file under the info hash may come from another download of the same torrent, so it
            // counts only when its save path is this download's directory. The file under the GID
            // needs no such test.
            resume = loadResumeData(store + "/" + hash + ".fastresume", params);
            if (resume && !sameExistingDirectory(resume->savePath(), options->get("dir")))
                resume.reset();
        }
        if (resume) {
            // The resume data becomes the base and the request is merged into it. A magnet without
            // metadata must not replace what the resume data may already hold.
            if (params.hasMetadata())
                resume->takeMetadataFrom(params);
            // With A in the resume data and A and B in the request, only B is added.
            const std::vector<std::string> have = resume->webSeeds();
            for (const std::string& seed : params.webSeeds())
                if (std::find(have.begin(), have.end(), seed) == have.end())
                    resume->addWebSeed(seed);
            params = std::move(*resume);
        }
    }
    // A returning magnet whose resume data holds the metadata can be checked.
    refuseCheckWithoutMetadata(params, *options);
    return std::make_shared<BtTask>(engine, gid, options, std::move(params), source);
}

namespace {

// Parses the bytes and stores them under their SHA-1 in the store directory:
// the path stored, which is the download's source.
std::string readTorrent(std::string_view bytes, const std::vector<std::string>& webSeeds, const std::string& store,
                        TorrentParams& params)
{
    // Parsing comes first and throws on bad data, so only bytes that parsed reach the store. The
    // web seeds go into the parameters alone and change neither the stored bytes nor their SHA-1.
    params = loadTorrent(bytes);
    for (const std::string& seed : webSeeds)
        params.addWebSeed(seed);
    const std::string path = store + "/" + sha1Hex(bytes) + ".torrent";
    // The same bytes give the same name, so an existing file needs no rewrite.
    if (!fileExists(path) && !writeFileAtomic(path, bytes, 0600))
        throwError(ErrorCode::CannotOpen, "Cannot store torrent data in {}", path);
    return path;
}

}  // namespace

TaskPtr createTorrentTask(Engine& engine, std::string_view bytes, const std::vector<std::string>& webSeeds,
                          const std::shared_ptr<Options>& options)
{
    TorrentParams params;
    const std::string path = readTorrent(bytes, webSeeds, engine.stateStore().directory(torrentStore), params);
    return createBtTask(engine, std::move(params), path, options);
}

DocumentBuild stageTorrentTask(Engine& engine, const std::vector<std::string>& webSeeds,
                               const std::shared_ptr<Options>& options)
{
    // Carries the result of the first stage to the second; both callbacks share ownership of it.
    struct Staged {
        std::vector<std::string> webSeeds;
        std::string store;
        TorrentParams params;
        std::string path;
    };
    // The store directory is looked up here, before the first stage runs, so that stage works on
    // Staged alone and does not touch the engine.
    auto staged = std::make_shared<Staged>(Staged{webSeeds, engine.stateStore().directory(torrentStore), {}, {}});
    return DocumentBuild{
        [staged](std::string bytes) { staged->path = readTorrent(bytes, staged->webSeeds, staged->store, staged->params); },
        [&engine, staged, options](std::vector<TaskPtr>& made) {
            // Needs the first stage to have finished, and can run once only, because it moves the
            // parameters out.
            made.push_back(createBtTask(engine, std::move(staged->params), staged->path, options));
            return true;
        }};
}

}  // namespace tulvo::bt
