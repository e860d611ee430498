/*
 * Starts real child processes and checks what they observe about themselves. A child writes a JSON
 * report into the test's temporary directory; the test waits for that file, parses it and compares
 * arguments, descriptors, session and working directory with what it expects. The daemon test runs
 * its own binary again with a filter for the stage test, so the two sides live in different
 * processes, joined by an environment variable and the report file. Waits for a report or for a
 * child to disappear have a time limit, so a missing event ends in a failed check.
 */
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/path.h"
#include "core/process.h"

extern char** environ;

namespace tulvo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// An upper limit only: the waits end as soon as their event is seen, so a long bound costs time
// only when something has failed.
constexpr auto generousBound = 60s;
const std::string probe = std::string(TULVEX_TEST_DIR) + "/core/spawn_probe.py";

class ProcessTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string pattern = (fs::temp_directory_path() / "tulvex-process-XXXXXX").string();
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        dir = pattern;
    }
    void TearDown() override
    {
        std::error_code ignored;
        fs::remove_all(dir, ignored);
    }

    // Blocks until the file exists in the test directory (it is renamed into
    // place, so it is whole) or the bound passes.
    std::optional<std::string> waitForFile(const std::string& name) const
    {
        const std::string path = (dir / name).string();
        // The watch is added before the first read of the file. In the other order, a file landing
        // between the read and the watch would raise no event. IN_NONBLOCK is needed by the
        // draining loop below.
        const int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
        if (watch < 0)
            return std::nullopt;
        ::inotify_add_watch(watch, dir.c_str(), IN_MOVED_TO | IN_CLOSE_WRITE);
        const auto deadline = std::chrono::steady_clock::now() + generousBound;
        std::optional<std::string> content;
        // The file itself decides, and events merely wake the loop early. The poll gives up after
        // 1000 ms, so the file and the deadline are checked again even if no event comes.
        while (!(content = readFile(path)) && std::chrono::steady_clock::now() < deadline) {
            pollfd ready{watch, POLLIN, 0};
            ::poll(&ready, 1, 1000);
            // Drains the queue, whose contents do not matter. Events left in it would make the
            // next poll return at once and turn the wait into a busy loop. The read returns -1
            // when the queue is empty because the descriptor does not block.
            char events[4096];
            while (::read(watch, events, sizeof events) > 0) {
            }
        }
        ::close(watch);
        return content;
    }

    fs::path dir;
};

// Waits until the pid no longer names a process at all: exited and reaped.
bool waitUntilGone(pid_t pid)
{
    const auto deadline = std::chrono::steady_clock::now() + generousBound;
    while (std::chrono::steady_clock::now() < deadline) {
        // Signal 0 delivers nothing and only checks that the pid exists. A zombie still counts as
        // existing, so ESRCH proves that someone has reaped it; another error, such as EPERM,
        // means the process is still there.
        if (::kill(pid, 0) != 0 && errno == ESRCH)
            return true;
        std::this_thread::yield();
        std::this_thread::sleep_for(5ms);  // polling an event with a bound, not timing it
    }
    return false;
}

