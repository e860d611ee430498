// Writing the session file: the downloads to restore, in the input-file
// format that core reads back; and the lock that keeps one process at a
// time writing a given session file.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "engine/task.h"

namespace tulvo {

// The session text for the tasks, in the given order; tasks that need no
// restoring are left out.
std::string serializeSession(const std::vector<TaskPtr>& tasks);

// Held by the one process that writes a session file. Two processes saving
// into one file would each replace the other's downloads with their own, so
// the second is refused. The lock is a POSIX record lock on "<file>.lock"
// beside the session file (the session file itself is replaced by a rename
// at every save, which would leave a lock on it behind on the old file), so
// it costs one open and one fcntl, and the kernel drops it when the process
// ends, however it ends: a killed holder never refuses the next run. A POSIX
// lock rather than an open-file-description one because F_GETLK reports the
// holder's pid; the process opens the lock file once and keeps it open, so
// the POSIX weakness (any close drops the lock) cannot bite.
class SessionFileLock {
public:
    // Throws Error 28 "Cannot write the session file {}: {}" with the
    // system's reason when the lock file cannot be made (a missing or
    // unwritable folder, a folder in the file's place), and "The session
    // file {} is in use by another tulvex process (pid N)" when another
    // process holds it.
    explicit SessionFileLock(std::string sessionPath);
    // Removes the lock file while still holding it, so that nothing is left
    // beside the session file after a normal end.
    ~SessionFileLock();
    SessionFileLock(const SessionFileLock&) = delete;
    SessionFileLock& operator=(const SessionFileLock&) = delete;

    // The session file this lock is for, as it was named.
    const std::string& sessionPath() const { return sessionPath_; }

private:
    std::string sessionPath_;
    std::string lockPath_;
    int fd_ = -1;
};

}  // namespace tulvo
