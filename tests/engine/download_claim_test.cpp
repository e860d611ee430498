#include "engine/download_claim.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include <gtest/gtest.h>

#include "core/error.h"
#include "engine/state_store.h"
#include "support/temp_dir.h"

namespace tulvo {

namespace {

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

// The code and text of the Error that taking the key throws; code 0 when it
// is taken.
std::pair<int32_t, std::string> refusal(StateStore& store, const std::string& key)
{
    try {
        auto claim = DownloadClaim::take(store, key, "/d/file.bin");
        EXPECT_NE(claim, nullptr);
        return {0, ""};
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
                  std::make_pair(static_cast<int32_t>(ErrorCode::DuplicateDownload),
                                 std::string("/d/file.bin is already being downloaded")));
        EXPECT_EQ(refusal(store, fileClaimKey(dir.file("other.bin"))).first, 0) << "another key is free";
    }
    EXPECT_EQ(stateFiles(store), std::vector<std::string>{"claims.lock"}) << "one lock file for every claim";

    // Held by another process: refused with its pid, free once it released.
    Holder holder(store, key, true);
    EXPECT_EQ(refusal(store, key),
              std::make_pair(static_cast<int32_t>(ErrorCode::DuplicateDownload),
                             "/d/file.bin is being downloaded by another tulvex process (pid "
                                 + std::to_string(holder.pid) + ")"));
    holder.end();
    EXPECT_EQ(refusal(store, key).first, 0);

    // A holder that died without releasing refuses nothing.
    Holder killed(store, key, false);
    killed.end();
    EXPECT_EQ(refusal(store, key).first, 0);
    EXPECT_EQ(stateFiles(store), std::vector<std::string>{"claims.lock"});
}

// The record locks this process holds on the file, as the kernel lists them.
size_t locksHeldOn(const std::string& path)
{
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return 0;
    const std::string inode = ":" + std::to_string(st.st_ino);
    std::ifstream locks("/proc/locks");
    size_t count = 0;
    for (std::string line; std::getline(locks, line);) {
        std::istringstream fields(line);
        std::string id, kind, mode, access, pid, device;
        fields >> id >> kind >> mode >> access >> pid >> device;
        if (kind == "POSIX" && pid == std::to_string(::getpid()) && device.ends_with(inode))
            ++count;
    }
    return count;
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
    EXPECT_EQ(locksHeldOn(lockFile), 200u);
    // Releasing some must not release the others: POSIX locks of one
    // process on one file are easily dropped together.
    held.erase(held.begin(), held.begin() + 100);
    EXPECT_EQ(locksHeldOn(lockFile), 100u);
    held.clear();
    EXPECT_EQ(locksHeldOn(lockFile), 0u);
    EXPECT_EQ(stateFiles(store), std::vector<std::string>{"claims.lock"});
}

TEST(DownloadClaim, KeysOfOneFileMeet)
{
    TempDir dir;
    std::filesystem::create_directory(dir.file("real"));
    std::filesystem::create_directory_symlink(dir.file("real"), dir.file("link"));
    EXPECT_EQ(fileClaimKey(dir.file("link/f.bin")), fileClaimKey(dir.file("real/./f.bin")));
    EXPECT_EQ(fileClaimKey(dir.file("real/sub/../f.bin")), fileClaimKey(dir.file("real/f.bin")));
    EXPECT_NE(fileClaimKey(dir.file("real/f.bin")), fileClaimKey(dir.file("real/F.bin")));
}

}  // namespace

}  // namespace tulvo
