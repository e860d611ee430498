// Torrent and Metalink inputs: the torrent store, resume data picked up by a
// returning download, and one download per selected Metalink file.
#include "engine/torrent_inputs.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <optional>

#include "bt/bt_task.h"
#include "bt/magnet.h"
#include "bt/select_file.h"
#include "bt/torrent_file.h"
#include "core/error.h"
#include "core/gid.h"
#include "core/log.h"
#include "core/options.h"
#include "core/path.h"
#include "core/text.h"
#include "engine/engine.h"
#include "engine/file.h"
#include "engine/state_store.h"
#include "engine/task_creation.h"
#include "http/http_task.h"
#include "http/metalink.h"

namespace tulvo {

namespace {

constexpr std::string_view torrentStore = "bittorrent/torrents";
// Metalink documents and torrent files share the reader's 64 MiB bound.
constexpr int64_t maxDocumentSize = 67108864;
// libtorrent's default bound for resume data.
constexpr int64_t maxResumeSize = 10000000;

struct Descriptor {
    int fd = -1;
    ~Descriptor()
    {
        if (fd >= 0)
            ::close(fd);
    }
};

enum class ReadResult { Ok, Unreadable, TooLarge };

// Reads a regular file of at most limit bytes. The file is opened without
// blocking (a FIFO would otherwise wait for a writer) and judged by its own
// descriptor, so what is checked is what is read.
ReadResult readBounded(const std::string& path, int64_t limit, std::string& bytes)
{
    Descriptor file;
    file.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (file.fd < 0)
        return ReadResult::Unreadable;
    struct stat st {};
    if (::fstat(file.fd, &st) != 0 || !S_ISREG(st.st_mode))
        return ReadResult::Unreadable;
    if (st.st_size > limit) {
        // Keep the first byte: it decides which reader's refusal applies.
        char first = 0;
        const bool haveFirst = ::read(file.fd, &first, 1) == 1;
        bytes.assign(haveFirst ? 1 : 0, first);
        return ReadResult::TooLarge;
    }
    bytes.clear();
    bytes.reserve(static_cast<size_t>(st.st_size));
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(file.fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return ReadResult::Unreadable;
        if (n == 0)
            break;
        bytes.append(buffer, static_cast<size_t>(n));
        if (static_cast<int64_t>(bytes.size()) > limit)  // grew while being read
            return ReadResult::TooLarge;
    }
    return ReadResult::Ok;
}

std::string sha1Hex(std::string_view bytes)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha1(), nullptr) != 1)
        throwError(ErrorCode::Generic, "SHA-1 digest failed");
    return toHex(digest, size);
}

bool sameInfoHashText(const TaskPtr& task, const std::string& hash)
{
    const auto* bt = dynamic_cast<const bt::BtTask*>(task.get());
    return bt && bt->infoHash() == hash;
}

// Resume data of one stored file, or nothing (missing silently, bad with a warning).
std::optional<bt::TorrentParams> loadResumeData(const std::string& path, const bt::TorrentParams& given)
{
    std::string bytes;
    const ReadResult read = readBounded(path, maxResumeSize, bytes);
    if (read == ReadResult::Unreadable)
        return std::nullopt;
    if (read == ReadResult::TooLarge) {
        log::warn("Ignoring resume data {}: {}", path, "the file is too large");
        return std::nullopt;
    }
    bt::TorrentParams decoded;
    std::string message;
    if (!bt::readResumeData(bytes, decoded, message)) {
        log::warn("Ignoring resume data {}: {}", path, message);
        return std::nullopt;
    }
    if (!decoded.sameInfoHashes(given)) {
        log::warn("Ignoring resume data {}: {}", path, "info hash mismatch");
        return std::nullopt;
    }
    return decoded;
}

bool sameExistingDirectory(const std::string& a, const std::string& b)
{
    std::error_code ec;
    return !a.empty() && !b.empty() && std::filesystem::is_directory(pathFromUtf8(a), ec) &&
           std::filesystem::is_directory(pathFromUtf8(b), ec) &&
           std::filesystem::equivalent(pathFromUtf8(a), pathFromUtf8(b), ec) && !ec;
}

}  // namespace

std::string readInputDocument(const std::string& path, InputKind kind)
{
    std::string bytes;
    switch (readBounded(path, maxDocumentSize, bytes)) {
    case ReadResult::Ok:
        return bytes;
    case ReadResult::Unreadable:
        throwError(ErrorCode::CannotRead, "Cannot read {}", path);
    case ReadResult::TooLarge:
        break;
    }
    if (kind == InputKind::Torrent || (kind == InputKind::Either && !bytes.empty() && bytes.front() == 'd'))
        throwError(ErrorCode::BadTorrent, "Invalid torrent file: {}", "the file is larger than 64 MiB");
    throwError(ErrorCode::BadMetalink, "The Metalink document is too large");
}

