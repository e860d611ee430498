// A running or paused download changed from outside, on a real engine loop
// against nginx: moved to another directory (across file systems too, the
// stored row following it, finishing at its new place), or given new mirrors
// while pieces are being tracked.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <functional>

#include <boost/asio/io_context.hpp>

#include "core/options.h"
#include "engine/checksum.h"
#include "engine/engine.h"
#include "engine/state_store.h"
#include "engine/task_creation.h"
#include "http/http_task.h"
#include "http/register_kinds.h"
#include "http/servers.h"
#include "support/run_until.h"

namespace tulvo::http {
namespace {

namespace fs = std::filesystem;

// A scratch directory under the given parent, removed at the end.
struct ScratchDir {
    explicit ScratchDir(const std::string& parent)
    {
        std::string pattern = parent + "/tulvex-move-XXXXXX";
        if (mkdtemp(pattern.data()) != nullptr)
            path = pattern;
    }
    ~ScratchDir()
    {
        std::error_code ec;
        if (!path.empty())
            fs::remove_all(path, ec);
    }
    std::string path;
};

class HttpTaskMove : public ::testing::Test {
protected:
    void SetUp() override
    {
        fs::create_directories(dir.file("www/sub"));
        content = test::patternBytes(3 * 1024 * 1024 + 777, 3);
        test::writeFile(dir.file("www/f.bin"), content);
        nginx = std::make_unique<test::Nginx>(dir, dir.file("www"));
        global->set("state-dir", dir.file("state"));
        global->set("dir", dir.file("dl"));
        // Moves come from RPC clients, and with RPC on the engine stays up
        // while every download is paused.
        global->set("enable-rpc", "true");
        engine = std::make_unique<Engine>(global);
        registerKinds(engine->protocols());
    }

    void TearDown() override
    {
        engine.reset();
        nginx.reset();
    }

    bool runUntil(const std::function<bool()>& done)
    {
        return test::runUntil(engine->ioContext(), done, std::chrono::seconds(90));
    }

