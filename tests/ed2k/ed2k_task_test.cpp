// The eDonkey download driven by a real engine without peers: checking an
// existing file part by part, refusals at start, stored progress and the
// status it shows, a stop while the output is still being prepared, hash
// sets and which sources it takes.
#include "ed2k/ed2k_task.h"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <csignal>
#include <cstdlib>

#include <algorithm>
#include <array>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <new>

#include <boost/asio/ip/tcp.hpp>
#include <nlohmann/json.hpp>

#include "core/options.h"
#include "core/text.h"
#include "ed2k/ed2k_state_store.h"
#include "ed2k/md4.h"
#include "ed2k/network.h"
#include "ed2k/part_sink.h"
#include "ed2k/peer_client.h"
#include "ed2k_fixtures.h"
#include "engine/engine.h"
#include "engine/engine_service.h"
#include "engine/file.h"
#include "support/log_capture.h"
#include "support/run_until.h"
#include "support/temp_dir.h"

// Heap blocks of at least 1 MiB alive at once and the largest, for the test
// that a check holds one read buffer at a time and no part whole: this
// executable's operator new notes them.
namespace big_blocks {
// A hash's read buffer; nothing else a check makes is this large.
constexpr std::size_t threshold = 1 << 19;
// Guards live, peak and largest. The lock is held over code that allocates nothing, which matters
// because operator new itself ends up in noteNew and would lock the mutex a second time.
std::mutex mutex;
// Addresses of the large blocks alive now, with null marking a free slot. The plain operator
// delete gets no size, so finding the pointer here is how a large block is recognised when it
// goes.
std::array<void*, 64> live{};
// Number of occupied slots in live. It changes under the mutex but is atomic so that operator
// delete can read it without taking the lock.
std::atomic<int> count{0};
int peak = 0;
// Size in bytes of the largest block noted since the last reset, whether or not it is still alive.
std::size_t largest = 0;

// Puts the block into the first free slot and raises the peak if more are now alive than before.
// With all 64 slots taken the block still counts for largest but not for the number alive, and its
// later delete finds no slot, so count stays equal to the occupied slots.
void noteNew(void* p, std::size_t size)
{
    std::lock_guard lock(mutex);
    largest = std::max(largest, size);
    for (void*& slot : live)
        if (!slot) {
            slot = p;
            // fetch_add returns the value before the addition, so the block just stored is added
            // by hand: with two alive before, the peak becomes at least 3.
            peak = std::max(peak, count.fetch_add(1) + 1);
            return;
        }
}

// Frees the slot that holds this address. A pointer that was never noted matches no slot and
// changes nothing, so small blocks may be passed in as well.
void noteDelete(void* p)
{
    std::lock_guard lock(mutex);
    for (void*& slot : live)
        if (slot == p) {
            slot = nullptr;
            count.fetch_sub(1);
            return;
        }
}

// The peak from now on.
void resetPeak()
{
    // The peak restarts from the blocks alive at this moment, not from zero. A caller who wants
    // the blocks added since then must subtract the count it read at the reset.
    std::lock_guard lock(mutex);
    peak = count.load();
    largest = 0;
}

int peakSinceReset()
{
    std::lock_guard lock(mutex);
    return peak;
}

std::size_t largestSinceReset()
{
    std::lock_guard lock(mutex);
    return largest;
}
}  // namespace big_blocks

// Replaces the global allocation function for the whole test executable, so blocks made by the
// engine and the libraries linked into it with plain new are noted too.
void* operator new(std::size_t size)
{
    // malloc may return null for a size of 0, which would look like exhausted memory here, while
    // operator new must return a distinct non-null pointer. One byte is asked for instead.
    void* p = std::malloc(size == 0 ? 1 : size);
    if (!p)
        throw std::bad_alloc();
    // The limit itself counts: a buffer of exactly 524288 bytes is noted, one of 524287 is not.
    if (size >= big_blocks::threshold)
        big_blocks::noteNew(p, size);
    return p;
}

