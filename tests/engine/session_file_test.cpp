// The session file as the engine writes it: what needs restoring, in order,
// with no value able to break a line, read back as the same downloads; and
// written by one process at a time.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "core/error.h"
#include "core/gid.h"
#include "core/input_file.h"
#include "core/options.h"
#include "engine/engine.h"
#include "engine/session_file.h"
#include "engine/task.h"
#include "engine/test_files.h"

namespace tulvo {
namespace {

// A download that does nothing on its own: it completes at start when told
// to, and otherwise stays as the engine puts it.
class StubTask : public Task {
public:
    StubTask(Engine& engine, Gid gid, std::shared_ptr<Options> options, std::vector<std::string> uris,
             bool completeOnStart, bool settled = true)
        : Task(engine, gid, std::move(options)), uris_(std::move(uris)), completeOnStart_(completeOnStart),
          settled_(settled)
    {
    }
    void start() override
    {
        if (completeOnStart_)
            complete();
    }
    void stop(bool, std::function<void()> done) override { done(); }
    int64_t totalLength() const override { return 0; }
    int64_t completedLength() const override { return 0; }
    std::vector<FileEntry> files() const override { return {}; }
    std::vector<std::string> uris() const override { return uris_; }
    bool settled() const override { return settled_; }

private:
    std::vector<std::string> uris_;
    bool completeOnStart_;
    bool settled_;
};

class SessionText : public ::testing::Test {
protected:
    SessionText()
    {
        // With RPC on, an idle engine does not shut itself down between polls.
        global->set("enable-rpc", "true");
        engine = std::make_unique<Engine>(global);
    }

    TaskPtr make(Gid gid, std::vector<std::string> uris, const OptionPairs& own = {},
                 bool completeOnStart = false, bool settled = true)
    {
        auto options = std::make_shared<Options>(global);
        options->apply(own);
        return std::make_shared<StubTask>(*engine, gid, options, std::move(uris), completeOnStart, settled);
    }

    // Runs what the engine has posted (fills, retires) without its tick.
    void settle()
    {
        engine->ioContext().restart();
        engine->ioContext().poll();
    }

