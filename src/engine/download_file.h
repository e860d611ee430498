// The door through which every download's file comes to the disk, whatever
// its protocol. A download says which file it writes and who named it; the
// door applies the rule for a name where a file already is (continue,
// overwrite, a numbered name or refuse), refuses what would be no plain file
// of the download's own (standard output, a device, a FIFO), holds the file
// against every other tulvex process whatever its state directory, and
// opens the Output only once the record that vouches for the file is
// committed: a file of ours never has a length that no record explains.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include <sys/types.h>

#include "engine/file.h"

namespace tulvo {

class Options;
class Output;

// Who named a download's file. The user's own name (out, dir) may lead
// through a symbolic link of the user's; a name the program chose (from a
// response, a link, a URL) never follows one: a link there, dangling or
// not, counts as a file that is there, and replacing it replaces the link.
enum class NameOrigin { User, Program };

// Whether a download that wants path finds a file there, as the origin
// counts it.
bool nameTaken(const std::string& path, NameOrigin origin);
bool nameTaken(const std::string& path, NameOrigin origin, const PathLook& look);

// What a download does with a name where a file already is, by its options
// (continue, allow-overwrite, auto-file-renaming): continue it when it may
// and is asked to, else replace it when allowed, else write under a
// numbered name, else refuse.
enum class ExistingFile { Continue, Overwrite, Rename, Refuse };
ExistingFile existingFileRule(const Options& options, bool mayContinue);

// The first free numbered variant of path in the options' style, skipping
// what taken names; Error 13 "{path} already exists" when renaming is off
// or no number is free.
std::string numberedNameOrRefuse(const std::string& path, const Options& options, const TakenTest& taken);

// A download's hold on its data file against other tulvex processes, kept
// on the file itself (so two state directories meet) from before it gets
// any content until the download stops or ends. Renaming the file keeps it:
// a download that writes a staging file and publishes it by renaming holds
// the staging file, and keeps the hold on the published one.
class FileHold {
public:
    ~FileHold();
    FileHold(const FileHold&) = delete;
    FileHold& operator=(const FileHold&) = delete;

    // Opens the file (created empty when missing, with its missing folders;
    // a link is not followed for a program's name) and takes its hold.
    // Throws Error 11 "{subject} is being downloaded by another tulvex
    // process (pid N)" when another process holds it. Null when the file
    // cannot be opened or held here (a read-only folder, a file system
    // without locks): the Output's own open then says why, or the download
    // goes on unguarded as without holds.
    static std::unique_ptr<FileHold> take(const std::string& file, NameOrigin origin, std::string_view subject);

    // Removes the held file while it is still empty under the name it was
    // taken at: a file made to be held that the download never wrote, or
    // gave up (abandonFile), does not outlive the hold.
    void removeIfEmpty();

private:
    FileHold(int fd, std::string file) : fd_(fd), file_(std::move(file)) {}
    int fd_;
    std::string file_;
};

// The pid of another tulvex process that holds file, or a file staged
// beside it under its name, a dot, a tag without dots and stagedSuffix (a
// download that publishes by renaming); 0 when none does. Nothing is
// created and no link is followed.
pid_t heldElsewhere(const std::string& file, std::string_view stagedSuffix = {});

// Gives up a file a download wrote (a half-written staging file): it is
// removed, or only emptied while this process holds it, so that the hold
// stays on the name until the download lets go of it.
void abandonFile(const std::string& file);

// How a file that the download writes itself, not through an Output (a
// remux's staging file, a cache file), is opened.
struct PlainOpen {
    bool read = false;  // read back as well as written
    bool truncate = true;
    // A private mode (nothing for group and others) is also given to a file
    // an older run left.
    unsigned mode = 0666;
};
// Opens such a file the way the door opens every download's file: created
// with its missing folders, never through a link at a name the program
// chose, refused with Error 28 when it would be standard output or a
// device, and opened only when it is a plain file. The descriptor, or -1
// with errno set.
int openPlainFile(const std::string& file, NameOrigin origin, const PlainOpen& how);

// The door itself, one per download.
class DownloadFile {
public:
    // Commits the record that vouches for the file, then calls committed
    // (on the loop) whether or not it could.
    using Record = std::function<void(std::function<void()> committed)>;
    using Done = std::function<void(std::error_code)>;

    // Before anything is written at file: refuses standard output and
    // devices (Error 28), removes a link at a program's name that is to be
    // replaced (the link, never what it names), and takes the file's hold
    // (Error 11). With truncate the file is replaced.
    void claim(const std::string& file, NameOrigin origin, bool truncate, std::string_view subject);
    // Then opens the output at the file: record first (when given), then the
    // open that creates the file, empties it with truncate and reserves its
    // length.
    static void open(const std::shared_ptr<Output>& output, NameOrigin origin, bool truncate, bool fullAllocation, int64_t length,
                     const Record& record, Done done);
    // The hold, handed over when the download stopped or ended: it goes
    // with the last owner, such as the completion of the output's close.
    std::shared_ptr<FileHold> release() { return std::move(hold_); }
    bool held() const { return hold_ != nullptr; }

private:
    std::shared_ptr<FileHold> hold_;
};

}  // namespace tulvo
