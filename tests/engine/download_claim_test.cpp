#include "engine/download_claim.h"

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "core/error.h"
#include "engine/state_store.h"
#include "support/temp_dir.h"

namespace tulvo {

namespace {

using test::TempDir;

size_t claimFiles(StateStore& store)
{
    size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(store.directory("claims")))
        ++count;
    return count;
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
    EXPECT_EQ(claimFiles(store), 0u) << "a released claim leaves nothing behind";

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
    EXPECT_EQ(claimFiles(store), 1u) << "the dead holder's file is still there";
    EXPECT_EQ(refusal(store, key).first, 0);
    EXPECT_EQ(claimFiles(store), 0u) << "and goes with the next release";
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