    std::shared_ptr<Options> global = std::make_shared<Options>();
    std::unique_ptr<Engine> engine;
};

TEST_F(SessionText, WritesWhatNeedsRestoringInTheGivenOrder)
{
    // Started first: these run, and two of them end complete.
    auto complete = make(0xc1, {"http://h/complete"}, {}, true);
    auto forced = make(0xc2, {"http://h/forced"}, {{"force-save", "true"}}, true);
    auto active = make(0xc3, {"http://h/active"}, {{"split", "2"}});
    for (const auto& task : {complete, forced, active})
        engine->add(task);
    settle();
    ASSERT_EQ(complete->state(), TaskState::Complete);
    ASSERT_EQ(forced->state(), TaskState::Complete);
    ASSERT_EQ(active->state(), TaskState::Active);

    // Added afterwards and never polled again: they stay where add puts them.
    auto waiting = make(0xa1, {" http://a/f ", "", "http://b/f"},
                        {{"split", "4"}, {"header", "X: 1"}, {"header", "Y: 2"}, {"dir", "/d"}, {"out", "  "}});
    auto paused = make(0xa2, {"http://h/paused"}, {{"pause", "true"}});
    auto failed = make(0xa3, {"http://h/failed"});
    auto notFound = make(0xa4, {"http://h/gone"});
    auto notFoundUnsaved = make(0xa5, {"http://h/gone2"}, {{"save-not-found", "false"}});
    auto removed = make(0xa6, {"http://h/removed"});
    auto followed = make(0xa7, {"http://h/list.torrent"});
    auto noUris = make(0xa8, {});
    engine->add(waiting);
    engine->add(paused);
    engine->addStopped(failed, ErrorCode::Unfinished, "first line\nsecond");
    engine->addStopped(notFound, ErrorCode::NotFound, "Not found");
    engine->addStopped(notFoundUnsaved, ErrorCode::NotFound, "Not found");
    engine->add(removed);
    engine->remove(removed, false);
    engine->add(followed);
    followed->addFollowedBy(0xa1);
    engine->add(noUris);
    ASSERT_EQ(paused->state(), TaskState::Paused);
    ASSERT_EQ(removed->state(), TaskState::Removed);

    // The session block writes pause and gid itself, once each.
    paused->options()->set("pause", "true");
    paused->options()->set("gid", formatGid(0xa2));

    const std::string text = serializeSession(
        {complete, forced, active, waiting, paused, failed, notFound, notFoundUnsaved, removed, followed, noUris});
    EXPECT_EQ(text,
              "http://h/forced\n gid=00000000000000c2\n force-save=true\n"
              "http://h/active\n gid=00000000000000c3\n split=2\n"
              "http://a/f\thttp://b/f\n gid=00000000000000a1\n dir=/d\n header=X: 1\n header=Y: 2\n split=4\n"
              "http://h/paused\n gid=00000000000000a2\n pause=true\n"
              "http://h/failed\n gid=00000000000000a3\n error-code=7\n error-message=first line second\n"
              "http://h/gone\n gid=00000000000000a4\n error-code=3\n error-message=Not found\n");
}

TEST_F(SessionText, ACompleteDownloadStaysUntilItsDataIsDurable)
{
    // Its file may still be lost to a crash: read back, the entry checks
    // that file (continue) instead of writing another beside it.
    auto durable = make(0xd1, {"http://h/durable"}, {}, true);
    auto unsynced = make(0xd2, {"http://h/unsynced"}, {{"split", "2"}}, true, false);
    auto ownChoice = make(0xd3, {"http://h/own"}, {{"continue", "false"}}, true, false);
    for (const auto& task : {durable, unsynced, ownChoice})
        engine->add(task);
    settle();
    ASSERT_EQ(unsynced->state(), TaskState::Complete);
    EXPECT_EQ(serializeSession({durable, unsynced, ownChoice}),
              "http://h/unsynced\n gid=00000000000000d2\n continue=true\n split=2\n"
              "http://h/own\n gid=00000000000000d3\n continue=false\n");
}

TEST_F(SessionText, NoValueCanBreakALine)
{
    struct Case {
        const char* name;
        std::vector<std::string> uris;
        OptionPairs own;
        std::string expected;
    } const cases[] = {
        {"uri with LF left out", {"http://a/x\n gid=ffffffffffffffff", "http://b/y"}, {},
         "http://b/y\n gid=0000000000000001\n"},
        {"uri with CR left out", {"http://a/x\rhttp://c", "http://b/y"}, {},
         "http://b/y\n gid=0000000000000001\n"},
        {"uri with TAB left out", {"http://a/\tx", "http://b/y"}, {},
         "http://b/y\n gid=0000000000000001\n"},
        {"only unsafe uris: no entry", {"http://a/x\nhttp://evil/"}, {}, ""},
        {"uri starting with blanks cannot become an option line", {"\t http://a/x"}, {},
         "http://a/x\n gid=0000000000000001\n"},
        {"value lines keep their own name", {"http://a/x"}, {{"no-proxy", "ua\n pause=true"}},
         "http://a/x\n gid=0000000000000001\n no-proxy=ua\n no-proxy=pause=true\n"},
        {"value with CR left out", {"http://a/x"}, {{"no-proxy", "ua\rhttp://evil/"}},
         "http://a/x\n gid=0000000000000001\n"},
    };
    for (const auto& c : cases) {
        auto task = make(1, c.uris, c.own);
        EXPECT_EQ(serializeSession({task}), c.expected) << c.name;
    }
}

TEST_F(SessionText, ReadsBackAsTheSameDownloads)
{
    auto paused = make(0x1234, {"http://a/x", "http://b/x"}, {{"pause", "true"}, {"header", "A: 1"}, {"header", "B: 2"}});
    auto failed = make(0x5678, {"http://c/y"}, {{"max-tries", "3"}});
    engine->add(paused);
    engine->addStopped(failed, ErrorCode::AuthFailed, "Authorization failed\n(401)");

    auto entries = parseInputFile(serializeSession({paused, failed}));
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].uris, (std::vector<std::string>{"http://a/x", "http://b/x"}));
    EXPECT_FALSE(takeStoppedResult(entries[0]));
    EXPECT_EQ(entries[0].options,
              (OptionPairs{{"gid", "0000000000001234"}, {"pause", "true"}, {"header", "A: 1"}, {"header", "B: 2"}}));

    EXPECT_EQ(entries[1].uris, (std::vector<std::string>{"http://c/y"}));
    const auto result = takeStoppedResult(entries[1]);
    ASSERT_TRUE(result);
    EXPECT_EQ(result->code, ErrorCode::AuthFailed);
    EXPECT_EQ(result->message, "Authorization failed (401)");
    EXPECT_EQ(entries[1].options, (OptionPairs{{"gid", "0000000000005678"}, {"max-tries", "3"}}));

    // The list option accumulates again when the pairs are applied.
    Options restored(global);
    restored.apply(entries[0].options);
    EXPECT_EQ(restored.get("header"), "A: 1\nB: 2");
}

// Another process holding a session file's lock, as a second tulvex would,
// until it is let go or killed. The child makes only system calls.
class OtherHolder {
public:
    explicit OtherHolder(const std::string& lockPath)
    {
        int ready[2];
        int release[2];
        if (::pipe(ready) != 0 || ::pipe(release) != 0)
            throw std::runtime_error("pipe");
        const char* path = lockPath.c_str();
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(ready[0]);
            ::close(release[1]);
            const int fd = ::open(path, O_RDWR | O_CREAT, 0600);
            struct flock lock {};
            lock.l_type = F_WRLCK;
            lock.l_whence = SEEK_SET;
            char answer = fd >= 0 && ::fcntl(fd, F_SETLK, &lock) == 0 ? 'y' : 'n';
            (void)!::write(ready[1], &answer, 1);
            (void)!::read(release[0], &answer, 1);  // ends when the parent closes its end
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(release[0]);
        char answer = 'n';
        held_ = ::read(ready[0], &answer, 1) == 1 && answer == 'y';
        ::close(ready[0]);
        release_ = release[1];
    }
    ~OtherHolder() { end(false); }
    OtherHolder(const OtherHolder&) = delete;
    OtherHolder& operator=(const OtherHolder&) = delete;

