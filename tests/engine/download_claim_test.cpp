#include "engine/download_claim.h"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <vector>

#include <gtest/gtest.h>

#include "core/error.h"
#include "engine/state_store.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace tulvo {

namespace {

using test::LogCapture;
using test::TempDir;

// What the state directory holds: a claim leaves no file of its own.
std::vector<std::string> stateFiles(StateStore& store)
{
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(store.dir()))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// The code and text of the Error that taking the key throws; None when it
// is taken.
std::pair<ErrorCode, std::string> refusal(StateStore& store, const std::string& key)
{
    try {
        auto claim = DownloadClaim::take(store, key, "/d/file.bin");
        EXPECT_NE(claim, nullptr);
        return {ErrorCode::None, ""};
    } catch (const Error& e) {
        return {e.code, e.what()};
    }
}

// A process that takes the key, reports through a pipe that it holds it, and
// ends when the pipe back to it closes; with release false it ends without
// releasing, as a killed process would.
struct Holder {
    pid_t pid = -1;
    int done = -1;

    Holder(StateStore& store, const std::string& key, bool release)
    {
        int held[2];
        int go[2];
        if (::pipe(held) != 0 || ::pipe(go) != 0)
            throw std::runtime_error("pipe");
        pid = ::fork();
        if (pid == 0) {
            ::close(held[0]);
            ::close(go[1]);
            char byte = 0;
            {
                auto claim = DownloadClaim::take(store, key, "/d/file.bin");
                byte = claim ? 1 : 0;
                (void)!::write(held[1], &byte, 1);
                (void)!::read(go[0], &byte, 1);
                if (!release)
                    ::_exit(0);
            }
            ::_exit(0);
        }
        ::close(held[1]);
        ::close(go[0]);
        char byte = 0;
        if (::read(held[0], &byte, 1) != 1 || byte != 1)
            throw std::runtime_error("the holder did not take the claim");
        ::close(held[0]);
        done = go[1];
    }

    void end()
    {
        ::close(done);
        ::waitpid(pid, nullptr, 0);
    }
};

TEST(DownloadClaim, OneProcessAtATime)
{
    TempDir dir;
    StateStore store(dir.path());
    const std::string key = fileClaimKey(dir.file("file.bin"));

    // Held here: a second take in this process is refused, a release frees it.
    {
        auto claim = DownloadClaim::take(store, key, "/d/file.bin");
        ASSERT_NE(claim, nullptr);
        EXPECT_EQ(refusal(store, key),
                  std::make_pair(ErrorCode::DuplicateDownload,
                                 std::string("/d/file.bin is already being downloaded")));
        EXPECT_EQ(refusal(store, fileClaimKey(dir.file("other.bin"))).first, ErrorCode::None) << "another key is free";
    }
    EXPECT_EQ(stateFiles(store), std::vector<std::string>{"claims.lock"}) << "one lock file for every claim";

    // Held by another process: refused with its pid, free once it released.
    Holder holder(store, key, true);
    EXPECT_EQ(refusal(store, key),
              std::make_pair(ErrorCode::DuplicateDownload,
                             "/d/file.bin is being downloaded by another tulvex process (pid "
                                 + std::to_string(holder.pid) + ")"));
    holder.end();
    EXPECT_EQ(refusal(store, key).first, ErrorCode::None);

    // A holder that died without releasing refuses nothing.
    Holder killed(store, key, false);
    killed.end();
    EXPECT_EQ(refusal(store, key).first, ErrorCode::None);
    EXPECT_EQ(stateFiles(store), std::vector<std::string>{"claims.lock"});
}

// The record locks that another process finds held on the file, as a second
// tulvex would: one F_GETLK after another from just past the last one found.
size_t locksSeenFromAnotherProcess(const std::string& path)
{
    int counted[2];
    if (::pipe(counted) != 0)
        throw std::runtime_error("pipe");
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(counted[0]);
        uint64_t count = 0;
        const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
        struct flock lock {};
        for (off_t from = 0; fd >= 0; ++count) {
            lock = {};
            lock.l_type = F_WRLCK;
            lock.l_whence = SEEK_SET;
            lock.l_start = from;
            if (::fcntl(fd, F_GETLK, &lock) != 0 || lock.l_type == F_UNLCK)
                break;
            from = lock.l_start + std::max<off_t>(lock.l_len, 1);
        }
        (void)!::write(counted[1], &count, sizeof count);
        ::_exit(0);
    }
    ::close(counted[1]);
    uint64_t count = 0;
    if (::read(counted[0], &count, sizeof count) != sizeof count)
        count = ~uint64_t{0};
    ::close(counted[0]);
    ::waitpid(pid, nullptr, 0);
    return static_cast<size_t>(count);
}