// Reaps our child once it ends; false when it has not ended within the
// bound, and then it is killed, so that a hang fails the test.
bool reapWithin(pid_t pid, int& status)
{
    const auto deadline = std::chrono::steady_clock::now() + generousBound;
    while (std::chrono::steady_clock::now() < deadline) {
        // With WNOHANG the result is 0 while the child still runs, the pid once it is reaped, and
        // -1 on an error such as a pid that is not our child. On an error nothing is killed.
        const pid_t reaped = ::waitpid(pid, &status, WNOHANG);
        if (reaped == pid)
            return true;
        if (reaped < 0)
            return false;
        std::this_thread::sleep_for(5ms);  // polling an event with a bound, not timing it
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    return false;
}

TEST_F(ProcessTest, SpawnedChildGetsItsArgumentsAndNothingElse)
{
    struct Case {
        std::string name;
        std::vector<std::string> args;
    } const cases[] = {
        {"shell characters stay literal", {"0123456789abcdef", "2", "/dl/a b/$HOME `id` \"q\" 'x'.bin"}},
        {"empty third argument kept", {"fedcba9876543210", "0", ""}},
    };
    // Descriptors a careless spawn would pass on, and signal state it would keep.
    const int leaked = ::open("/dev/zero", O_RDONLY);
    // These descriptors are opened without the close-on-exec flag, so an ordinary exec would hand
    // them to the child.
    int pipeEnds[2];
    ASSERT_EQ(::pipe(pipeEnds), 0);
    ASSERT_GE(leaked, 0);
    // An ignored signal stays ignored across exec and the signal mask is inherited too, so the
    // child has clean signal state only if the spawn resets both. The old state is saved for the
    // end of the test.
    struct sigaction ignore {};
    struct sigaction previous {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGUSR1, &ignore, &previous);
    sigset_t blocked;
    sigset_t previousMask;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGUSR2);
    ::pthread_sigmask(SIG_BLOCK, &blocked, &previousMask);

    int n = 0;
    for (const auto& c : cases) {
        // A fresh name for each row, or waitForFile would return at once with the report of the
        // row before.
        const std::string name = "report" + std::to_string(n++);
        ::setenv("TULVEX_PROBE_REPORT", (dir / name).c_str(), 1);
        ASSERT_TRUE(spawnProcess(probe, c.args)) << c.name;
        const auto text = waitForFile(name);
        ASSERT_TRUE(text) << c.name << ": the probe never reported";
        const auto report = nlohmann::json::parse(*text);
        EXPECT_EQ(report["args"].get<std::vector<std::string>>(), c.args) << c.name;
        // The whole object is compared, so one more open descriptor in the child fails the check
        // just as a wrong target does.
        const nlohmann::json devNull = {{"0", "/dev/null"}, {"1", "/dev/null"}, {"2", "/dev/null"}};
        EXPECT_EQ(report["fds"], devNull) << c.name;
        EXPECT_TRUE(report["sessionLeader"].get<bool>()) << c.name;
        // Signal n is bit n - 1 of the mask. Only the signal ignored above is looked at here,
        // whereas the blocked mask below must be empty altogether.
        EXPECT_EQ(report["sigIgn"].get<uint64_t>() & (uint64_t{1} << (SIGUSR1 - 1)), 0u) << c.name;
        EXPECT_EQ(report["sigBlk"].get<uint64_t>(), 0u) << c.name;
        EXPECT_EQ(report["cwd"].get<std::string>(), fs::current_path().string()) << c.name;
        // Nobody here waits for it, yet it must not linger as a zombie.
        const auto pid = report["pid"].get<pid_t>();
        EXPECT_TRUE(waitUntilGone(pid)) << c.name << ": child " << pid << " was not reaped";
    }

    ::unsetenv("TULVEX_PROBE_REPORT");
    ::pthread_sigmask(SIG_SETMASK, &previousMask, nullptr);
    ::sigaction(SIGUSR1, &previous, nullptr);
    ::close(leaked);
    ::close(pipeEnds[0]);
    ::close(pipeEnds[1]);
}

TEST_F(ProcessTest, ProgramsThatCannotStartAreReported)
{
    // Mode 0644 leaves out the execute bit, which is what the "not executable" row depends on.
    ASSERT_TRUE(writeFileAtomic((dir / "plain.txt").string(), "not a program\n", 0644));
    struct Case {
        std::string name, program;
    } const cases[] = {
        {"missing path", (dir / "missing").string()},
        {"missing in PATH", "tulvex-no-such-program-here"},
        {"not executable", (dir / "plain.txt").string()},
        {"directory", dir.string()},
        {"empty", ""},
    };
    for (const auto& c : cases)
        EXPECT_FALSE(spawnProcess(c.program, {"a"})) << c.name;
}

TEST(Process, RunningTestFollowsTheProcessLife)
{
    EXPECT_TRUE(isProcessRunning(::getpid()));
    EXPECT_TRUE(isProcessRunning(1));  // another user's process when not root: still running
    // To kill, 0 means the caller's process group and -1 every process it may signal, so a bare
    // kill(pid, 0) would report both as running.
    EXPECT_FALSE(isProcessRunning(0));
    EXPECT_FALSE(isProcessRunning(-1));

    // The child leaves by _exit, which skips the exit handlers and stdio buffers copied from the
    // test process.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0)
        ::_exit(0);
    // Wait for it to end without reaping it: an ended but unreaped child is not running.
    siginfo_t info{};
    // WNOWAIT leaves the child as a zombie, a state in which kill(pid, 0) still succeeds. The
    // waitpid below then reaps it, and the same answer is expected for a pid that is gone.
    ASSERT_EQ(::waitid(P_PID, child, &info, WEXITED | WNOWAIT), 0);
    EXPECT_FALSE(isProcessRunning(child));
    ASSERT_EQ(::waitpid(child, nullptr, 0), child);
    EXPECT_FALSE(isProcessRunning(child));
}

