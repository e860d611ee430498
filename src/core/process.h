// Process helpers: is a process alive, start a command detached, and run the
// program itself in the background.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tulvo {

// Alive, or present but owned by another user; a pid of 0 or less never is.
bool isProcessRunning(int32_t pid);

// Starts the program (searched in PATH when it holds no "/") with the
// arguments as they are: no shell, no quoting. The child runs in its own
// session with standard streams on /dev/null, no other inherited
// descriptors, default signal dispositions and an empty signal mask. It is
// never waited for, but it is reaped when it ends. False when it could not
// be started.
bool spawnProcess(std::string_view program, const std::vector<std::string>& arguments);

// In the relaunched copy (TULVEX_DAEMON set): clears the variable and returns
// true. Otherwise starts /proc/self/exe with the original arguments in a new
// session and ends this process with code 0; returns false only when the
// relaunch failed.
bool daemonize();

}  // namespace tulvo