TEST(DownloadClaim, ManyClaimsShareOneFileAndStayApart)
{
    TempDir dir;
    StateStore store(dir.path());
    const std::string lockFile = dir.file("claims.lock");
    std::vector<std::unique_ptr<DownloadClaim>> held;
    for (int i = 0; i < 200; ++i) {
        held.push_back(DownloadClaim::take(store, fileClaimKey(dir.file("f" + std::to_string(i))), "f"));
        ASSERT_NE(held.back(), nullptr);
    }
    EXPECT_EQ(locksSeenFromAnotherProcess(lockFile), 200u);
    // Releasing some must not release the others: POSIX locks of one
    // process on one file are easily dropped together.
    held.erase(held.begin(), held.begin() + 100);
    EXPECT_EQ(locksSeenFromAnotherProcess(lockFile), 100u);
    held.clear();
    EXPECT_EQ(locksSeenFromAnotherProcess(lockFile), 0u);
    EXPECT_EQ(stateFiles(store), std::vector<std::string>{"claims.lock"});
}

TEST(DownloadClaim, AClaimThatCannotBeRecordedIsSaidAndTheDownloadGoesOn)
{
    TempDir dir;
    StateStore store(dir.path());
    // A folder where the lock file belongs cannot be opened as one.
    std::filesystem::create_directory(dir.file("claims.lock"));
    LogCapture log(dir);
    for (const std::string subject : {"/d/file.bin", "The torrent tB"}) {
        EXPECT_EQ(DownloadClaim::take(store, "key:" + subject, subject), nullptr) << subject;
        EXPECT_NE(log.text().find(subject + " is downloaded without a claim against other tulvex processes: "
                                  "cannot lock " + dir.file("claims.lock") + ": Is a directory"),
                  std::string::npos)
            << log.text();
    }
    EXPECT_EQ(log.text().find("Cannot claim"), std::string::npos) << log.text();
}

TEST(DownloadClaim, ALockFileMadeAgainIsTheOneUsed)
{
    TempDir dir;
    StateStore store(dir.path());
    const std::string lockFile = dir.file("claims.lock");
    auto held = DownloadClaim::take(store, fileClaimKey(dir.file("a.bin")), "a.bin");
    ASSERT_NE(held, nullptr);
    // Another process sees a claim only in the file the path names now.
    std::filesystem::remove(lockFile);
    auto next = DownloadClaim::take(store, fileClaimKey(dir.file("b.bin")), "b.bin");
    ASSERT_NE(next, nullptr);
    EXPECT_EQ(stateFiles(store), std::vector<std::string>{"claims.lock"});
    EXPECT_EQ(locksSeenFromAnotherProcess(lockFile), 1u);
}

TEST(DownloadClaim, KeysOfOneFileMeet)
{
    TempDir dir;
    std::filesystem::create_directory(dir.file("real"));
    std::filesystem::create_directory_symlink(dir.file("real"), dir.file("link"));
    EXPECT_EQ(fileClaimKey(dir.file("link/f.bin")), fileClaimKey(dir.file("real/./f.bin")));
    EXPECT_EQ(fileClaimKey(dir.file("real/sub/../f.bin")), fileClaimKey(dir.file("real/f.bin")));
    EXPECT_NE(fileClaimKey(dir.file("real/f.bin")), fileClaimKey(dir.file("real/F.bin")));
    // A name that is a link to another file names that file.
    { std::ofstream(dir.file("real/g.bin")) << "g"; }
    std::filesystem::create_symlink("g.bin", dir.file("real/f.bin"));
    EXPECT_EQ(fileClaimKey(dir.file("link/f.bin")), fileClaimKey(dir.file("real/g.bin")));
}

TEST(DownloadClaim, AFolderLinkPointedElsewhereGivesTheNewFolderKey)
{
    TempDir dir;
    for (const char* folder : {"one", "two"})
        std::filesystem::create_directory(dir.file(folder));
    std::filesystem::create_directory_symlink(dir.file("one"), dir.file("link"));
    EXPECT_EQ(fileClaimKey(dir.file("link/f.bin")), fileClaimKey(dir.file("one/f.bin")));
    std::filesystem::remove(dir.file("link"));
    std::filesystem::create_directory_symlink(dir.file("two"), dir.file("link"));
    EXPECT_EQ(fileClaimKey(dir.file("link/f.bin")), fileClaimKey(dir.file("two/f.bin")));
    EXPECT_NE(fileClaimKey(dir.file("link/f.bin")), fileClaimKey(dir.file("one/f.bin")));
}

}  // namespace

}  // namespace tulvo