// The relaunched side of DaemonRelaunchesItself; skipped in a normal run.
TEST(ProcessDaemon, Stage)
{
    // Runs twice in one relaunch. The first process has no TULVEX_DAEMON and calls daemonize to
    // start the copy; the copy finds the variable set, calls daemonize again to finish the
    // detaching, and writes the report.
    const char* report = std::getenv("TULVEX_TEST_DAEMON_REPORT");
    if (!report)
        GTEST_SKIP() << "runs only when started by DaemonRelaunchesItself";
    if (!std::getenv("TULVEX_DAEMON")) {
        daemonize();
        ::_exit(3);  // only reached when the relaunch failed
    }
    ASSERT_TRUE(daemonize());
    nlohmann::json fds = nlohmann::json::object();
    if (DIR* list = ::opendir("/proc/self/fd")) {
        while (const dirent* entry = ::readdir(list)) {
            const std::string name = entry->d_name;
            // The directory stream has a descriptor of its own in this listing. It is skipped,
            // since it exists only because of the listing.
            if (name == "." || name == ".." || std::stoi(name) == ::dirfd(list))
                continue;
            std::error_code error;
            fds[name] = fs::read_symlink("/proc/self/fd/" + name, error).string();
        }
        ::closedir(list);
    }
    // umask can be read only by setting it, so it is set to 0 and put straight back.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    const nlohmann::json out = {
        {"daemonVariable", std::getenv("TULVEX_DAEMON") != nullptr},
        {"sessionLeader", ::getsid(0) == ::getpid()},
        {"cwd", fs::current_path().string()},
        {"cmdline", *readFile("/proc/self/cmdline")},
        {"umask", mask},
        {"fds", fds},
    };
    // The file appears under its final name only when whole, which is what the waiting side counts
    // on.
    ASSERT_TRUE(writeFileAtomic(report, out.dump()));
}

TEST_F(ProcessTest, DaemonRelaunchesItself)
{
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    // The last argument holds a backslash and a space, to show that the relaunch passes arguments
    // on without quoting or splitting them.
    std::vector<std::string> args = {self, "--gtest_filter=ProcessDaemon.Stage", "a\\b c"};
    std::vector<char*> argv;
    // argv points into the strings of args, so args must not change until the spawn is done. The
    // same holds for envp and environment.
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> environment = {"TULVEX_TEST_DAEMON_REPORT=" + (dir / "daemon").string()};
    // TULVEX_DAEMON is left out, or the first process would take itself for the relaunched copy.
    // The match includes the "=", so longer names with the same beginning are kept.
    for (char** e = environ; *e; ++e)
        if (std::string_view(*e).rfind("TULVEX_DAEMON=", 0) != 0)
            environment.emplace_back(*e);
    std::vector<char*> envp;
    for (auto& e : environment)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The working directory is set for the child alone, and the report must show that the copy
    // kept it. Standard output goes to /dev/null to keep the inner test run out of this one's
    // output.
    posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t first = 0;
    ASSERT_EQ(::posix_spawn(&first, self.c_str(), &actions, nullptr, argv.data(), envp.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    int status = 0;
    // The first process has to end by itself while the copy lives on. Exit code 3 would mean that
    // daemonize returned there.
    ASSERT_TRUE(reapWithin(first, status)) << "the first process did not end";
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the first process must end with 0 once the copy runs";

    const auto text = waitForFile("daemon");
    ASSERT_TRUE(text) << "the relaunched copy never reported";
    const auto report = nlohmann::json::parse(*text);
    // The kernel lists the arguments with a NUL after each one, including the last.
    std::string cmdline;
    for (const auto& a : args)
        cmdline += a + '\0';
    EXPECT_EQ(report["cmdline"].get<std::string>(), cmdline);
    // The copy was started with this variable, so its own daemonize call must have removed it
    // before the report was made.
    EXPECT_FALSE(report["daemonVariable"].get<bool>());
    EXPECT_TRUE(report["sessionLeader"].get<bool>());
    // The temporary path may run through a symbolic link, while the child reports its resolved
    // working directory.
    EXPECT_EQ(report["cwd"].get<std::string>(), fs::canonical(dir).string());
    const mode_t mask = ::umask(0);
    ::umask(mask);
    EXPECT_EQ(report["umask"].get<mode_t>(), mask);
    const nlohmann::json devNull = {{"0", "/dev/null"}, {"1", "/dev/null"}, {"2", "/dev/null"}};
    EXPECT_EQ(report["fds"], devNull);
}

}  // namespace
}  // namespace tulvo
