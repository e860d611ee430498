/*
 * Checks how output files are named, opened, held and abandoned, using real files, symbolic links
 * and forked processes. Much depends on who chose the name: a link at a NameOrigin::Program name
 * is not followed, while one at a NameOrigin::User name leads to its target. A hold shows its
 * effect between processes, so a forked child keeps one and talks to the test through pipes. The
 * last test runs an event loop with a work pool and checks that the resume record is committed
 * before the output file exists.
 */
#include "engine/download_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "core/error.h"
#include "core/options.h"
#include "engine/database.h"
#include "engine/output.h"
#include "engine/state_store.h"
#include "engine/work_pool.h"
#include "support/temp_dir.h"

namespace tulvo {

namespace {

using test::TempDir;

// A missing file reads as "", just like an empty one, so tests that care about the difference also
// check that the file exists.
std::string doorRead(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The stream is a temporary, so the text is flushed and the file closed before the return. An
// existing file is emptied and rewritten in place, which keeps a hold on it attached to the same
// file.
void doorWrite(const std::string& path, const std::string& text)
{
    std::ofstream(path, std::ios::binary) << text;
}

// What stands at a name before the code under test meets it. The two links differ in whether their
// target exists, which decides what a check that follows links reports.
enum class DoorEntry { None, File, DanglingLink, LinkToFile };

// Makes the entry at dir/name; a link points outside dir/.
std::string makeEntry(const TempDir& dir, const std::string& name, DoorEntry entry)
{
    const std::string path = dir / name;
    // Made even for a dangling link, so that an open which wrongly followed it could create the
    // target and be noticed. Without the folder such an open would simply fail.
    std::filesystem::create_directories(dir / "outside");
    const std::string target = dir / ("outside/" + name);
    switch (entry) {
    case DoorEntry::None:
        break;
    case DoorEntry::File:
        doorWrite(path, "mine");
        break;
    case DoorEntry::DanglingLink:
        std::filesystem::create_symlink(target, path);
        break;
    case DoorEntry::LinkToFile:
        doorWrite(target, "outside");
        std::filesystem::create_symlink(target, path);
        break;
    }
    return path;
}

TEST(DownloadFileNames, AProgramNameCountsEveryEntryTheUsersFollowsLinks)
{
    struct Case {
        DoorEntry entry;
        NameOrigin origin;
        bool taken;
    };
    // Only the dangling link separates the two origins: looking through it finds nothing, while
    // looking at the entry itself finds the name in use.
    const Case cases[] = {
        {DoorEntry::None, NameOrigin::Program, false},        {DoorEntry::None, NameOrigin::User, false},
        {DoorEntry::File, NameOrigin::Program, true},         {DoorEntry::File, NameOrigin::User, true},
        {DoorEntry::DanglingLink, NameOrigin::Program, true}, {DoorEntry::DanglingLink, NameOrigin::User, false},
        {DoorEntry::LinkToFile, NameOrigin::Program, true},   {DoorEntry::LinkToFile, NameOrigin::User, true},
    };
    for (const Case& c : cases) {
        TempDir dir;
        const std::string path = makeEntry(dir, "f.bin", c.entry);
        EXPECT_EQ(nameTaken(path, c.origin), c.taken)
            << static_cast<int>(c.entry) << " " << static_cast<int>(c.origin);
    }
    // Below a plain file there is no entry: the open, not a numbered name,
    // says why nothing can be made there.
    TempDir dir;
    doorWrite(dir / "plain", "x");
    for (NameOrigin origin : {NameOrigin::Program, NameOrigin::User})
        EXPECT_FALSE(nameTaken(dir / "plain/f.bin", origin));
}

TEST(DownloadFileNames, NumberingSkipsLinksAndFollowsTheRule)
{
    TempDir dir;
    makeEntry(dir, "a.bin", DoorEntry::File);
    makeEntry(dir, "a.1.bin", DoorEntry::DanglingLink);
    makeEntry(dir, "a.2.bin", DoorEntry::LinkToFile);
    Options options;
    // The number goes before the extension and the first free one wins: 1 is a dangling link and 2
    // a link to a file, so 3 is the result. If dangling links did not count, it would be a.1.bin.
    EXPECT_EQ(numberedNameOrRefuse(dir / "a.bin", options, {}), dir / "a.3.bin");

    options.set("auto-file-renaming", "false");
    try {
        numberedNameOrRefuse(dir / "a.bin", options, {});
        FAIL() << "renaming off must refuse";
    } catch (const Error& e) {
        EXPECT_EQ(e.code, ErrorCode::FileExists);
        EXPECT_EQ(std::string(e.what()), dir / "a.bin" + " already exists");
    }

    struct Case {
        bool mayContinue;
        const char* continueFile;
        const char* overwrite;
        const char* renaming;
        ExistingFile rule;
    };
    // The rows fix the precedence: continue, then overwrite, then rename, and refuse when nothing
    // applies. Continuing needs both the option and mayContinue, so the second row falls through
    // to Overwrite although its continue option is "true".
    const Case cases[] = {
        {true, "true", "true", "true", ExistingFile::Continue},
        {false, "true", "true", "true", ExistingFile::Overwrite},
        {true, "false", "true", "false", ExistingFile::Overwrite},
        {true, "false", "false", "true", ExistingFile::Rename},
        {true, "false", "false", "false", ExistingFile::Refuse},
    };
    for (const Case& c : cases) {
        Options rule;
        rule.set("continue", c.continueFile);
        rule.set("allow-overwrite", c.overwrite);
        rule.set("auto-file-renaming", c.renaming);
        EXPECT_EQ(existingFileRule(rule, c.mayContinue), c.rule) << c.continueFile << c.overwrite << c.renaming;
    }
}

TEST(DownloadFileClaim, ReplacingAProgramNameReplacesTheLinkNotItsTarget)
{
    struct Case {
        DoorEntry entry;
        NameOrigin origin;
        bool truncate;
        bool linkStays;
        bool targetMade;  // the claim's open went through the link
    };
    // Truncating at a program name puts a plain file in place of the link. Without truncation the
    // link stays and is not opened, so nothing is held. At a user name the open goes through the
    // link and creates its target.
    const Case cases[] = {
        {DoorEntry::DanglingLink, NameOrigin::Program, true, false, false},
        {DoorEntry::LinkToFile, NameOrigin::Program, true, false, false},
        {DoorEntry::DanglingLink, NameOrigin::Program, false, true, false},
        {DoorEntry::DanglingLink, NameOrigin::User, true, true, true},
    };
    for (const Case& c : cases) {
        TempDir dir;
        const std::string path = makeEntry(dir, "f.bin", c.entry);
        const std::string target = dir / "outside/f.bin";
        const std::string before = doorRead(target);
        DownloadFile door;
        door.claim(path, c.origin, c.truncate, path);
        EXPECT_EQ(std::filesystem::is_symlink(path), c.linkStays);
        // Held means that some file was opened: the replacement when the link is gone, or the
        // target when the link was followed. In the third row the link stays and no target is
        // made, so the expected value is false.
        EXPECT_EQ(door.held(), !c.linkStays || c.targetMade) << "a link the door may not open is not held";
        // A target that existed before must keep its content. For a dangling link the sign is
        // whether the target has come into being.
        if (c.entry == DoorEntry::LinkToFile)
            EXPECT_EQ(doorRead(target), before);
        else
            EXPECT_EQ(std::filesystem::exists(target), c.targetMade);
    }
}

TEST(DownloadFileClaim, DevicesAndStandardOutputAreRefused)
{
    // Refused even though the user chose these names, so the origin does not lift this rule.
    for (const std::string path : {"-", "/dev/null"}) {
        DownloadFile door;
        try {
            door.claim(path, NameOrigin::User, false, path);
            FAIL() << path;
        } catch (const Error& e) {
            EXPECT_EQ(e.code, ErrorCode::BadInput) << path;
        }
        EXPECT_FALSE(door.held());
    }
}

// A process that holds path, reports it through a pipe and ends, releasing
// the hold, when the pipe back to it closes.
struct FileHolder {
    // The child's process id, which a refusal must name and heldElsewhere() must return.
    pid_t pid = -1;
    // The write end of the pipe on which the child waits; closing it is the signal to finish.
    int done = -1;

    // Returns only after the child has reported its hold, so a test can look for the hold at once.
    // Throws if the child could not take it.
    explicit FileHolder(const std::string& path)
    {
        int held[2];
        int go[2];
        if (::pipe(held) != 0 || ::pipe(go) != 0)
            throw std::runtime_error("pipe");
        pid = ::fork();
        // The child drops its own copy of go[1] first, since its read could not see the end of the
        // pipe while it kept that end open. It leaves through _exit, so it does not run the rest
        // of the test or the parent's cleanup.
        if (pid == 0) {
            ::close(held[0]);
            ::close(go[1]);
            // Stays 0 unless the hold is taken, so a null hold and an exception both reach the
            // parent as a failure.
            char byte = 0;
            try {
                auto hold = FileHold::take(path, NameOrigin::Program, path);
                byte = hold ? 1 : 0;
                (void)!::write(held[1], &byte, 1);
                (void)!::read(go[0], &byte, 1);
            } catch (...) {
                (void)!::write(held[1], &byte, 1);
            }
            ::_exit(0);
        }
        ::close(held[1]);
        ::close(go[0]);
        char byte = 0;
        // With the parent's copy of held[1] closed, a child that dies without reporting gives a
        // read of 0 bytes, and the constructor throws instead of waiting forever.
        if (::read(held[0], &byte, 1) != 1 || byte != 1)
            throw std::runtime_error("the holder did not take the hold");
        ::close(held[0]);
        done = go[1];
    }

    // Waits for the child to exit, so the hold is gone on return. Call it once: done keeps its
    // number, which a later open may have been given again.
    void end()
    {
        ::close(done);
        ::waitpid(pid, nullptr, 0);
    }
};

// Tries to take the hold and returns the code and text of the refusal, or None when it succeeds; a
// hold taken here is dropped on return. The name used in the message is fixed, so one expected
// text fits a file before and after a rename.
std::pair<ErrorCode, std::string> holdRefusal(const std::string& path)
{
    try {
        auto hold = FileHold::take(path, NameOrigin::Program, "/d/f.bin");
        EXPECT_NE(hold, nullptr);
        return {ErrorCode::None, ""};
    } catch (const Error& e) {
        return {e.code, e.what()};
    }
}

TEST(FileHold, OneProcessHoldsAFileWhateverItsStateDirectory)
{
    TempDir dir;
    const std::string path = dir / "f.bin";
    // The file does not exist yet; taking the hold creates it.
    FileHolder holder(path);
    const auto expected = std::make_pair(ErrorCode::DuplicateDownload,
                                         "/d/f.bin is being downloaded by another tulvex process (pid "
                                             + std::to_string(holder.pid) + ")");
    EXPECT_EQ(holdRefusal(path), expected);
    // Renamed, the file keeps its hold.
    std::filesystem::rename(path, dir / "g.bin");
    EXPECT_EQ(holdRefusal(dir / "g.bin"), expected);
    // Other descriptors of the file opened and closed here drop nothing.
    for (int i = 0; i < 3; ++i)
        ::close(::open((dir / "g.bin").c_str(), O_RDONLY | O_CLOEXEC));
    EXPECT_EQ(holdRefusal(dir / "g.bin"), expected);
    holder.end();
    EXPECT_EQ(holdRefusal(dir / "g.bin").first, ErrorCode::None);

    // A second hold in this process: the same download twice.
    auto first = FileHold::take(path, NameOrigin::Program, "/d/f.bin");
    // The rename took the earlier file to g.bin, so this take made a new f.bin, whose size checked
    // below is owed to the hold alone.
    ASSERT_NE(first, nullptr);
    // Within one process the message names no pid, unlike the refusal caused by another process.
    EXPECT_EQ(holdRefusal(path), std::make_pair(ErrorCode::DuplicateDownload,
                                            std::string("/d/f.bin is already being downloaded")));
    EXPECT_EQ(std::filesystem::file_size(path), 0u) << "a hold gives the file no length";
}

TEST(FileHold, ALinkAtAProgramNameIsNotOpened)
{
    TempDir dir;
    const std::string path = makeEntry(dir, "f.bin", DoorEntry::DanglingLink);
    // A link is reported as a null hold, not as an exception, and its target is not created.
    EXPECT_EQ(FileHold::take(path, NameOrigin::Program, path), nullptr);
    EXPECT_FALSE(std::filesystem::exists(dir / "outside/f.bin"));
    File file;
    EXPECT_EQ(file.open(path, true, false), std::errc::too_many_symbolic_link_levels);
    EXPECT_FALSE(std::filesystem::exists(dir / "outside/f.bin"));
    // An error_code that tests false means success: this open follows the link and creates the
    // missing target.
    EXPECT_FALSE(file.open(path, false, true)) << "the user's own link is followed";
    EXPECT_TRUE(std::filesystem::exists(dir / "outside/f.bin"));
}

TEST(DownloadFileStaging, AHoldOnAStagedFileOrItsPublicationIsMetBesideTheOutput)
{
    TempDir dir;
    const std::string output = dir / "out.mp4";
    // A staged name is the output name, a dot, a token and the suffix.
    const std::string staged = output + ".00c0ffee.media-partial";
    struct Case {
        const char* name;
        std::string held;
        bool counts;
    };
    // The third name begins with the output name and ends in the suffix, yet it belongs to
    // out.mp4.1.mp4. Matching both ends is therefore not enough: what lies between them must be
    // the token alone.
    const Case cases[] = {
        {"a staging file beside the output", staged, true},
        {"the published output itself", output, true},
        {"a file staged for another name that begins with this one", output + ".1.mp4.00c0ffee.media-partial",
         false},
        {"a file beside the output with another suffix", output + ".00c0ffee.part", false},
    };
    for (const Case& c : cases) {
        FileHolder holder(c.held);
        // The result is the pid of the holding process, or 0 when no other process has a matching
        // file.
        EXPECT_EQ(heldElsewhere(output, ".media-partial"), c.counts ? holder.pid : 0) << c.name;
        holder.end();
        EXPECT_EQ(heldElsewhere(output, ".media-partial"), 0) << c.name << ": a hold ends with its process";
        // Removed so that the next case finds only its own file beside the output.
        std::filesystem::remove(c.held);
    }
    // Without a suffix only the file itself is looked at.
    {
        FileHolder holder(staged);
        EXPECT_EQ(heldElsewhere(output), 0);
        EXPECT_EQ(heldElsewhere(staged), holder.pid);
        holder.end();
        std::filesystem::remove(staged);
    }
    // A link at a staged name is not followed to a held file.
    {
        const std::string elsewhere = dir / "elsewhere.mp4";
        FileHolder holder(elsewhere);
        std::filesystem::create_symlink(elsewhere, staged);
        // The target is held, but under a name that has nothing to do with this output; following
        // the link would report a holder that is not staging it.
        EXPECT_EQ(heldElsewhere(output, ".media-partial"), 0);
        holder.end();
        std::filesystem::remove(staged);
    }
    // This process's own hold is another download of this process, which
    // the engine tells apart by itself.
    auto own = FileHold::take(staged, NameOrigin::Program, output);
    ASSERT_NE(own, nullptr);
    EXPECT_EQ(heldElsewhere(output, ".media-partial"), 0);
}

TEST(DownloadFileStaging, AnAbandonedHeldFileKeepsItsNameUntilTheHoldEnds)
{
    TempDir dir;
    const std::string staged = dir / "out.mp4.00c0ffee.media-partial";
    auto hold = FileHold::take(staged, NameOrigin::Program, staged);
    ASSERT_NE(hold, nullptr);
    doorWrite(staged, "half a remux");
    // The name has to stay while the hold lives: once it was removed, a new file could appear
    // there and be held separately from the old one.
    abandonFile(staged);
    EXPECT_EQ(doorRead(staged), "") << "held here: emptied, and still held";
    // The second half of giving up the file: it was emptied above, so the hold may now delete the
    // name.
    hold->removeIfEmpty();
    EXPECT_FALSE(std::filesystem::exists(staged));

    // Not held: removed at once.
    doorWrite(staged, "half a remux");
    abandonFile(staged);
    EXPECT_FALSE(std::filesystem::exists(staged));

    // The hold removes only its own file, and only while it is empty.
    hold = FileHold::take(staged, NameOrigin::Program, staged);
    doorWrite(staged, "published");
    hold->removeIfEmpty();
    EXPECT_EQ(doorRead(staged), "published");
    std::filesystem::rename(staged, dir / "out.mp4");
    // The hold followed its file to out.mp4, and this creates a different, empty file at the old
    // name. Being empty at the right name must not be enough for removal; it has to be the held
    // file as well.
    doorWrite(staged, "");
    hold->removeIfEmpty();
    EXPECT_TRUE(std::filesystem::exists(staged)) << "another file at the held name";
    EXPECT_EQ(doorRead(dir / "out.mp4"), "published");
}

TEST(DownloadFilePlain, APlainFileOpensThroughTheDoorsRefusals)
{
    struct Case {
        DoorEntry entry;
        NameOrigin origin;
        int error;  // 0: opened
    };
    const Case cases[] = {
        {DoorEntry::None, NameOrigin::Program, 0},
        {DoorEntry::File, NameOrigin::Program, 0},
        {DoorEntry::DanglingLink, NameOrigin::Program, ELOOP},
        {DoorEntry::LinkToFile, NameOrigin::Program, ELOOP},
        {DoorEntry::LinkToFile, NameOrigin::User, 0},
    };
    for (const Case& c : cases) {
        TempDir dir;
        const std::string path = makeEntry(dir, "f.bin", c.entry);
        const std::string before = doorRead(dir / "outside/f.bin");
        const int fd = openPlainFile(path, c.origin, {});
        // errno is read straight after the open, before another call can change it.
        const int error = fd < 0 ? errno : 0;
        EXPECT_EQ(error, c.error) << static_cast<int>(c.entry) << " " << static_cast<int>(c.origin);
        if (fd >= 0) {
            EXPECT_EQ(::write(fd, "new", 3), 3);
            ::close(fd);
        }
        if (c.origin == NameOrigin::Program) {
            EXPECT_EQ(doorRead(dir / "outside/f.bin"), before) << "nothing written through a link";
            // After a program name the target exists only where makeEntry() had created it.
            EXPECT_EQ(std::filesystem::exists(dir / "outside/f.bin"), c.entry == DoorEntry::LinkToFile);
        }
        if (c.error == 0) {
            // "new" is shorter than the earlier content on purpose: written over "mine" without
            // emptying it would leave "newe", and over "outside" it would leave "newside".
            EXPECT_EQ(doorRead(path), "new") << "emptied first";
        }
    }
}

TEST(DownloadFilePlain, MissingFoldersPrivateModesAndNoPlainFile)
{
    TempDir dir;
    // A fixed umask makes the expected modes independent of the environment: 0666 becomes 0644 for
    // files and 0777 becomes 0755 for folders.
    const mode_t mask = ::umask(022);
    // A private file's missing folders are private too, and the mode holds
    // for a file an older run left readable.
    const std::string cache = dir / "cache/tasks/f.bin";
    int fd = openPlainFile(cache, NameOrigin::Program, {.mode = 0600});
    ASSERT_GE(fd, 0);
    ::close(fd);
    std::filesystem::permissions(cache, std::filesystem::perms(0644));
    // The mode given to open applies only when a file is created, so tightening this existing one
    // from 0644 to 0600 takes a separate change of permissions.
    fd = openPlainFile(cache, NameOrigin::Program, {.mode = 0600});
    ASSERT_GE(fd, 0);
    ::close(fd);
    EXPECT_EQ(std::filesystem::status(cache).permissions(), std::filesystem::perms(0600));
    EXPECT_EQ(std::filesystem::status(dir / "cache/tasks").permissions(), std::filesystem::perms(0700));
    // Another file keeps what the umask leaves; read back when asked.
    const std::string staged = dir / "out/f.bin";
    fd = openPlainFile(staged, NameOrigin::Program, {.read = true});
    ASSERT_GE(fd, 0);
    char byte;
    EXPECT_EQ(::write(fd, "x", 1), 1);
    // Reads at offset 0 whatever the file position, which the write has moved to 1. On a
    // descriptor opened for writing only it would fail.
    EXPECT_EQ(::pread(fd, &byte, 1, 0), 1);
    ::close(fd);
    EXPECT_EQ(std::filesystem::status(staged).permissions(), std::filesystem::perms(0644));
    EXPECT_EQ(std::filesystem::status(dir / "out").permissions(), std::filesystem::perms(0755));
    ::umask(mask);

    // Kept unless asked to empty it.
    fd = openPlainFile(staged, NameOrigin::Program, {.truncate = false});
    ASSERT_GE(fd, 0);
    ::close(fd);
    EXPECT_EQ(doorRead(staged), "x");

    // No FIFO, device or standard output.
    const std::string fifo = dir / "fifo";
    // Opening a FIFO for writing normally blocks until a reader comes. None does here, so the
    // refusal must not depend on such an open returning.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    for (const std::string path : {fifo, std::string("-"), std::string("/dev/null")}) {
        try {
            fd = openPlainFile(path, NameOrigin::User, {});
            ::close(fd);
            FAIL() << path;
        } catch (const Error& e) {
            EXPECT_EQ(e.code, ErrorCode::BadInput) << path;
        }
    }
}

// The row as another connection to the database sees it: committed.
std::optional<int64_t> doorCommittedLength(const std::string& database, Gid gid)
{
    Database other(database);
    Statement select(other, "SELECT completed_length FROM downloads WHERE gid=?1");
    select.bindText(1, formatGid(gid));
    // No row gives nullopt, which differs from a row whose completed length is 0.
    if (!select.step())
        return std::nullopt;
    return select.columnInt64(0);
}

TEST(DownloadFileOpen, TheRecordIsCommittedBeforeTheFileIsMade)
{
    constexpr Gid gid = 0x0123456789abcdefull;
    // The record waits for the database the pool opens, or finds it open.
    for (bool openFirst : {false, true}) {
        TempDir dir;
        boost::asio::io_context loop;
        // Keeps the loop from stopping for lack of work while the pool is still busy and has
        // posted nothing back.
        auto guard = boost::asio::make_work_guard(loop);
        // Runs one handler at a time and checks the condition in between. It gives up with false
        // when no handler runs for 120 seconds; the limit applies to each wait, not to the whole.
        auto runUntil = [&](auto condition) {
            while (!condition())
                if (loop.run_one_for(std::chrono::seconds(120)) == 0)
                    return false;
            return true;
        };
        WorkPool pool(loop);
        StateStore store(dir / "state");
        store.prepare(pool);
        if (openFirst)
            store.database();
        const std::string path = dir / "dl/f.bin";
        const std::string database = dir / "state/stream/state.db";
        std::optional<int64_t> atOpen;
        // Starts as true so that the check below fails if the record callback never runs.
        bool fileAtRecord = true;
        auto output = std::make_shared<Output>(pool, path);
        // One range for the first 4096 bytes of a file of 1 << 20, or 1048576, bytes; the saved
        // row must therefore show a completed length of 4096.
        ResumeRecord record{gid, "https://example.test/f.bin", path, "", "", 1 << 20, {{0, 4096}}};
        // The open passes in a continuation and goes on only when it is called. The callback looks
        // at the disk and at the database first, which catches a file made too early or a row not
        // yet committed.
        DownloadFile::Record recordFirst = [&](std::function<void()> committed) {
            store.save(record, pool, [&, committed = std::move(committed)] {
                fileAtRecord = std::filesystem::exists(path);
                atOpen = doorCommittedLength(database, gid);
                committed();
            });
        };
        // Empty until the callback has run, which keeps "not finished" apart from an error_code
        // that reports success.
        std::optional<std::error_code> opened;
        DownloadFile::open(output, NameOrigin::Program, true, false, 1 << 20, recordFirst,
                           [&](std::error_code error) { opened = error; });
        EXPECT_FALSE(opened) << "never inside the call";
        ASSERT_TRUE(runUntil([&] { return opened.has_value(); })) << openFirst;
        EXPECT_FALSE(*opened);
        EXPECT_FALSE(fileAtRecord) << openFirst;
        EXPECT_EQ(atOpen, 4096) << openFirst;
        // Opening gives the file its full length, although no data has been written.
        EXPECT_EQ(std::filesystem::file_size(path), 1u << 20);
        bool closed = false;
        // Closing also finishes through the loop, which must run until then, because the callback
        // refers to variables of this round.
        output->close([&](std::error_code) { closed = true; });
        EXPECT_TRUE(runUntil([&] { return closed; }));
    }
}

}  // namespace

}  // namespace tulvo
