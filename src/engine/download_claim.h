// A download's claim: at most one tulvex process writes a given download.
// Every kind names what it writes by a key (an output path, a recording's
// identity) and holds the claim from before its first write until it stops
// or ends; a second process that asks for the same key is refused with
// Error 11 naming the holder's process id.
//
// Design: one lock file for all claims, "claims.lock" in the state
// directory, and a POSIX record lock on one byte of it per claim, at an
// offset drawn from a digest of the key. A claim then costs two fcntl calls
// and no file of its own: no open, no unlink, nothing left behind per
// download. A POSIX lock is used because F_GETLK reports the holder's pid
// (an open-file-description lock reports none). Its weakness, that closing
// any descriptor of the file drops every lock the process holds on it,
// cannot bite here: the process opens the lock file once and keeps it open
// while it holds a claim in it, and a process-wide registry of held keys
// keeps a second claim of the same key from taking its byte again (POSIX
// locks of one process merge, so the release of one would end both). The
// lock ends with the process, so a killed holder can never refuse a
// download; its unlocked file is simply shared by the next claims. Two keys
// share a byte only when 62 bits of their hashes meet.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace tulvo {

class StateStore;
struct PathLook;

class DownloadClaim {
public:
    // Claims key for this process. Throws Error 11 "{subject} is being
    // downloaded by another tulvex process (pid N)" when another process
    // holds it, and "{subject} is already being downloaded" when this one
    // does. Returns null, after a warning, when no claim can be recorded
    // (an unwritable state directory, a file system without locks): the
    // download then goes on unguarded, as it would without claims.
    static std::unique_ptr<DownloadClaim> take(StateStore& store, std::string_view key, std::string_view subject);

    // Releases the claim: its byte is unlocked.
    ~DownloadClaim();
    DownloadClaim(const DownloadClaim&) = delete;
    DownloadClaim& operator=(const DownloadClaim&) = delete;

    const std::string& key() const { return key_; }

    struct LockFile;

private:
    DownloadClaim(std::string key, std::shared_ptr<LockFile> file, int64_t offset);

    std::string key_;
    // Open while a claim of this process is in it.
    std::shared_ptr<LockFile> file_;
    int64_t offset_;
};

// The claim key of a download that writes the file at path: the absolute
// path with symbolic links of its existing part resolved, so that two
// spellings of one file meet. A look taken at path spares its lstat.
std::string fileClaimKey(const std::string& path, const PathLook* look = nullptr);

}  // namespace tulvo
