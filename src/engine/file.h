// The one place where download data meets the file system: a blocking handle
// on one data file, and the path operations the engine and the downloads use.
// Everything reports failure as a std::error_code and never throws for a
// failing file operation. Paths are UTF-8 text with forward slashes.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace tulvo {

// Opens a download's file with open(2)'s flags and mode, again when a
// signal interrupts it; with O_CREAT, the folders missing on the way are
// made (0700 for a file only its owner may read, else 0777). -1 with errno
// set when it fails.
int openDescriptor(const std::string& path, int flags, unsigned mode);

// A blocking handle on one data file. Used only inside work-pool jobs; one
// operation at a time (Output's strand guarantees it).
class File {
public:
    File() = default;
    ~File();
    File(const File&) = delete;
    File& operator=(const File&) = delete;

    // Creates missing parent directories, then opens for reading and writing,
    // creating the file; truncate empties an existing one. Without
    // followLinks a symbolic link at path is not opened (ELOOP), dangling
    // or not: nothing is created or written where it points.
    std::error_code open(const std::string& path, bool truncate, bool followLinks = true);
    // Opens an existing file for sequential reading; creates nothing.
    std::error_code openRead(const std::string& path);
    bool isOpen() const { return fd_ >= 0; }
    // Closes without a sync (see syncHandle); a failed close is returned: the
    // data may not have reached the file. The handle is gone either way.
    std::error_code close();
    // A descriptor of its own on a file open for writing, for a sync of what
    // was written so far after this handle is closed; -1 when there is none.
    int syncHandle() const;
    bool isWritable() const { return fd_ >= 0 && writable_; }
    // Starts writing the range back to the device without waiting for it, so
    // that a later sync finds little left to do; a hint, never a failure.
    void startWriteback(uint64_t offset, uint64_t size);

    // Writes every byte at the offset; the bytes before a failing call stay.
    std::error_code write(uint64_t offset, const void* data, uint64_t size);
    // One positional read of at most min(size, 1 GiB); 0 bytes at the end.
    std::error_code read(uint64_t offset, void* buffer, uint64_t size, uint64_t& count);
    std::error_code setLength(int64_t length);
    // Grows the file to the length, sparse or with real zero-filled blocks;
    // never shrinks it. An abort during the zero fill cuts the file to what
    // was filled and succeeds.
    std::error_code allocate(int64_t length, bool full);
    std::error_code flush();

    // Set by the owner to stop a running full allocation; never cleared.
    std::atomic<bool> abort{false};

private:
    int fd_ = -1;
    bool writable_ = false;
};

// The device or the user's quota has no room left: what every kind of
// download reports as a full disk rather than as a failed open or write.
bool isDiskFull(std::error_code error);

// The process or the system has no descriptor left (EMFILE, ENFILE): a
// shortage that passes as others close theirs, not a fault of the file.
bool isOutOfDescriptors(std::error_code error);

// "falloc" and "prealloc" reserve real space; everything else is sparse.
bool isFullAllocation(std::string_view fileAllocation);
// "parentheses" numbers as name (1).ext; everything else as name.1.ext.
bool isParenthesesStyle(std::string_view renamingStyle);

// Deletes a file or an empty directory; a missing path is no error.
std::error_code removeFile(const std::string& path);
// Renames, replacing an existing target; across file systems the file is
// copied, flushed and the source removed. Returns once the rename is durable.
std::error_code renameFile(const std::string& from, const std::string& to);
// What one lstat found at a path. A download asks several questions of its
// output path back to back on one thread; one look answers them all where
// further system calls could only tell a change made in those microseconds.
struct PathLook {
    static PathLook at(const std::string& path);
    int error = 0;      // the lstat's errno; 0: there is an entry
    bool link = false;  // a symbolic link: what it names was not looked at
    unsigned mode = 0;  // st_mode of the entry
};

// The path names something (symbolic links followed).
bool fileExists(const std::string& path);
// The same from a look at that path.
bool fileExists(const std::string& path, const PathLook& look);
// Size in bytes, or -1 when it cannot be read.
int64_t fileSize(const std::string& path);
// Whether a download's file at path would not be a plain file of its own:
// standard output ("-"), a device, a FIFO or a socket, or anything below
// the system's device and process folders (/dev, /proc, /sys), where even a
// name like /dev/stdout may lead to a plain file (a redirected output) and
// renaming would create files. /dev/shm, memory kept as files, is a folder
// like any other.
bool isDeviceOutput(const std::string& path);
// The same from a look at that path.
bool isDeviceOutput(const std::string& path, const PathLook& look);
// Stamps access and modification time (Unix seconds); silent on failure.
void setFileTime(const std::string& path, int64_t time);

// Answers whether a candidate path is taken by someone else.
using TakenTest = std::function<bool(const std::string&)>;
// The first of name.1.ext ... name.9999.ext (or "name (N).ext") that does not
// exist and that the test does not call taken; nothing after 9999 tries.
std::optional<std::string> numberedName(const std::string& path, bool parentheses,
                                        const TakenTest& taken);

// Moves one file, creating the destination's directories; never replaces a
// file at the destination, also one that appears while the move runs.
std::error_code moveFile(const std::string& from, const std::string& to);
// Moves a download's files; on a failure the files already moved go back.
// Directories emptied below baseDir are pruned. Returns the error text, empty
// on success.
std::string moveFiles(const std::vector<std::pair<std::string, std::string>>& pairs,
                      const std::string& baseDir);

}  // namespace tulvo