// The standard library's temporary buffers come from this one and go back
// through the plain delete below.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept
{
    // Forwarding to the throwing form keeps these blocks in the same count. The exception must be
    // turned into null here, since leaving a noexcept function by an exception ends the program.
    try {
        return operator new(size);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

void operator delete(void* p) noexcept
{
    // While no large block is alive the count is 0 and the mutex is not touched, which keeps the
    // many small deletes cheap. A noted block cannot be missed, as its own entry keeps the count
    // at 1 or more until it is deleted.
    if (p && big_blocks::count.load() > 0)
        big_blocks::noteDelete(p);
    // The address is taken out of the slots before it is freed. In the other order another thread
    // could be given the same address and note it, and the late removal would then strike out the
    // new block.
    std::free(p);
}

void operator delete(void* p, std::size_t) noexcept
{
    // The size is not needed, because large blocks are found by address. Forwarding keeps one path
    // for noting and freeing.
    operator delete(p);
}

// Read buffers are arrays; the sanitizer's own array forms would not pass
// through the ones above.
void* operator new[](std::size_t size)
{
    // Array allocations get the same noting and the same malloc, so the array deletes below can
    // hand their pointers to the plain delete.
    return operator new(size);
}

void operator delete[](void* p) noexcept
{
    operator delete(p);
}

void operator delete[](void* p, std::size_t) noexcept
{
    operator delete(p);
}

namespace tulvo::ed2k {
namespace {

using test::TempDir;

using fixtures::Bench;
using fixtures::linkOf;
using fixtures::partHashesOf;
using fixtures::patternBytes;
using fixtures::writeFile;

// Ed2kTask has a data member called state that hides the method of the same name in Task. Going
// through a reference to the base reaches the method, which reports the engine's view (Complete,
// Error), while task->state is the download's own phase.
TaskState engineState(const Task& task)
{
    return task.state();
}

// The verified parts as the status shows them, in hex with part 0 in the highest bit. Parts 0 and
// 3 of five give the bits 1001 0000, so "90".
std::string hexBits(const Ed2kTask& task)
{
    Json status = Json::object();
    task.writeStatus(status, {"bitfield"});
    return status["bitfield"].get<std::string>();
}

// Puts a file of the right size in place before the task starts, so the check alone decides which
// parts count. The same bitfield is then expected in the status and in the stored record.
TEST(Ed2kTask, AnExistingFileIsCheckedPartByPart)
{
    struct Case {
        const char* name;
        int64_t size;
        bool partHashes;
        int64_t corruptAt;  // -1: none
        const char* bitfield;
        bool complete;
    };
    // The bitfields follow from the part count: 1000 bytes or exactly one part give one bit (80),
    // partSize + 1000 gives two (c0). In the fifth case the damage lies in part 1, but only the
    // root can be compared, so part 0 stays unproven as well. In the last, damage at byte 5 spoils
    // part 0 and leaves part 1, which is 0100 0000 or 40.
    const Case cases[] = {
        {"one part is checked against the file hash", 1000, false, -1, "80", true},
        {"a corrupt single part verifies nothing", 1000, false, 10, "00", false},
        {"an exact multiple adds the empty hash to the root", partSize, false, -1, "80", true},
        {"two parts without hash set verify through the root", partSize + 1000, false, -1, "c0", true},
        {"without part hashes one bad part leaves the root unproven", partSize + 1000, false, partSize + 5, "00",
         false},
        {"part hashes verify the good parts beside a bad one", partSize + 1000, true, 5, "40", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // With a seed-time of 0 a task whose file is whole does not stay in sharing but goes on to
        // Complete, which the loop below waits for.
        Bench b(OptionPairs{{"seed-time", "0"}});
        const std::string data = patternBytes(c.size, 3);
        Ed2kLink link = linkOf("f.bin", data, c.partHashes);
        std::string onDisk = data;
        // XOR with a non-zero value changes the byte whatever it was, so the copy on disk is sure
        // to differ from the hashed data.
        if (c.corruptAt >= 0)
            onDisk[static_cast<size_t>(c.corruptAt)] ^= 0x55;
        writeFile(b.downloads / "f.bin", onDisk);
        auto task = b.task(std::move(link));
        b.engine->add(task);
        if (c.complete) {
            ASSERT_TRUE(b.runUntil([&] { return engineState(*task) == TaskState::Complete; }));
            EXPECT_EQ(std::count(b.events.begin(), b.events.end(), Event::BtComplete), 0)
                << "a file complete at start is not announced";
        } else {
            // An incomplete file leads to Downloading, a state that does not end by itself here
            // because there are no sources. The task is therefore stopped before its record is
            // looked at.
            ASSERT_TRUE(b.runUntil([&] { return task->state == Ed2kTask::State::Downloading; }));
            ASSERT_TRUE(b.stop(task));
        }
        EXPECT_EQ(hexBits(*task), c.bitfield);
        EXPECT_EQ(task->receivedLength(), 0) << "found on disk, not received";
        std::optional<Ed2kProgress> stored = network(*b.engine).store().loadProgress(task->gid());
        // The assertion must come before the lines below, which dereference the optional.
        ASSERT_TRUE(stored);
        // Both sides are raw bytes: the stored flags are packed in the layout the status uses, and
        // the expected hex is decoded.
        EXPECT_EQ(Ed2kStateStore::packBits(stored->verified), *fromHex(c.bitfield));
        EXPECT_EQ(stored->path, b.downloads / "f.bin");
        EXPECT_EQ(stored->complete, c.complete);
    }
}

// Six parts are enough to tell one buffer at a time from one buffer per part. The peak is compared
// with the count at the start, and the largest block with the length of a part.
TEST(Ed2kTask, ACheckOfAManyPartFileHoldsOneReadBufferAtATime)
{
    // Every part's hash job is posted at once; each reads its part in pieces
    // of 512 KiB, so buffers made at posting time would all be alive together,
    // and a part read whole would be a block of a part's size.
    const bool withPartHashes[] = {true, false};
    for (bool partHashes : withPartHashes) {
        SCOPED_TRACE(partHashes ? "with part hashes" : "proved through the root hash");
        Bench b(OptionPairs{{"seed-time", "0"}});
        // Declared outside the scope below because the link must outlive the data it was made
        // from.
        Ed2kLink link;
        {
            // The 48641000 bytes of test data are themselves one large block. The scope frees them
            // before the counters are reset, so they are in neither the baseline nor the peak.
            const std::string data = patternBytes(5 * partSize + 1000, 4);
            link = linkOf("many.bin", data, partHashes);
            writeFile(b.downloads / "many.bin", data);
        }
        auto task = b.task(std::move(link));
        big_blocks::resetPeak();
        // Large blocks that are alive before the check starts, for example ones the engine holds,
        // are subtracted from the peak below.
        const int before = big_blocks::count.load();
        b.engine->add(task);
        ASSERT_TRUE(b.runUntil([&] { return engineState(*task) == TaskState::Complete; }));
        // Six set bits are 1111 1100. This also shows that the check really read the file, without
        // which a low peak would mean nothing.
        EXPECT_EQ(hexBits(*task), "fc") << "all six parts checked";
        // Equality tests both sides: 0 would mean the buffers were not seen by the counting at
        // all, 2 or more that buffers overlapped.
        EXPECT_EQ(big_blocks::peakSinceReset() - before, 1);
        EXPECT_LT(big_blocks::largestSinceReset(), static_cast<std::size_t>(partSize)) << "no part held whole";
    }
}

// The link stands for 1000 bytes and neither existing file has that size. Each refusal must end in
// its own error code, with the file untouched and no record stored.
TEST(Ed2kTask, StartRefusesWhatItMustNotTouch)
{
    struct Case {
        const char* name;
        OptionPairs options;
        int64_t existingSize;
        ErrorCode code;
        const char* message;
    };
    const Case cases[] = {
        {"continue with a larger file", {{"continue", "true"}}, 2000, ErrorCode::CannotResume, " is larger than the ED2K file"},
        {"an existing file without continue, overwrite or renaming", {{"auto-file-renaming", "false"}}, 500, ErrorCode::FileExists,
         " already exists"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bench b;
        // The existing content is all 'x' and shares nothing with the link's data, so it could not
        // pass as a partial or finished copy.
        writeFile(b.downloads / "f.bin", std::string(static_cast<size_t>(c.existingSize), 'x'));
        auto task = b.task(linkOf("f.bin", patternBytes(1000, 1), false), c.options);
        b.engine->add(task);
        ASSERT_TRUE(b.runUntil([&] { return engineState(*task) == TaskState::Error; }));
        EXPECT_EQ(task->errorCode(), c.code);
        // The division binds tighter than the plus, so this is the full path followed by the
        // message, which is why the messages in the table begin with a space.
        EXPECT_EQ(task->errorMessage(), b.downloads / "f.bin" + c.message);
        EXPECT_EQ(fileSize(b.downloads / "f.bin"), c.existingSize) << "the file is left as it was";
        EXPECT_FALSE(network(*b.engine).store().loadProgress(task->gid())) << "nothing opened, nothing saved";
    }
}

// The name is free for use only if the file there fits the link. Here 5 bytes stand against 1000,
// so the number is put before the extension and the old file keeps its length.
TEST(Ed2kTask, AnExistingFileOfAnotherSizeTakesANumberedName)
{
    Bench b(OptionPairs{{"auto-file-renaming", "true"}});
    writeFile(b.downloads / "f.bin", "other");
    auto task = b.task(linkOf("f.bin", patternBytes(1000, 1), false));
    b.engine->add(task);
    ASSERT_TRUE(b.runUntil([&] { return task->state == Ed2kTask::State::Downloading; }));
    EXPECT_EQ(task->path, b.downloads / "f.1.bin");
    // The new file already has its full length although nothing has been received: its size says
    // nothing about progress.
    EXPECT_EQ(fileSize(b.downloads / "f.1.bin"), 1000);
    EXPECT_EQ(fileSize(b.downloads / "f.bin"), 5);
    ASSERT_TRUE(b.stop(task));
}

// Duplicates are recognised by the file hash, not by the output path: the second task writes to
// another name and is refused all the same.
TEST(Ed2kTask, ASecondTaskForTheSameFileFailsWithElevenAndTheFirstGoesOn)
{
    Bench b;
    const Ed2kLink link = linkOf("f.bin", patternBytes(1000, 1), false);
    auto first = b.task(link);
    auto second = b.task(link, {{"out", "g.bin"}});
    b.engine->add(first);
    b.engine->add(second);
    ASSERT_TRUE(b.runUntil([&] { return engineState(*second) == TaskState::Error; }));
    EXPECT_EQ(second->errorCode(), ErrorCode::DuplicateDownload);
    EXPECT_EQ(second->errorMessage(), "The ED2K file " + toHex(link.fileHash) + " is already being downloaded");
    ASSERT_TRUE(b.runUntil([&] { return first->state == Ed2kTask::State::Downloading; }));
    EXPECT_EQ(network(*b.engine).findTask(link.fileHash), first.get());
    // The refusal comes before the output is opened, so no empty file is left behind.
    EXPECT_FALSE(std::filesystem::exists(b.downloads / "g.bin"));
    ASSERT_TRUE(b.stop(first));
    // Stopping takes the task out of the lookup by hash, so the hash is free again afterwards.
    EXPECT_EQ(network(*b.engine).findTask(link.fileHash), nullptr);
}

TEST(Ed2kTask, AStopWhilePreparingSavesNoProgress)
{
    // A large reserved allocation keeps the open job busy long enough for the
    // stop to find the task preparing; the abort ends the allocation early.
    Bench b(OptionPairs{{"file-allocation", "prealloc"}});
    // The hash is that of the single byte "x" and does not fit a file of 2 GiB. That does no harm,
    // because the task is stopped before anything is hashed.
    Ed2kLink link = linkOf("big.bin", "x", false);
    link.size = 2LL << 30;
    auto task = b.task(std::move(link));
    // Started directly and not through the engine, so the state can be looked at before the loop
    // has run and moved the task on.
    task->start();
    ASSERT_EQ(task->state, Ed2kTask::State::Preparing);
    ASSERT_TRUE(b.stop(task));
    EXPECT_EQ(task->state, Ed2kTask::State::Idle);
    // Asked for explicitly, to show that saving itself declines for a task whose file was never
    // opened, not merely that the stop did not save.
    task->saveResume();
    EXPECT_FALSE(network(*b.engine).store().loadProgress(task->gid()))
        << "an empty bitfield stored for a file never opened would be trusted next time";
    // A full allocation would be 2147483648 bytes. Anything less shows that the abort reached the
    // job while it was at work.
    EXPECT_LT(fileSize(b.downloads / "big.bin"), 2LL << 30) << "the allocation stopped";
}

// The stop falls between the opening of the file and the end of its check. The same task is then
// started again and must reach the full bitfield by reading the file, as there is no record to go
// by.
TEST(Ed2kTask, AStopDuringTheCheckStoresNothingSoTheNextStartChecksAgain)
{
    Bench b;
    // 19457000 bytes in three parts, which gives the loop below time to see the Checking state and
    // makes the final bitfield 1110 0000, or e0.
    const std::string data = patternBytes(2 * partSize + 1000, 6);
    writeFile(b.downloads / "c.bin", data);
    auto task = b.task(linkOf("c.bin", data, true));
    b.engine->add(task);
    ASSERT_TRUE(b.runUntil([&] { return task->state == Ed2kTask::State::Checking; }));
    Json status = Json::object();
    task->writeStatus(status, {"verifyIntegrityPending", "seeder"});
    EXPECT_EQ(status["verifyIntegrityPending"], "true");
    // The file is in fact whole, but until its hashes are compared the task must not present
    // itself as a seeder.
    EXPECT_EQ(status["seeder"], "false");
    ASSERT_TRUE(b.stop(task));
    task->saveResume();
    EXPECT_FALSE(network(*b.engine).store().loadProgress(task->gid()))
        << "unchecked parts stored as missing would be fetched again";

    task->start();
    ASSERT_TRUE(b.runUntil([&] { return task->state == Ed2kTask::State::Sharing; }));
    EXPECT_EQ(hexBits(*task), "e0");
    ASSERT_TRUE(b.stop(task));
}

// Writes a record by hand, then loads it into a task that is never started. The status must come
// from the record alone, without the network service being created.
TEST(Ed2kTask, StoredProgressShowsBeforeTheStartAndOnlyWhileTheFileIsUnchanged)
{
    TempDir state;
    TempDir downloads;
    const std::string path = downloads / "five.bin";
    const int64_t size = 4 * partSize + 1000;
    writeFile(path, "");
    std::filesystem::resize_file(path, size);  // sparse
    // The hash does not belong to the file's content. Nothing is hashed in this test, so it only
    // has to be the same in the link and in the record.
    Ed2kLink link = linkOf("five.bin", "x", false);
    link.size = static_cast<uint64_t>(size);
    {
        // The store is opened here before any engine exists, so its directory has to be made by
        // the test.
        std::filesystem::create_directories(state / "ed2k");
        Ed2kStateStore created(state / "ed2k/state.db");
        Ed2kProgress progress;
        progress.gid = 0x77;
        progress.fileHash = link.fileHash;
        progress.fileSize = size;
        progress.link = formatEd2kLink(link);
        progress.path = path;
        // Read after the file was resized, because resizing changes the time. The record carries
        // the time and size of the file it was made for.
        progress.modifiedTime = fileModifiedTime(path);
        // Parts 0 and 3 of five, which the status shows as 90.
        progress.verified = {true, false, false, true, false};
        // Blocks 1 and 2 of part 1, that is 32768 bytes. The part is incomplete, so they add to
        // the completed length but set no bit.
        progress.ranges = {{partSize + 16384, partSize + 3 * 16384}};  // stored as 16 KiB blocks
        created.saveProgress(progress);
    }
    auto global = std::make_shared<Options>();
    global->apply({{"enable-rpc", "true"}, {"state-dir", state.path()}, {"dir", downloads.path()},
                   {"ed2k-port-mapping", "false"}});
    Engine engine(global);
    // The gid must be the one in the record, since progress is looked up by gid.
    auto task = std::make_shared<Ed2kTask>(engine, 0x77, std::make_shared<Options>(global), Ed2kLink(link));
    task->loadResume();
    // existingService looks the service up without creating it. Using network() here would start
    // the node and defeat the check.
    EXPECT_EQ(existingService<Network>(engine), nullptr) << "reading progress starts no node";
    Json status = Json::object();
    task->writeStatus(status, {"bitfield", "numPieces", "pieceLength", "seeder", "ed2k"});
    EXPECT_EQ(status["bitfield"], "90");
    EXPECT_EQ(status["numPieces"], "5");
    EXPECT_EQ(status["pieceLength"], "9728000");
    EXPECT_EQ(status["seeder"], "false");
    EXPECT_FALSE(status.contains("verifyIntegrityPending"));
    EXPECT_EQ(status["ed2k"]["partHashCount"], "0");
    EXPECT_EQ(status["ed2k"].back(), "0") << "without a node the object ends with corruptPartCount";
    // The object keeps the order in which its keys were written, so the last key can be tested
    // through the iterator before the end.
    EXPECT_EQ(std::prev(status["ed2k"].end()).key(), "corruptPartCount");
    // Two whole parts and two blocks: 2 * 9728000 + 32768 = 19488768 bytes.
    EXPECT_EQ(status["ed2k"]["completedLength"], std::to_string(2 * partSize + 2 * 16384));
    EXPECT_EQ(task->completedLength(), 2 * partSize + 2 * 16384);
    EXPECT_EQ(task->files().at(0).path, path);

    // Removing it while no node exists leaves the record.
    task->dropResume();
    // Read through a store of its own, because asking the engine for one would create the node.
    EXPECT_TRUE(Ed2kStateStore(state / "ed2k/state.db").loadProgress(0x77));
}

// The task is never added to the engine: taking or refusing a hash set needs neither a running
// loop nor an open file.
TEST(Ed2kTask, AHashSetIsAcceptedOnlyWhenItAddsUpToTheFileHash)
{
    Bench b;
    const std::string data = patternBytes(2 * partSize, 9);
    const Ed2kLink link = linkOf("f.bin", data, false);
    const std::vector<std::string> good = partHashesOf(data);
    // The length is an exact multiple of a part, so the set holds two part hashes and the hash of
    // no bytes. A set of two would be wrong even though there are just two parts with data.
    ASSERT_EQ(good.size(), 3u);
    auto task = b.task(Ed2kLink(link));
    EXPECT_TRUE(task->needsHashSet());
    std::vector<std::string> wrongRoot = good;
    // The count stays right and one hash in the middle is changed, so the length check cannot
    // catch it and the comparison with the root has to.
    wrongRoot[1] = md4("x");
    const std::vector<std::pair<const char*, std::vector<std::string>>> refused = {
        {"one too few", {good[0], good[1]}},
        {"one too many", {good[0], good[1], good[2], good[2]}},
        {"another root", wrongRoot},
    };
    for (const auto& [name, hashes] : refused) {
        EXPECT_FALSE(task->acceptHashSet(hashes)) << name;
        EXPECT_TRUE(task->needsHashSet()) << name;
    }
    EXPECT_TRUE(task->acceptHashSet(good));
    EXPECT_FALSE(task->needsHashSet());
    EXPECT_EQ(task->link.partHashes, good);
    // True here means that the task has a valid set, not that this one was taken. The next line
    // shows that the good set is still there.
    EXPECT_TRUE(task->acceptHashSet(wrongRoot)) << "a set already known is kept";
    EXPECT_EQ(task->hashSet, good);

    // A link whose part hashes do not add up keeps none.
    Ed2kLink bad = link;
    // Hashes that come with a link are checked when the task is constructed. Bad ones are dropped
    // without failing the task, which then needs a set from elsewhere.
    bad.partHashes = wrongRoot;
    auto fromBadLink = b.task(std::move(bad));
    EXPECT_TRUE(fromBadLink->link.partHashes.empty());
    EXPECT_TRUE(fromBadLink->needsHashSet());
}

TEST(Ed2kTask, DigestsOfACheckWaitForAHashSetThatProvesThem)
{
    // Without part hashes a root that does not match proves nothing; the
    // digests are kept, and a peer's hash set later verifies the good parts
    // without reading them again. The check says how many parts hold data
    // (a part of zeros was never written), and each part proved later is logged.
    struct Case {
        const char* name;
        bool secondPartZeros;
        const char* kept;
    };
    const Case cases[] = {
        {"a damaged second part", false, "2 holding data kept"},
        {"a second part never written", true, "1 holding data kept"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir logDir;
        // Set up before the bench and at Debug level, so that what the engine logs from its first
        // moment on is caught.
        test::LogCapture log(logDir, log::Level::Debug);
        Bench b;
        const std::string data = patternBytes(partSize + 1000, 4);
        std::string onDisk = data;
        if (c.secondPartZeros)
            std::fill(onDisk.begin() + partSize, onDisk.end(), '\0');
        else
            onDisk[partSize + 10] ^= 0x01;
        writeFile(b.downloads / "f.bin", onDisk);
        auto task = b.task(linkOf("f.bin", data, false));
        b.engine->add(task);
        ASSERT_TRUE(b.runUntil([&] { return task->state == Ed2kTask::State::Downloading; }));
        EXPECT_EQ(hexBits(*task), "00");
        // The first number counts verified parts, the second the parts of the file. Only the part
        // of zeros lowers the number kept, from 2 to 1.
        EXPECT_EQ(log.count("0 of 2 ED2K parts of " + (b.downloads / "f.bin") + " verified; " + c.kept +
                            ", to be verified when the hash set arrives"),
                  1u)
            << log.text();
        EXPECT_TRUE(task->needsHashSet());
        EXPECT_TRUE(task->acceptHashSet(partHashesOf(data)));
        // Part 0 was sound on disk in both cases and is proved by its kept digest. Part 1 stays
        // missing, whether damaged or empty.
        EXPECT_EQ(hexBits(*task), "80");
        EXPECT_EQ(task->completedLength(), partSize);
        EXPECT_EQ(log.count("ED2K part 0 kept by the check verified"), 1u);
        EXPECT_EQ(log.count("ED2K part 1 kept by the check verified"), 0u);
        ASSERT_TRUE(b.stop(task));
    }
}

// The whole file is one part of 70000 bytes, so one flipped bit throws away everything received.
// The second copy then completes it.
TEST(Ed2kTask, ReceivedBytesAreWrittenVerifiedAndAnnouncedOnce)
{
    Bench b(OptionPairs{{"seed-time", "0"}});
    const std::string data = patternBytes(70000, 8);
    auto task = b.task(linkOf("r.bin", data, false));
    b.engine->add(task);
    ASSERT_TRUE(b.runUntil([&] { return task->state == Ed2kTask::State::Downloading; }));

    // A corrupt copy is counted and forgotten, to be fetched again.
    std::string bad = data;
    bad[100] ^= 0x20;
    task->receiveData(0, bad.substr(0, 40000));
    // The end of the file is at 70000, so the appended text must neither be written nor counted.
    // The lengths expected below hold only if it is cut.
    task->receiveData(40000, bad.substr(40000) + "beyond the end is cut");
    EXPECT_EQ(task->completedLength(), 70000) << "present as soon as received";
    // The bytes count as present until the part's hash is compared. When it fails, the part goes
    // back to missing as a whole, including the second piece, which was good.
    ASSERT_TRUE(b.runUntil([&] { return task->completedLength() == 0; }));
    Json status = Json::object();
    task->writeStatus(status, {"ed2k"});
    EXPECT_EQ(status["ed2k"]["corruptPartCount"], "1");

    task->receiveData(0, data);
    ASSERT_TRUE(b.runUntil([&] { return engineState(*task) == TaskState::Complete; }));
    EXPECT_EQ(std::count(b.events.begin(), b.events.end(), Event::BtComplete), 1);
    // The refused copy stays in the total: this length measures traffic, not progress.
    EXPECT_EQ(task->receivedLength(), 2 * 70000) << "both copies came from peers";
    std::ifstream in(b.downloads / "r.bin", std::ios::binary);
    const std::string written((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(written, data);
}

// Sources stop asking while the bytes received and not yet written reach the
// download's bound, from its very byte, and ask again once the writes catch
// up; without the bound a fast peer would fill memory ahead of the disk.
TEST(Ed2kTask, WritesBehindFromTheByteThatReachesTheBoundUntilTheWritesCatchUp)
{
    // 700000 bytes more than the bound, so that something is left to receive after the writes have
    // caught up.
    const std::string data = patternBytes(static_cast<size_t>(PartSink::bound + 700000), 10);
    Bench b(OptionPairs{{"seed-time", "0"}});
    auto task = b.task(linkOf("w.bin", data, false));
    b.engine->add(task);
    ASSERT_TRUE(b.runUntil([&] { return task->state == Ed2kTask::State::Downloading; }));

    // The loop does not run while the bytes come: no write completes.
    constexpr size_t frame = 10240;
    const auto belowBound = static_cast<size_t>(PartSink::bound - 1);
    // Sends bytes 0 to bound - 2 in frames, the last one cut short by the minimum, so the total
    // stops exactly one byte below the bound.
    for (size_t at = 0; at < belowBound; at += frame)
        task->receiveData(static_cast<int64_t>(at), std::string_view(data).substr(at, std::min(frame, belowBound - at)));
    EXPECT_FALSE(task->writesBehind()) << "one byte below the bound";
    // A single byte makes the difference, which tells "reaches the bound" from "exceeds it".
    task->receiveData(static_cast<int64_t>(belowBound), std::string_view(data).substr(belowBound, 1));
    EXPECT_TRUE(task->writesBehind()) << "at the bound";

    ASSERT_TRUE(b.runUntil([&] { return !task->writesBehind(); }));
    // The bytes from 0 to bound - 1 have been given, so the rest begins at the offset bound.
    const auto rest = static_cast<size_t>(PartSink::bound);
    task->receiveData(static_cast<int64_t>(rest), std::string_view(data).substr(rest));
    ASSERT_TRUE(b.runUntil([&] { return engineState(*task) == TaskState::Complete; }));
    std::ifstream in(b.downloads / "w.bin", std::ios::binary);
    const std::string written((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Compared as a plain truth value, since EXPECT_EQ would print both strings, megabytes of
    // random bytes, on failure.
    EXPECT_TRUE(written == data);
}

TEST(Ed2kTask, BytesInPiecesOfAnySizeAcrossTheWrittenRunsArriveWholeAndVerify)
{
    // The bytes go to the file in runs of a fixed length: pieces that cross
    // a run's end, one piece longer than several runs, and two sources each
    // sending its half in order, interleaved.
    const std::string data = patternBytes(3 * PartSink::runLength + 12345, 9);
    // The second source begins here. Where the half falls within a run does not matter to the
    // test, which needs two separate places being filled at once.
    const size_t half = data.size() / 2;
    struct Case {
        const char* name;
        size_t piece;
        bool twoSources;
    } const cases[] = {
        {"frames of 10240", 10240, false},
        {"one piece for the whole", data.size(), false},
        {"a byte short of a run", PartSink::runLength - 1, false},
        {"two sources in frames of 10240", 10240, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bench b(OptionPairs{{"seed-time", "0"}});
        auto task = b.task(linkOf("p.bin", data, false));
        b.engine->add(task);
        ASSERT_TRUE(b.runUntil([&] { return task->state == Ed2kTask::State::Downloading; }));
        // Each source has a current offset and an end. With one source the second starts at its
        // own end, so it has nothing to take and the same loop serves both kinds of case.
        const size_t ends[] = {c.twoSources ? half : data.size(), data.size()};
        size_t at[] = {0, c.twoSources ? half : data.size()};
        // Gives one piece per source in turn. With two sources the offsets go 0, half, 10240, half
        // + 10240 and so on, so consecutive pieces are never neighbours in the file.
        while (at[0] < ends[0] || at[1] < ends[1]) {
            for (int s = 0; s < 2; ++s) {
                const size_t take = std::min(c.piece, ends[s] - at[s]);
                if (take == 0)
                    continue;
                task->receiveData(static_cast<int64_t>(at[s]), std::string_view(data).substr(at[s], take));
                at[s] += take;
            }
        }
        ASSERT_TRUE(b.runUntil([&] { return engineState(*task) == TaskState::Complete; }));
        std::ifstream in(b.downloads / "p.bin", std::ios::binary);
        const std::string written((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_TRUE(written == data);
    }
}

// Blame needs certainty: a failed part fed by two sources accuses neither, while one that failed
// twice from a single source gets that source dropped and its address refused.
TEST(Ed2kTask, ASourceAloneBehindTwoDamagedPartsIsShutOutAndSharedFailuresWaitForTheRefetch)
{
    Bench b(OptionPairs{{"ed2k-listen-port", "0"}, {"ed2k-udp-listen-port", "0"}});
    const std::string data = patternBytes(partSize + 1000, 12);
    // The link carries part hashes, so each part is judged by itself as soon as its bytes are
    // there.
    auto task = b.task(linkOf("l.bin", data, true));
    b.engine->add(task);
    ASSERT_TRUE(b.runUntil([&] { return task->state == Ed2kTask::State::Downloading; }));
    // Sources on closed loopback ports: asking them fails at once and locally.
    std::vector<uint16_t> ports;
    for (int i = 0; i < 4; ++i) {
        // Port 0 lets the system pick a free port. The acceptor closes at the end of the pass,
        // which leaves a port number on which nothing listens.
        boost::asio::ip::tcp::acceptor probe(b.engine->ioContext(), {boost::asio::ip::address_v4::loopback(), 0});
        ports.push_back(probe.local_endpoint().port());
    }
    const auto sourceAt = [&](size_t i) { return Endpoint{"127.0.0.1", ports[i], 0, {}}; };
    // Added as sources from the link, an origin for which loopback addresses are taken. The fourth
    // port is held back as the newcomer for later.
    for (size_t i = 0; i < 3; ++i)
        task->addSource(sourceAt(i), 0, Endpoint{}, originLink);
    ASSERT_EQ(task->clients.size(), 3u);
    // Copies of the pointers, not references into the list: they keep the clients alive, so their
    // task member can still be read after the download has dropped one.
    const auto liar = task->clients[0], one = task->clients[1], other = task->clients[2];
    std::string damaged = data;
    // Changes one byte in 4096. A part is 2375 * 4096 bytes, so the pattern also hits the very
    // first byte of part 1, and that is the only damaged byte among its 1000.
    for (size_t i = 0; i < damaged.size(); i += 4096)
        damaged[i] ^= 0x5A;
    // The count covers the whole download, so it goes on from 2 to 3 when the test moves from part
    // 1 to part 0.
    const auto corrupt = [&] {
        Json status = Json::object();
        task->writeStatus(status, {"ed2k"});
        return std::stoi(status["ed2k"]["corruptPartCount"].get<std::string>());
    };

    // Part 1 from two sources, twice: either may have sent the bad bytes, and
    // neither is judged before the part comes from one source alone.
    for (int round = 1; round <= 2; ++round) {
        // The client passed with the bytes is what ties them to a source when the part later
        // fails.
        task->receiveData(partSize, damaged.substr(partSize, 500), one.get());
        task->receiveData(partSize + 500, damaged.substr(partSize + 500), other.get());
        // Waits for the failure to be counted before sending again. Until then the part still
        // counts as received, and a second copy could not take its place.
        ASSERT_TRUE(b.runUntil([&] { return corrupt() == round; }));
    }
    // Part 0 from the liar alone, twice: it is judged once the failed
    // copy's digests are read.
    for (int round = 3; round <= 4; ++round) {
        task->receiveData(0, damaged.substr(0, partSize), liar.get());
        ASSERT_TRUE(b.runUntil([&] { return corrupt() == round; }));
    }
    // A wait of its own, because the count rises before the source is judged.
    ASSERT_TRUE(b.runUntil([&] { return liar->task == nullptr; })) << "dropped";
    EXPECT_EQ(one->task, task.get());
    EXPECT_EQ(other->task, task.get());
    // Counts the clients still bound to this task and not the length of the list, so an entry that
    // has been dropped but not removed would not distort the result.
    const size_t before = std::count_if(task->clients.begin(), task->clients.end(),
                                        [&](const auto& c) { return c->task == task.get(); });
    task->addSource(sourceAt(0), 0, Endpoint{}, originLink);
    task->addSource(sourceAt(3), 0, Endpoint{}, originLink);
    EXPECT_EQ(std::count_if(task->clients.begin(), task->clients.end(),
                            [&](const auto& c) { return c->task == task.get(); }),
              static_cast<std::ptrdiff_t>(before + 1))
        << "the shut-out source is not taken again; a new one is";

    // Good bytes from anyone still complete the file.
    task->receiveData(0, data.substr(0, partSize), one.get());
    task->receiveData(partSize, data.substr(partSize), other.get());
    ASSERT_TRUE(b.runUntil([&] { return task->state == Ed2kTask::State::Sharing; }));
    ASSERT_TRUE(b.stop(task));
}

// The first half of the file is one repeated byte and the second half random, so one file gives
// both a range that shrinks when packed and one that does not.
TEST(Ed2kTask, UploadBlocksArePackedOnlyWhenThatMakesThemShorter)
{
    Bench b(OptionPairs{{"seed-ratio", "0"}});  // shares until stopped
    const std::string data = std::string(50000, 'z') + patternBytes(50000, 2);
    writeFile(b.downloads / "u.bin", data);
    auto task = b.task(linkOf("u.bin", data, false));
    b.engine->add(task);
    ASSERT_TRUE(b.runUntil([&] { return task->state == Ed2kTask::State::Sharing; }));
    // An empty bitmap stands for having every part, not for having none.
    EXPECT_TRUE(task->partBitmap().empty()) << "a complete source";
    EXPECT_TRUE(task->hasVerifiedPart());

    struct Case {
        const char* name;
        uint64_t begin, end;
        bool readable, packedShorter;
    };
    // The ends are exclusive: 100000 is the file's length and still readable, 100001 is one byte
    // too far.
    const Case cases[] = {
        {"repeated bytes pack", 0, 40000, true, true},
        {"random bytes do not", 60000, 100000, true, false},
        {"past the end is no block", 90000, 100001, false, false},
    };
    // All of them in one read: a range that cannot be read spoils none of the others.
    std::vector<Ed2kTask::Range> ranges;
    for (const Case& c : cases)
        ranges.emplace_back(c.begin, c.end);
    // The outer optional tells whether a range has been answered, the inner one whether the answer
    // holds a block. Without the two levels a missing answer and an unreadable range would look
    // alike.
    std::vector<std::optional<std::optional<Ed2kTask::Block>>> got(std::size(cases));
    size_t answers = 0;
    // The index is the position in the list of ranges, so answers can be matched without relying
    // on their order.
    task->readBlocks(ranges, true, [&](size_t index, std::optional<Ed2kTask::Block> block) {
        ASSERT_LT(index, got.size());
        EXPECT_FALSE(got[index].has_value()) << "one answer per range";
        got[index] = std::move(block);
        ++answers;
    });
    ASSERT_TRUE(b.runUntil([&] { return answers == std::size(cases); }));
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        ASSERT_EQ(got[i]->has_value(), c.readable);
        if (!c.readable)
            continue;
        // The plain bytes are present even when a packed form exists. An empty packed form means
        // the block is to be sent as it is.
        EXPECT_EQ((*got[i])->data.view(), data.substr(c.begin, c.end - c.begin));
        EXPECT_EQ(!(*got[i])->packed.empty(), c.packedShorter);
        if (c.packedShorter)
            EXPECT_LT((*got[i])->packed.size(), (*got[i])->data.size());
    }
    ASSERT_TRUE(b.stop(task));
    size_t empty = 0;
    // The loop is not run after this call, so the count below is right only if both callbacks come
    // before it returns. Capturing a local by reference depends on the same.
    task->readBlocks({{0, 100}, {100, 200}}, true,
                     [&](size_t, std::optional<Ed2kTask::Block> block) { empty += !block; });
    EXPECT_EQ(empty, 2U) << "a stopped task answers at once, with no block";
}

TEST(Ed2kTask, SharingEndsAtTheSeedLimitsAndMayLeaveItsSlot)
{
    // 100 bytes make the ratios easy to read: 49 uploaded bytes are 0.49, 50 are 0.5.
    const std::string data = patternBytes(100, 3);
    {
        SCOPED_TRACE("half the file uploaded under seed-ratio 0.5");
        Bench b(OptionPairs{{"seed-ratio", "0.5"}});
        writeFile(b.downloads / "s.bin", data);
        auto task = b.task(linkOf("s.bin", data, false));
        b.engine->add(task);
        ASSERT_TRUE(b.runUntil([&] { return task->state == Ed2kTask::State::Sharing; }));
        task->addUploaded(49);
        // Makes the task look at its limits again with the ratio just below the bound, which must
        // not end the sharing.
        task->optionChanged("seed-ratio");
        EXPECT_EQ(task->state, Ed2kTask::State::Sharing);
        EXPECT_EQ(task->uploadLength(), 49);
        // The fiftieth byte reaches the ratio, and the sharing ends without a further option
        // change: uploading leads to the check by itself.
        task->addUploaded(1);
        ASSERT_TRUE(b.runUntil([&] { return engineState(*task) == TaskState::Complete; }));
    }
    {
        SCOPED_TRACE("seed-time set to 0 while sharing");
        Bench b(OptionPairs{{"seed-ratio", "0"}, {"detach-share-only", "true"}});
        writeFile(b.downloads / "s.bin", data);
        auto task = b.task(linkOf("s.bin", data, false));
        // Before the start the task counts as active even with detach-share-only, which takes
        // effect while the task is sharing.
        EXPECT_TRUE(task->countsAsActive());
        b.engine->add(task);
        ASSERT_TRUE(b.runUntil([&] { return task->state == Ed2kTask::State::Sharing; }));
        EXPECT_FALSE(task->countsAsActive()) << "a sharing task leaves its download slot";
        task->options()->set("seed-time", "0");
        // Setting the value alone tells the task nothing, so the change is announced. The task is
        // already Stopping when the call returns and reaches Complete later, when the loop runs.
        task->optionChanged("seed-time");
        EXPECT_EQ(task->state, Ed2kTask::State::Stopping);
        ASSERT_TRUE(b.runUntil([&] { return engineState(*task) == TaskState::Complete; }));
    }
}

TEST(Ed2kTask, AFailedWriteFailsTheTaskOnceItsFileIsClosed)
{
    // The file-size limit makes a write past it fail (EFBIG) as a broken disk
    // would; the signal it raises is ignored for the test.
    Bench b;
    const std::string data = patternBytes(100000, 5);
    auto task = b.task(linkOf("w.bin", data, false));
    b.engine->add(task);
    ASSERT_TRUE(b.runUntil([&] { return task->state == Ed2kTask::State::Downloading; }));
    // The old limit is kept to be put back, because it applies to the whole process and so to the
    // tests that follow.
    struct rlimit old {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
    struct rlimit small = old;
    // Lowers the soft limit and leaves the hard one alone. A process may raise its soft limit up
    // to the hard one without privileges, so the old value can be restored.
    small.rlim_cur = 50000;
    // Must come before the limit is lowered: the default action of SIGXFSZ ends the process, and
    // the write would never get to return its error.
    auto oldHandler = ::signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    // Starts at offset 60000, beyond the limit of 50000, so the write fails from its first byte.
    task->receiveData(60000, data.substr(60000, 1000));
    // The result is kept and asserted further down. A failing ASSERT returns from the test at once
    // and would leave the lowered limit and the ignored signal in force.
    const bool failed = b.runUntil([&] { return engineState(*task) == TaskState::Error; });
    ::setrlimit(RLIMIT_FSIZE, &old);
    ::signal(SIGXFSZ, oldHandler);
    ASSERT_TRUE(failed);
    EXPECT_EQ(task->errorCode(), ErrorCode::WriteFailed);
    // rfind with position 0 can match only at the start, so this tests the prefix and leaves the
    // system's own error text open.
    EXPECT_EQ(task->errorMessage().rfind("Cannot write " + (b.downloads / "w.bin") + ": ", 0), 0u)
        << task->errorMessage();
    EXPECT_EQ(task->state, Ed2kTask::State::Idle);
    // The failed bytes were counted; their part fails its hash when it
    // completes and is fetched again.
    std::optional<Ed2kProgress> stored = network(*b.engine).store().loadProgress(task->gid());
    ASSERT_TRUE(stored);
}

// Which addresses are taken depends on who named them: loopback passes from the link and not from
// a server, while private network addresses pass from both servers and Kad.
TEST(Ed2kTask, SourcesFromPeersMayNotNameLocalOrMulticastAddresses)
{
    struct Case {
        const char* name;
        const char* host;
        uint16_t port;
        uint32_t clientId;
        SourceOrigin origin;
        bool kept;
        bool atOurPort = false;  // the port the node listens on, wherever the fallback put it
    };
    // Four entries are kept: two on a LAN, the loopback source from the link and the low ID. The
    // last has no usable address, and its client ID is what makes it acceptable.
    const Case cases[] = {
        {"server source on loopback", "127.0.0.1", 6800, 0, originServer, false},
        {"Kad source in 0.0.0.0/8", "0.1.2.3", 4662, 0, originKad, false},
        {"exchanged source in multicast", "224.0.0.251", 4662, 0, originExchange, false},
        {"server source in 240.0.0.0/4", "250.1.2.3", 4662, 0, originServer, false},
        {"LAN source from a server", "192.168.1.5", 4662, 0, originServer, true},
        {"LAN source from Kad", "10.1.2.3", 4662, 0, originKad, true},
        {"loopback source the user wrote", "127.0.0.1", 4700, 0, originLink, true},
        {"our own port on loopback, even from the link", "127.0.0.1", 0, 0, originLink, false, true},
        {"a host name", "peer.example", 4662, 0, originLink, false},
        {"port 0", "192.168.1.6", 0, 0, originServer, false},
        {"a low ID from a server", "0.0.0.0", 4662, 1234, originServer, true},
    };
    Bench b;
    auto task = b.task(linkOf("f.bin", patternBytes(1000, 1), false));
    b.engine->add(task);
    ASSERT_TRUE(b.runUntil([&] { return task->state == Ed2kTask::State::Downloading; }));
    // No connection may leave the machine: the loop does not run between
    // taking the sources and the stop, which finds the connect pass stopping.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const size_t before = task->clients.size();
        Endpoint source;
        source.host = c.host;
        // The port is known only once the node runs, so it cannot stand in the table.
        source.port = c.atOurPort ? network(*b.engine).tcpPort() : c.port;
        task->addSource(source, c.clientId, Endpoint{}, c.origin);
        // addSource reports nothing here, so the length of the client list shows whether the
        // source was taken.
        EXPECT_EQ(task->clients.size(), before + (c.kept ? 1 : 0));
        if (c.kept) {
            EXPECT_EQ(task->clients.back()->task, task.get());
            EXPECT_EQ(task->clients.back()->origin, c.origin);
        }
    }
    Json status = Json::object();
    task->writeStatus(status, {"ed2k"});
    std::vector<std::string> keys;
    for (auto it = status["ed2k"].begin(); it != status["ed2k"].end(); ++it)
        keys.push_back(it.key());
    const std::vector<std::string> tail = {"sharingTime", "corruptPartCount", "serverCount"};
    // Searches for the three keys side by side and in this order, so a key slipped in between the
    // download's and the node's would be noticed.
    EXPECT_NE(std::search(keys.begin(), keys.end(), tail.begin(), tail.end()), keys.end())
        << "the node's keys follow the download's";
    EXPECT_EQ(keys.front(), "ed2kLink");
    EXPECT_EQ(keys.back(), "clientId");
    // Matches the four kept sources of the table; the low ID is counted in this number as well as
    // in its own. Adding a kept case means changing these values.
    EXPECT_EQ(status["ed2k"]["peerCount"], "4");
    EXPECT_EQ(status["ed2k"]["lowIdPeerCount"], "1");
    ASSERT_TRUE(b.stop(task));
    // A stop lets go of the clients, including those to which no connection was ever made.
    EXPECT_TRUE(task->clients.empty());
}

}  // namespace
}  // namespace tulvo::ed2k
