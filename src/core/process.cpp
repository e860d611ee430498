// posix_spawn based process helpers. Children are started without a shell and
// without any descriptor of ours beyond /dev/null on 0-2, so a hook command can
// neither hold a download's file nor keep an RPC socket open.
#include "core/process.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>

#include <fcntl.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include "core/path.h"

extern char** environ;

namespace tulvo {

namespace {

constexpr const char* daemonVariable = "TULVEX_DAEMON";

// Builds the spawn settings shared by hook commands and the daemon relaunch.
class SpawnSettings {
public:
    SpawnSettings()
    {
        ok_ = posix_spawn_file_actions_init(&actions_) == 0;
        if (!ok_)
            return;
        actionsMade_ = true;
        ok_ = posix_spawnattr_init(&attributes_) == 0;
        if (!ok_)
            return;
        attributesMade_ = true;
        sigset_t all;
        sigset_t none;
        sigfillset(&all);
        sigemptyset(&none);
        ok_ = posix_spawn_file_actions_addopen(&actions_, 0, "/dev/null", O_RDONLY, 0) == 0 &&
              posix_spawn_file_actions_addopen(&actions_, 1, "/dev/null", O_WRONLY, 0) == 0 &&
              posix_spawn_file_actions_addopen(&actions_, 2, "/dev/null", O_WRONLY, 0) == 0 &&
              posix_spawn_file_actions_addclosefrom_np(&actions_, 3) == 0 &&
              posix_spawnattr_setsigdefault(&attributes_, &all) == 0 &&
              posix_spawnattr_setsigmask(&attributes_, &none) == 0 &&
              posix_spawnattr_setflags(&attributes_, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGDEF |
                                                         POSIX_SPAWN_SETSIGMASK) == 0;
    }
    ~SpawnSettings()
    {
        if (actionsMade_)
            posix_spawn_file_actions_destroy(&actions_);
        if (attributesMade_)
            posix_spawnattr_destroy(&attributes_);
    }
    SpawnSettings(const SpawnSettings&) = delete;
    SpawnSettings& operator=(const SpawnSettings&) = delete;

    // The child's pid, or nothing when it could not be started (a missing or
    // non-executable program is reported here: glibc waits for the exec).
    std::optional<pid_t> spawn(const std::string& program, std::vector<std::string>& argv,
                               char* const* envp, bool searchPath)
    {
        if (!ok_)
            return std::nullopt;
        std::vector<char*> pointers;
        pointers.reserve(argv.size() + 1);
        for (auto& arg : argv)
            pointers.push_back(arg.data());
        pointers.push_back(nullptr);
        pid_t pid = 0;
        const int rc = searchPath
                           ? posix_spawnp(&pid, program.c_str(), &actions_, &attributes_, pointers.data(), envp)
                           : posix_spawn(&pid, program.c_str(), &actions_, &attributes_, pointers.data(), envp);
        if (rc != 0)
            return std::nullopt;
        return pid;
    }

private:
    posix_spawn_file_actions_t actions_{};
    posix_spawnattr_t attributes_{};
    bool actionsMade_ = false;
    bool attributesMade_ = false;
    bool ok_ = false;
};

void waitFor(pid_t pid)
{
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
}

// Children whose reaper thread could not be started; swept without blocking
// on the next spawn. Only our own pids are ever waited for, so nobody else's
// waitpid is robbed of its child.
std::mutex orphanMutex;
std::vector<pid_t> orphans;

void sweepOrphans()
{
    std::lock_guard lock(orphanMutex);
    std::erase_if(orphans, [](pid_t pid) {
        const pid_t rc = ::waitpid(pid, nullptr, WNOHANG);
        return rc == pid || (rc < 0 && errno == ECHILD);
    });
}

void reapWhenDone(pid_t pid)
{
    try {
        std::thread(waitFor, pid).detach();
    } catch (const std::system_error&) {
        std::lock_guard lock(orphanMutex);
        orphans.push_back(pid);
    }
}

// The arguments the program was started with, as the kernel keeps them.
std::optional<std::vector<std::string>> ownArguments()
{
    const auto content = readFile("/proc/self/cmdline");
    if (!content || content->empty())
        return std::nullopt;
    std::vector<std::string> args;
    size_t start = 0;
    while (start < content->size()) {
        size_t end = content->find('\0', start);
        if (end == std::string::npos)
            end = content->size();
        args.push_back(content->substr(start, end - start));
        start = end + 1;
    }
    return args;
}

bool isZombie(int32_t pid)
{
    // The state follows the command name, which is in parentheses and may
    // itself hold ") ", so look after the last one.
    const auto stat = readFile("/proc/" + std::to_string(pid) + "/stat");
    if (!stat)
        return false;
    const size_t close = stat->rfind(')');
    return close != std::string::npos && close + 2 < stat->size() && (*stat)[close + 2] == 'Z';
}

}  // namespace

bool isProcessRunning(int32_t pid)
{
    if (pid <= 0)
        return false;
    if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno != EPERM)
        return false;
    // An ended child that nobody has reaped yet has ended all the same.
    return !isZombie(pid);
}

bool spawnProcess(std::string_view program, const std::vector<std::string>& arguments)
{
    sweepOrphans();
    const std::string path = pathFromUtf8(program).native();
    if (path.empty())
        return false;
    std::vector<std::string> argv;
    argv.reserve(arguments.size() + 1);
    argv.push_back(path);
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    SpawnSettings settings;
    const auto pid = settings.spawn(path, argv, environ, true);
    if (!pid)
        return false;
    reapWhenDone(*pid);
    return true;
}

bool daemonize()
{
    if (std::getenv(daemonVariable)) {
        ::unsetenv(daemonVariable);
        return true;
    }
    auto argv = ownArguments();
    if (!argv)
        return false;
    const std::string marker = std::string(daemonVariable) + "=";
    std::vector<std::string> environment;
    for (char** entry = environ; entry && *entry; ++entry)
        if (std::strncmp(*entry, marker.c_str(), marker.size()) != 0)
            environment.emplace_back(*entry);
    environment.push_back(marker + "1");
    std::vector<char*> envp;
    for (auto& entry : environment)
        envp.push_back(entry.data());
    envp.push_back(nullptr);

    SpawnSettings settings;
    if (!settings.spawn("/proc/self/exe", *argv, envp.data(), false))
        return false;
    // The copy carries on; this process ends at once, like a console program
    // whose work was handed over, without running destructors.
    ::_exit(0);
}

}  // namespace tulvo