    test::TempDir dir;
    std::string content;
    std::unique_ptr<test::Nginx> nginx;
    std::shared_ptr<Options> global = std::make_shared<Options>();
    std::unique_ptr<Engine> engine;
};

TEST_F(HttpTaskMove, UnfinishedDownloadMovesItsFileAndFinishesThere)
{
    struct Case {
        const char* name;
        const char* parent;  // empty: the test's own directory (same file system)
        const char* out;     // relative: below dir; absolute: under the test's directory
        const char* moved;   // the file's place under the new directory
        const char* suffix;
        bool pauseFirst;  // false: moved while running, ends waiting and restarts
    } cases[] = {
        {"paused, same file system", "", "f.bin", "f.bin", "", true},
        {"paused, another file system, incomplete suffix", "/dev/shm", "f.bin", "f.bin", ".part", true},
        {"paused, sub-directory below dir kept", "", "sub/deeper/f.bin", "sub/deeper/f.bin", ".part", true},
        {"paused, outside dir keeps only the name", "", "/elsewhere/x.bin", "x.bin", "", true},
        {"running, another file system", "/dev/shm", "sub/f.bin", "sub/f.bin", "", false},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir target(*c.parent ? std::string(c.parent) : dir.path());
        if (target.path.empty()) {
            ADD_FAILURE() << "cannot make a directory under " << c.parent;
            continue;
        }
        const std::string newDir = target.path + "/moved" + std::to_string(n++);
        const std::string out = c.out[0] == '/' ? dir.path() + c.out : std::string(c.out);
        const std::string oldPath = c.out[0] == '/' ? out : dir.file("dl") + "/" + c.out;
        auto options = makeTaskOptions(*engine, {{"max-download-limit", "300K"}, {"split", "1"},
                                                 {"out", out}, {"incomplete-suffix", c.suffix}});
        std::vector<std::string> uris{nginx->httpUrl("/f.bin")};
        auto task = std::static_pointer_cast<HttpTask>(createTasks(*engine, uris, options).front());
        engine->add(task);
        ASSERT_TRUE(runUntil([&] { return task->written().total() >= 200 * 1024; }));
        const std::string oldData = task->path() + task->suffix();
        ASSERT_EQ(task->path(), oldPath);
        if (c.pauseFirst) {
            engine->pause(task, false);
            ASSERT_TRUE(runUntil([&] { return task->state() == TaskState::Paused; }));
        }

        std::optional<std::string> reply;
        engine->moveDownload(task, newDir, [&reply](const std::string& text) { reply = text; });
        ASSERT_TRUE(runUntil([&] { return reply.has_value(); }));
        EXPECT_EQ(*reply, "");
        const std::string newPath = newDir + "/" + c.moved;
        EXPECT_EQ(task->path(), newPath);
        EXPECT_EQ(task->options()->get("dir"), newDir);
        EXPECT_FALSE(fs::exists(oldData));
        EXPECT_TRUE(fs::exists(newPath + c.suffix));
        // The old directory tree below dl is pruned of what the move emptied.
        EXPECT_FALSE(fs::exists(dir.file("dl/sub/deeper")));
        auto row = engine->stateStore().load(task->gid());
        ASSERT_TRUE(row.has_value());
        EXPECT_EQ(row->path, newPath);
        const int64_t kept = task->completedLength();
        EXPECT_GT(kept, 0);

        if (c.pauseFirst) {
            EXPECT_EQ(task->state(), TaskState::Paused);
            engine->unpause(task);
        }
        ASSERT_TRUE(runUntil([&] { return task->state() == TaskState::Active; }));
        EXPECT_GE(task->completedLength(), kept);  // resumed at the new place, not from zero
        task->options()->set("max-download-limit", "0");
        task->optionChanged("max-download-limit");
        ASSERT_TRUE(runUntil([&] { return task->state() == TaskState::Complete; }));
        EXPECT_TRUE(test::readFile(newPath) == content);
        EXPECT_FALSE(fs::exists(newPath + ".part"));
        EXPECT_FALSE(fs::exists(oldData));
        EXPECT_FALSE(fs::exists(oldPath));
        // The row goes once the file's data is durable, which may follow the report.
        ASSERT_TRUE(runUntil([&] { return task->settled(); }));
        EXPECT_FALSE(engine->stateStore().load(task->gid()).has_value());
    }
}

TEST_F(HttpTaskMove, MirrorAddedInFrontStillBlamesTheOneThatDeliveredACorruptPiece)
{
    // bad.bin differs from f.bin in every piece; only its connection runs
    // until the new mirror is put in front of it.
    const int64_t piece = 256 * 1024;
    std::string bad = content;
    for (size_t i = 100; i < bad.size(); i += piece / 2)
        bad[i] = static_cast<char>(bad[i] ^ 0x5a);
    test::writeFile(dir.file("www/bad.bin"), bad);
    PieceHashes hashes{"sha-256", piece, {}};
    for (size_t at = 0; at < content.size(); at += piece) {
        test::writeFile(dir.file("piece"), content.substr(at, piece));
        hashes.hashes.push_back(fileDigest(dir.file("piece"), "sha-256"));
    }

    auto options = makeTaskOptions(*engine, {{"max-download-limit", "400K"}, {"split", "1"}, {"out", "m.bin"},
                                             {"retry-wait", "1"}});
    std::vector<std::string> uris{nginx->httpUrl("/bad.bin"), nginx->httpUrl("/f.bin")};
    auto task = std::static_pointer_cast<HttpTask>(createTasks(*engine, uris, options).front());
    task->setMetalinkInfo(static_cast<int64_t>(content.size()), hashes);
    engine->add(task);
    ASSERT_TRUE(runUntil([&] { return task->written().total() >= 300 * 1024; }));
    ASSERT_TRUE(task->changeUri(1, {}, {nginx->httpUrl("/f.bin?front")}, 0));
    task->options()->set("max-download-limit", "0");
    task->optionChanged("max-download-limit");
    ASSERT_TRUE(runUntil([&] { return task->state() == TaskState::Complete || task->state() == TaskState::Error; }));
    ASSERT_EQ(task->state(), TaskState::Complete);
    EXPECT_TRUE(test::readFile(dir.file("dl/m.bin")) == content);
    ASSERT_EQ(task->mirrors().size(), 3u);
    EXPECT_FALSE(task->mirrors()[0].disabled);
    EXPECT_TRUE(task->mirrors()[1].disabled);  // bad.bin
    EXPECT_FALSE(task->mirrors()[2].disabled);
}

}  // namespace
}  // namespace tulvo::http