TaskPtr createBtTask(Engine& engine, bt::TorrentParams params, const std::string& source,
                     const std::shared_ptr<Options>& options)
{
    const std::string hash = bt::infoHashHex(params);
    for (const TaskPtr& task : engine.activeTasks())
        if (sameInfoHashText(task, hash))
            throwError(ErrorCode::DuplicateInfoHash, "Info hash {} is already being downloaded", hash);
    for (const TaskPtr& task : engine.waitingTasks())
        if (sameInfoHashText(task, hash))
            throwError(ErrorCode::DuplicateInfoHash, "Info hash {} is already being downloaded", hash);

    const bool broughtGid = !options->isEmpty("gid");
    const Gid gid = assignGid(engine, *options);

    // Only a returning download (session file, RPC with gid) resumes.
    if (broughtGid) {
        const std::string store = engine.stateStore().directory(torrentStore);
        std::optional<bt::TorrentParams> resume = loadResumeData(store + "/" + formatGid(gid) + ".fastresume", params);
        if (!resume) {
            resume = loadResumeData(store + "/" + hash + ".fastresume", params);
            if (resume && !sameExistingDirectory(resume->savePath(), options->get("dir")))
                resume.reset();
        }
        if (resume) {
            if (params.hasMetadata())
                resume->takeMetadataFrom(params);
            const std::vector<std::string> have = resume->webSeeds();
            for (const std::string& seed : params.webSeeds())
                if (std::find(have.begin(), have.end(), seed) == have.end())
                    resume->addWebSeed(seed);
            params = std::move(*resume);
        }
    }
    return std::make_shared<bt::BtTask>(engine, gid, options, std::move(params), source);
}

TaskPtr createTorrentTask(Engine& engine, std::string_view bytes, const std::vector<std::string>& webSeeds,
                          const std::shared_ptr<Options>& options)
{
    bt::TorrentParams params = bt::loadTorrent(bytes);
    for (const std::string& seed : webSeeds)
        params.addWebSeed(seed);
    const std::string path = engine.stateStore().directory(torrentStore) + "/" + sha1Hex(bytes) + ".torrent";
    // The same bytes give the same name, so an existing file needs no rewrite.
    if (!fileExists(path) && !writeFileAtomic(path, bytes, 0600))
        throwError(ErrorCode::CannotOpen, "Cannot store torrent data in {}", path);
    return createBtTask(engine, std::move(params), path, options);
}

std::vector<TaskPtr> createTasksFromFile(Engine& engine, const std::string& path,
                                         const std::shared_ptr<Options>& options)
{
    const std::string bytes = readInputDocument(path);
    if (bt::looksLikeTorrent(bytes))
        return {createTorrentTask(engine, bytes, {}, options)};
    return createMetalinkTasks(engine, bytes, options);
}

std::vector<TaskPtr> createMetalinkTasks(Engine& engine, std::string_view document,
                                         const std::shared_ptr<Options>& options)
{
    const std::vector<http::MetalinkFile> files = http::parseMetalink(document);
    std::vector<int> selected;
    if (!options->isEmpty("select-file"))
        selected = bt::parseSelectFile(options->get("select-file"), static_cast<int>(files.size()));

    std::vector<TaskPtr> result;
    for (size_t i = 0; i < files.size(); ++i) {
        const http::MetalinkFile& file = files[i];
        if (!selected.empty() && !std::binary_search(selected.begin(), selected.end(), static_cast<int>(i + 1)))
            continue;
        auto own = std::make_shared<Options>(engine.options());
        for (const auto& [name, value] : options->own()) {
            if (name == "select-file" || name == "out" || (name == "gid" && !result.empty()))
                continue;
            own->set(name, value);
        }
        own->set("out", file.name);
        if (!file.checksum.empty())
            own->set("checksum", file.checksum);
        std::vector<std::string> uris = file.uris;
        for (TaskPtr& task : createTasks(engine, uris, own)) {
            if (auto* httpTask = dynamic_cast<http::HttpTask*>(task.get()))
                httpTask->setMetalinkInfo(file.size, file.pieces);
            result.push_back(std::move(task));
        }
    }
    return result;
}

void registerInputMakers()
{
    TaskMakers& makers = taskMakers();
    makers.magnet = [](Engine& engine, const std::string& link, const std::shared_ptr<Options>& options) {
        return createBtTask(engine, bt::parseMagnet(link), "", options);
    };
    makers.file = [](Engine& engine, const std::string& path, const std::shared_ptr<Options>& options) {
        return createTasksFromFile(engine, path, options);
    };
}

}  // namespace tulvo