    pid_t pid() const { return pid_; }
    bool held() const { return held_; }
    // Lets go by ending normally, or dies by SIGKILL as a crash would.
    void end(bool kill)
    {
        if (pid_ <= 0)
            return;
        if (kill)
            ::kill(pid_, SIGKILL);
        ::close(release_);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
    int release_ = -1;
    bool held_ = false;
};

std::string inUse(const std::string& path, pid_t pid)
{
    return "The session file " + path + " is in use by another tulvex process (pid " + std::to_string(pid) + ")";
}

TEST(SessionFileLock, OneProcessAtATimeWritesASessionFile)
{
    test::TempDir dir;
    const std::string session = dir / "session.txt";
    const std::string lockFile = session + ".lock";
    test::writeBytes(session, "http://a/x\n gid=0000000000001234\n");

    {
        SessionFileLock lock(session);
        EXPECT_EQ(test::readBytes(lockFile), std::to_string(::getpid()) + "\n");
        // A second claim here would merge with the first and end it on release.
        try {
            SessionFileLock again(session);
            ADD_FAILURE() << "the same file taken twice in one process";
        } catch (const Error& e) {
            EXPECT_EQ(e.code, ErrorCode::BadInput);
            EXPECT_EQ(e.what(), inUse(session, ::getpid()));
        }
        EXPECT_TRUE(std::filesystem::exists(lockFile)) << "the refused claim left the held one alone";
    }
    EXPECT_FALSE(std::filesystem::exists(lockFile)) << "nothing left beside the session file";

    for (const bool killed : {false, true}) {
        SCOPED_TRACE(killed ? "holder killed" : "holder ended");
        OtherHolder other(lockFile);
        ASSERT_TRUE(other.held());
        try {
            SessionFileLock lock(session);
            ADD_FAILURE() << "taken while another process holds it";
        } catch (const Error& e) {
            EXPECT_EQ(e.code, ErrorCode::BadInput);
            EXPECT_EQ(e.what(), inUse(session, other.pid()));
        }
        // The kernel lets go of a holder however it ends.
        other.end(killed);
        EXPECT_NO_THROW(SessionFileLock lock(session));
    }
    EXPECT_EQ(test::readBytes(session), "http://a/x\n gid=0000000000001234\n") << "the file itself untouched";
}

TEST(SessionFileLock, APlaceThatCannotBeWrittenIsRefusedWithTheReason)
{
    test::TempDir dir;
    test::writeBytes(dir / "plain", "a file where a folder is named");
    std::filesystem::create_directories(dir / "folder");
    test::writeBytes(dir / "outside.txt", "not ours");
    std::filesystem::create_symlink(dir / "outside.txt", dir / "planted.txt.lock");

    struct Case {
        const char* what;
        std::string session;
        const char* reason;
    };
    const Case cases[] = {
        {"a missing folder", dir / "missing/session.txt", "No such file or directory"},
        {"a file in the folder's place", dir / "plain/session.txt", "Not a directory"},
        {"a folder in the session file's place", dir / "folder", "Is a directory"},
        {"a link planted as the lock file", dir / "planted.txt", "Too many levels of symbolic links"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        try {
            SessionFileLock lock(c.session);
            ADD_FAILURE() << "taken";
        } catch (const Error& e) {
            EXPECT_EQ(e.code, ErrorCode::BadInput);
            EXPECT_EQ(e.what(), "Cannot write the session file " + c.session + ": " + c.reason);
        }
    }
    EXPECT_EQ(test::readBytes(dir / "outside.txt"), "not ours");
    EXPECT_FALSE(std::filesystem::exists(dir / "missing"));
}

TEST_F(SessionText, AFileAnotherProcessWritesIsNeverWrittenOver)
{
    test::TempDir dir;
    const std::string theirs = dir / "theirs.txt";
    const std::string ours = dir / "ours.txt";
    test::writeBytes(theirs, "their entries\n");
    engine->add(make(0x1234, {"http://a/x"}));

    OtherHolder other(theirs + ".lock");
    ASSERT_TRUE(other.held());
    global->set("save-session", theirs);
    EXPECT_THROW(engine->claimSessionFile(), Error);
    // Named later (an RPC option change), the file is still not written.
    EXPECT_FALSE(engine->saveSession());
    EXPECT_EQ(test::readBytes(theirs), "their entries\n");

    // Moved to a free file: written, and held from then on.
    global->set("save-session", ours);
    EXPECT_TRUE(engine->saveSession());
    EXPECT_NE(test::readBytes(ours).find("gid=0000000000001234"), std::string::npos);
    EXPECT_TRUE(std::filesystem::exists(ours + ".lock"));

    // Once the other lets go, the first file is ours, and the second free again.
    other.end(false);
    global->set("save-session", theirs);
    EXPECT_TRUE(engine->saveSession());
    EXPECT_NE(test::readBytes(theirs).find("gid=0000000000001234"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(ours + ".lock"));
}

}  // namespace
}  // namespace tulvo
