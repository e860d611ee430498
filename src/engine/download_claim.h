// A download's claim: at most one tulvex process writes a given download.
// Every kind names what it writes by a key (an output path, a recording's
// identity) and holds the claim from before its first write until it stops
// or ends; a second process that asks for the same key is refused with
// Error 11 naming the holder's process id.
//
// Design: the claim is a POSIX record lock on a small claim file in the
// "claims" sub-directory of the state directory, named by a digest of the
// key. A POSIX lock is used because F_GETLK reports the holder's pid (an
// open-file-description lock reports none). Its weakness, that closing any
// descriptor of the file drops every lock the process holds on it, cannot
// bite here: only the claim opens its claim file, and a process-wide
// registry of held keys keeps a second claim of the same key from opening
// it. The file lives in the state directory, never beside the user's files;
// a release unlinks it while still locked, so nothing stays behind, and a
// taker checks after locking that the path still names the file it locked.
// A process that is killed leaves an unlocked file, which the next claim of
// the key takes over. The lock ends with the process, so a stale claim can
// never refuse a download.
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace tulvo {

class StateStore;

class DownloadClaim {
public:
    // Claims key for this process. Throws Error 11 "{subject} is being
    // downloaded by another tulvex process (pid N)" when another process
    // holds it, and "{subject} is already being downloaded" when this one
    // does. Returns null, after a warning, when no claim can be recorded
    // (an unwritable state directory, a file system without locks): the
    // download then goes on unguarded, as it would without claims.
    static std::unique_ptr<DownloadClaim> take(StateStore& store, std::string_view key, std::string_view subject);

    // Releases the claim: the claim file is removed, then unlocked.
    ~DownloadClaim();
    DownloadClaim(const DownloadClaim&) = delete;
    DownloadClaim& operator=(const DownloadClaim&) = delete;

    const std::string& key() const { return key_; }

private:
    DownloadClaim(std::string key, std::string file, int fd);

    std::string key_;
    std::string file_;
    int fd_;
};

// The claim key of a download that writes the file at path: the absolute
// path with symbolic links of its existing part resolved, so that two
// spellings of one file meet.
std::string fileClaimKey(const std::string& path);

}  // namespace tulvo
