// Torrent inputs on a real engine and state directory: the torrent store,
// duplicates, local files judged by content (beside another protocol's
// document kind) and bounded before reading, and resume data of returning
// downloads.
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <libtorrent/add_torrent_params.hpp>
#include <libtorrent/write_resume_data.hpp>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bt/bt_task.h"
#include "bt/bt_task_lt.h"
#include "bt/magnet.h"
#include "bt/register_kinds.h"
#include "bt/torrent_file.h"
#include "bt/torrent_inputs.h"
#include "core/error.h"
#include "core/text.h"
#include "engine/engine_bench.h"
#include "engine/protocol_kind.h"
#include "engine/task_creation.h"
#include "engine/test_files.h"
#include "support/bencode.h"
#include "support/failure.h"

namespace lt = libtorrent;

namespace tulvo {
namespace {

using bt::createBtTask;
using test::Bench;
using test::failureOf;
using test::Failure;
using test::TempDir;

std::string sha1Hex(const std::string& bytes)
{
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_sha1(), nullptr);
    return toHex(digest, size);
}

std::string torrentBytes(const std::string& name, const std::string& comment = "")
{
    return test::torrentOf(test::infoDict(name), "7:comment" + test::bstr(comment));
}

// The other document kind of the program, registered after the torrent's
// as the program registers it: the one that answers for a file nothing
// claims. Its documents make no download here.
ProtocolKind metalinkStandIn()
{
    DocumentKind metalink;
    metalink.name = "a Metalink document";
    metalink.refusal = ErrorCode::BadMetalink;
    metalink.tooLarge = "The Metalink document is too large";
    metalink.matches = [](std::string_view bytes) { return bytes.starts_with("<metalink"); };
    metalink.create = [](Engine&, std::string_view, const std::vector<std::string>&, const OptionsPtr&) {
        return std::vector<TaskPtr>{};
    };
    ProtocolKind kind;
    kind.documents.push_back(std::move(metalink));
    return kind;
}

struct InputsBench {
    InputsBench() : bench({{"state-dir", state.path()}, {"dir", downloads.path()}})
    {
        bt::registerKinds(bench.engine->protocols());
        bench.engine->protocols().add(metalinkStandIn());
    }

    std::shared_ptr<Options> taskOptions(const OptionPairs& own = {})
    {
        auto options = std::make_shared<Options>(bench.engine->options());
        options->apply(own);
        return options;
    }
    std::string store() const { return state.path() + "/bittorrent/torrents"; }

    TempDir state;
    TempDir downloads;
    Bench bench;
};

TEST(TorrentInputs, TorrentIsStoredByteForByteAndASecondAddIsADuplicate)
{
    InputsBench b;
    const std::string bytes = torrentBytes("film.mkv");
    const std::string stored = b.store() + "/" + sha1Hex(bytes) + ".torrent";

    TaskPtr first = bt::createTorrentTask(*b.bench.engine, bytes, {"http://127.0.0.1:1/seed"}, b.taskOptions());
    EXPECT_EQ(test::readBytes(stored), bytes);
    auto* bt = dynamic_cast<bt::BtTask*>(first.get());
    ASSERT_NE(bt, nullptr);
    EXPECT_EQ(first->uris(), std::vector<std::string>{stored});
    EXPECT_EQ(bt->params().webSeeds(), std::vector<std::string>{"http://127.0.0.1:1/seed"});
    b.bench.engine->add(first);

    // The same info dictionary in other bytes is the same torrent: a second
    // stored file, and still a duplicate.
    for (const std::string& again : {bytes, torrentBytes("film.mkv", "other")}) {
        const Failure f = failureOf([&] { bt::createTorrentTask(*b.bench.engine, again, {}, b.taskOptions()); });
        EXPECT_EQ(f.code, ErrorCode::DuplicateInfoHash);
        EXPECT_EQ(f.message, "Info hash " + bt->infoHash() + " is already being downloaded");
    }
    EXPECT_EQ(test::readBytes(stored), bytes);

    // The stored file named as a local file is the same torrent; another hash is not.
    const Failure magnet = failureOf([&] {
        createTasksFromFile(*b.bench.engine, stored, b.taskOptions());
    });
    EXPECT_EQ(magnet.code, ErrorCode::DuplicateInfoHash);
    EXPECT_NO_THROW(bt::createTorrentTask(*b.bench.engine, torrentBytes("other.mkv"), {}, b.taskOptions()));
}

TEST(TorrentInputs, FinishedTorrentDoesNotBlockANewOne)
{
    InputsBench b;
    const std::string link = "magnet:?xt=urn:btih:0123456789abcdef0123456789abcdef01234567";
    TaskPtr first = createBtTask(*b.bench.engine, bt::parseMagnet(link), "", b.taskOptions());
    EXPECT_EQ(first->uris(), std::vector<std::string>{bt::parseMagnet(link).magnetUri()});
    b.bench.engine->add(first);
    EXPECT_EQ(failureOf([&] { createBtTask(*b.bench.engine, bt::parseMagnet(link), "", b.taskOptions()); }).code, ErrorCode::DuplicateInfoHash);
    // A session the options refuse fails the download at its start, without
    // a byte of network traffic.
    b.bench.engine->options()->set("bt-peer-id-prefix", std::string(21, 'x'));
    b.bench.drain();
    ASSERT_EQ(first->state(), TaskState::Error);
    EXPECT_EQ(first->errorMessage(), "bt-peer-id-prefix must not exceed 20 bytes");
    EXPECT_NO_THROW(createBtTask(*b.bench.engine, bt::parseMagnet(link), "", b.taskOptions()));
}

TEST(TorrentInputs, LocalFilesAreJudgedByContentAndBoundedBeforeReading)
{
    InputsBench b;
    TempDir dir;
    test::writeBytes(dir / "looks.meta4", torrentBytes("x.bin"));
    test::writeBytes(dir / "notes.txt", "just some notes\n");
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    ASSERT_EQ(::mkdir((dir / "folder").c_str(), 0700), 0);
    for (const char* name : {"big.torrent", "big.meta4"}) {
        test::writeBytes(dir / name, name[4] == 't' ? "d4:info" : "<?xml");
        ASSERT_EQ(::truncate((dir / name).c_str(), 67108865), 0);
    }

    auto tasks = createTasksFromFile(*b.bench.engine, dir / "looks.meta4", b.taskOptions());
    ASSERT_EQ(tasks.size(), 1u);
    EXPECT_NE(dynamic_cast<bt::BtTask*>(tasks[0].get()), nullptr);

    struct Case {
        const char* name;
        ErrorCode code;
        std::string message;
    } cases[] = {
        {"notes.txt", ErrorCode::BadMetalink, (dir / "notes.txt") + " is neither a torrent file nor a Metalink document"},
        // Each with the reason the user can act on.
        {"fifo", ErrorCode::CannotRead, "Cannot read " + (dir / "fifo") + ": it is not a regular file"},
        {"folder", ErrorCode::CannotRead, "Cannot read " + (dir / "folder") + ": it is a directory"},
        {"missing", ErrorCode::CannotRead, "Cannot read " + (dir / "missing") + ": no such file or directory"},
        {"big.torrent", ErrorCode::BadTorrent, "Invalid torrent file: the file is larger than 64 MiB"},
        {"big.meta4", ErrorCode::BadMetalink, "The Metalink document is too large"},
    };
    for (const Case& c : cases) {
        const Failure f = failureOf([&] { createTasksFromFile(*b.bench.engine, dir / c.name, b.taskOptions()); });
        EXPECT_EQ(f.code, c.code) << c.name;
        EXPECT_EQ(f.message, c.message) << c.name;
    }
}

// Resume data as libtorrent writes it for the hash of the given magnet link.
std::string resumeData(const std::string& hashHex, const std::string& savePath)
{
    lt::add_torrent_params params;
    const std::string raw = *fromHex(hashHex);
    params.info_hashes.v1 = lt::sha1_hash(raw.data());
    params.save_path = savePath;
    const std::vector<char> buffer = lt::write_resume_data_buf(params);
    return std::string(buffer.begin(), buffer.end());
}

TEST(TorrentInputs, StoredTorrentAndHashResumeStayWhileAnotherDownloadNamesThem)
{
    // A download removed, then the same torrent added again: both name the
    // one stored file, and the resume data named by the info hash is read
    // by either.
    InputsBench b;
    const std::string bytes = torrentBytes("film.mkv");
    const std::string stored = b.store() + "/" + sha1Hex(bytes) + ".torrent";
    TaskPtr first = bt::createTorrentTask(*b.bench.engine, bytes, {}, b.taskOptions());
    TaskPtr second = bt::createTorrentTask(*b.bench.engine, bytes, {}, b.taskOptions());
    const std::string hashResume = b.store() + "/" + dynamic_cast<bt::BtTask&>(*first).infoHash() + ".fastresume";
    const std::string firstResume = b.store() + "/" + formatGid(first->gid()) + ".fastresume";
    test::writeBytes(hashResume, "shared");
    test::writeBytes(firstResume, "own");
    b.bench.engine->add(second);

    first->dropResume();
    EXPECT_FALSE(std::filesystem::exists(firstResume));
    EXPECT_EQ(test::readBytes(stored), bytes);
    EXPECT_EQ(test::readBytes(hashResume), "shared");

    // The last download of the torrent takes them with it.
    second->dropResume();
    EXPECT_FALSE(std::filesystem::exists(stored));
    EXPECT_FALSE(std::filesystem::exists(hashResume));
}

TEST(TorrentInputs, HashCheckOfAMagnetLinkIsRefused)
{
    InputsBench b;
    const std::string link = "magnet:?xt=urn:btih:0123456789abcdef0123456789abcdef01234567";
    const std::string refusal =
        "hash-check-only needs the torrent's metadata: give the .torrent file, not a magnet link";
    const Failure created = failureOf([&] {
        createBtTask(*b.bench.engine, bt::parseMagnet(link), "", b.taskOptions({{"hash-check-only", "true"}}));
    });
    EXPECT_EQ(created.code, ErrorCode::BadInput);
    EXPECT_EQ(created.message, refusal);
    // Set after the download was made: its start fails the same way, before
    // anything reaches the session.
    TaskPtr task = createBtTask(*b.bench.engine, bt::parseMagnet(link), "", b.taskOptions());
    task->options()->set("hash-check-only", "true");
    const Failure started = failureOf([&] { task->start(); });
    EXPECT_EQ(started.code, ErrorCode::BadInput);
    EXPECT_EQ(started.message, refusal);
    EXPECT_EQ(dynamic_cast<bt::BtTask&>(*task).torrent().phase, bt::Phase::Idle);
    // A torrent file is checked.
    EXPECT_NO_THROW(bt::createTorrentTask(*b.bench.engine, torrentBytes("film.mkv"), {},
                                          b.taskOptions({{"hash-check-only", "true"}})));
}

TEST(TorrentInputs, ReturningDownloadsPickUpTheirResumeData)
{
    const std::string hash = "0123456789abcdef0123456789abcdef01234567";
    const std::string link = "magnet:?xt=urn:btih:" + hash + "&ws=http%3A%2F%2F127.0.0.1%3A9%2Fws";
    const std::string gid = "00000000000000a1";
    TempDir other;

    struct Case {
        const char* name;
        bool withGid;
        std::string file;  // in the store: "gid" or "hash" named
        std::string data;
        bool downloadsDir;  // the data's save path is the dir option's
        bool used;
    } cases[] = {
        {"by GID, even in another directory", true, "gid", "", false, true},
        {"by info hash in the same directory", true, "hash", "", true, true},
        {"by info hash in another directory", true, "hash", "", false, false},
        {"without a gid nothing is read", false, "gid", "", true, false},
        {"undecodable data", true, "gid", "garbage", true, false},
        {"another info hash", true, "gid", resumeData("ff23456789abcdef0123456789abcdef01234567", "/"), true, false},
    };
    for (const Case& c : cases) {
        InputsBench b;
        const std::string save = c.downloadsDir ? b.downloads.path() : other.path();
        const std::string data = c.data.empty() ? resumeData(hash, save) : c.data;
        test::writeBytes(b.store() + "/" + (c.file == "gid" ? gid : hash) + ".fastresume", data);
        auto options = b.taskOptions(c.withGid ? OptionPairs{{"gid", gid}} : OptionPairs{});
        TaskPtr task = createBtTask(*b.bench.engine, bt::parseMagnet(link), "", options);
        const auto& params = dynamic_cast<bt::BtTask&>(*task).params();
        EXPECT_EQ(params.savePath() == save, c.used) << c.name;
        // The link's web seed is kept whether or not resume data replaced the parameters.
        EXPECT_EQ(params.webSeeds(), std::vector<std::string>{"http://127.0.0.1:9/ws"}) << c.name;
        EXPECT_EQ(bt::infoHashHex(params), hash) << c.name;
        if (c.withGid)
            EXPECT_EQ(formatGid(task->gid()), gid) << c.name;
    }
}

}  // namespace
}  // namespace tulvo
