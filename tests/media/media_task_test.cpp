// The media task on a real engine loop with scripted pipelines: the output
// name and refusals of start, the status object, the rate share, stop with
// and without a worker, and what each final worker state makes of the task.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/error.h"
#include "core/options.h"
#include "engine/engine.h"
#include "engine/protocol_kind.h"
#include "engine/task_creation.h"
#include "engine/test_files.h"
#include "support/run_until.h"
#include "media/control.h"
#include "media/failure.h"
#include "media/media_state_store.h"
#include "media/media_task.h"
#include "media/register_kinds.h"

namespace tulvo::media {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The numeric form of the GID; formatGid gives the text that keys the database rows and names the
// working directory.
constexpr Gid kGid = 0x0123456789abcdefULL;

// Sets the snapshot as a pipeline would, under the Control's mutex.
void report(const WorkerArgs& args, const std::function<void(MediaRow&)>& change)
{
    // The callback runs with the mutex held, so the engine's loop never reads a snapshot that is
    // half changed.
    std::lock_guard lock(args.control->mutex);
    change(args.control->snapshot);
}

// A pipeline that records until stopped, then throws as a real one would.
void recordUntilStopped(const WorkerArgs& args)
{
    // A unique_lock is needed because wait_for releases the mutex while it sleeps, which lets the
    // engine read the snapshot. The loop tests stop again after each wakeup, and the ten seconds
    // bound the delay if a notification is missed.
    std::unique_lock lock(args.control->mutex);
    args.control->snapshot.state = "recording";
    while (!args.control->stop.load())
        args.control->wakeup.wait_for(lock, 10s);
    throw std::runtime_error("interrupted");
}

// A pipeline whose presentation cannot be read.
void failAtOnce(const WorkerArgs&) { throw Failure(FailureKind::Other, "no presentation here"); }

// Owns an engine with its state and output under a temporary directory. Members are destroyed in
// reverse order, so the engine goes before the options and the directory it uses. Tests declare
// their tasks after the bench, since a task holds a reference to the engine.
struct MediaBench {
    explicit MediaBench(const OptionPairs& globals = {}) : global(std::make_shared<Options>())
    {
        global->set("enable-rpc", "true");
        global->set("state-dir", temp / "state");
        global->set("dir", temp / "out");
        // Applied last, so a test can override the defaults set above.
        global->apply(globals);
        engine = std::make_unique<Engine>(global);
    }

    // Builds a task without giving it to the engine, for tests that look at it before it starts.
    // An empty pipeline leaves the task's own in place. The default source is a loopback port on
    // which a connection is expected to be refused.
    std::shared_ptr<MediaTask> make(Gid gid, const OptionPairs& own = {}, PipelineRun pipeline = {},
                                    const std::string& source = "http://127.0.0.1:9/show/clip.m3u8")
    {
        auto options = std::make_shared<Options>(global);
        options->apply(own);
        auto task = std::make_shared<MediaTask>(*engine, gid, options, source);
        if (pipeline)
            task->setPipeline(std::move(pipeline));
        return task;
    }

    // Hands the task to the engine, but its start is seen only once runUntil turns the loop.
    std::shared_ptr<MediaTask> add(Gid gid, const OptionPairs& own = {}, PipelineRun pipeline = {})
    {
        auto task = make(gid, own, std::move(pipeline));
        engine->add(task);
        return task;
    }

    // The engine's loop runs on the test's own thread and only inside such calls, so between them
    // the test can read tasks without racing the loop. Only the workers run beside it.
    bool runUntil(const std::function<bool()>& condition)
    {
        return test::runUntil(engine->ioContext(), condition);
    }

    // Must match the place where the engine keeps media state under state-dir, because tests seed
    // rows here for the task to find.
    std::string mediaDir() const { return temp / "state/media"; }

    test::TempDir temp;
    std::shared_ptr<Options> global;
    std::unique_ptr<Engine> engine;
};

// An empty key list asks for the full status; otherwise only the named keys are written.
Json status(const Task& task, const std::vector<std::string>& keys = {})
{
    Json out;
    task.writeStatus(out, keys);
    return out;
}

TEST(MediaTaskNames, OutputNameFollowsOutHintAndSource)
{
    struct Case {
        const char* name;
        OptionPairs options;
        const char* source;
        const char* expected;
    };
    // "Episode 2.5" shows why the hint's source matters: as a title it keeps ".5", while any other
    // hint has ".5" cut as an extension and becomes "Episode 2.mkv". The query is not part of a
    // source's name, and a source without a name falls back to "media".
    const Case cases[] = {
        {"out's extension is replaced", {{"out", "clip.ts"}}, "http://h/a.m3u8", "clip.mp4"},
        {"a title keeps its dots", {{"filename-hint", "Episode 2.5"}, {"filename-hint-source", "title"},
                                    {"media-format", "mkv"}}, "http://h/a.m3u8", "Episode 2.5.mkv"},
        {"another hint loses its extension", {{"filename-hint", "Episode 2.5"}, {"media-format", "mkv"}},
         "http://h/a.m3u8", "Episode 2.mkv"},
        {"the hint is sanitised", {{"filename-hint", "a/b:c"}}, "http://h/a.m3u8", "a_b_c.mp4"},
        {"the source's name", {}, "http://h/show/index.m3u8?x=1", "index.mp4"},
        {"no name at all", {}, "http://h/", "media.mp4"},
        {"subtitles", {{"media-format", "vtt"}}, "http://h/subs.mpd", "subs.vtt"},
    };
    for (const Case& c : cases) {
        Options options;
        options.apply(c.options);
        EXPECT_EQ(MediaTask::outputName(options, c.source), c.expected) << c.name;
    }
}

// Task creation through the registered media kind: a media source becomes
// one media download, never of two sources; any other source stays with the
// kind that makes plain downloads, which here refuses to show it was asked.
TEST(MediaTask, TheMediaKindTakesOneMediaSourceAndManifestResponses)
{
    MediaBench bench;
    ProtocolKind files;
    files.mirrorSchemes = {"https"};
    files.fromMirrors = [](Engine&, std::vector<std::string>, const std::shared_ptr<Options>&) -> TaskPtr {
        throwError(ErrorCode::Generic, "a plain download");
    };
    bench.engine->protocols().add(std::move(files));
    // The media kind is added after the plain one and still has to get the media source, so
    // registration order must not decide.
    registerKinds(bench.engine->protocols());

    // The outcome is either "media " with the task's URI or the text of the error, so one string
    // comparison covers both acceptance and refusal.
    const struct {
        const char* name;
        std::vector<std::string> uris;
        OptionPairs own;
        std::string outcome;
    } cases[] = {
        {"one media source", {"https://h/a.m3u8"}, {}, "media https://h/a.m3u8"},
        {"two media sources", {"https://h/a.m3u8", "https://g/a.m3u8"}, {}, "A media presentation has one source URI"},
        {"media off", {"https://h/a.m3u8"}, {{"media", "file"}}, "a plain download"},
        {"not a presentation", {"https://h/a.bin"}, {}, "a plain download"},
    };
    for (const auto& c : cases) {
        auto options = std::make_shared<Options>(bench.global);
        options->apply(c.own);
        std::vector<std::string> uris = c.uris;
        std::string outcome;
        try {
            const std::vector<TaskPtr> tasks = createTasks(*bench.engine, uris, options);
            ASSERT_EQ(tasks.size(), 1u) << c.name;
            ASSERT_NE(std::dynamic_pointer_cast<MediaTask>(tasks.front()), nullptr) << c.name;
            outcome = "media " + tasks.front()->uris().front();
        } catch (const Error& e) {
            outcome = e.what();
        }
        EXPECT_EQ(outcome, c.outcome) << c.name;
    }

    // A manifest response is handed over with the GID it came with.
    const ProtocolList& protocols = bench.engine->protocols();
    EXPECT_EQ(protocols.responseTaker("text/html"), nullptr);
    // The leading space, mixed case and charset parameter show that only the bare type is
    // compared, without regard to case.
    const ProtocolKind* taker = protocols.responseTaker(" Application/Dash+XML ; charset=utf-8");
    ASSERT_NE(taker, nullptr);
    TaskPtr task = taker->fromResponse(*bench.engine, kGid, std::make_shared<Options>(bench.global), "https://h/m");
    EXPECT_NE(std::dynamic_pointer_cast<MediaTask>(task), nullptr);
    EXPECT_EQ(task->gid(), kGid);
}

TEST(MediaTask, RefusalsInStartFailTheDownloadAndShowInTheMediaState)
{
    struct Case {
        const char* name;
        OptionPairs options;
        ErrorCode code;
        std::string message;
    };
    // Neither case sets a pipeline, because both options must be refused before a worker would
    // matter.
    const Case cases[] = {
        {"dry run", {{"dry-run", "true"}}, ErrorCode::BadInput, "Use media-pause-after-probe to inspect media"},
        {"checksum", {{"checksum", "sha-1=0123456789abcdef0123456789abcdef01234567"}}, ErrorCode::BadInput,
         "A source checksum cannot validate a remuxed presentation; use media=file to download the source "
         "unchanged"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MediaBench bench;
        auto task = bench.add(kGid, c.options);
        ASSERT_TRUE(bench.runUntil([&] { return task->state() == TaskState::Error; }));
        EXPECT_EQ(task->errorCode(), c.code);
        EXPECT_EQ(task->errorMessage(), c.message);
        // The same refusal has to show in the task's error, in the media state and in the status
        // object that clients read.
        EXPECT_EQ(task->mediaState(), "error");
        EXPECT_EQ(status(*task, {"media"})["media"]["error"], c.message);
    }
}

TEST(MediaTask, AnExistingOutputIsRenamedRefusedOrAcceptedAsTheTasksOwn)
{
    struct Case {
        const char* name;
        OptionPairs options;
        bool ownPublication;
        const char* path;  // empty: refused with code 13
        const char* out;
    };
    // The out option is rewritten only when a renaming picks another file: "clip.ts" becomes
    // "clip.1.mp4", but it stays "clip.ts" where the output keeps its name or is refused.
    const Case cases[] = {
        {"dot style", {}, false, "clip.1.mp4", "clip.1.mp4"},
        {"parentheses style", {{"auto-file-renaming-style", "parentheses"}}, false, "clip (1).mp4",
         "clip (1).mp4"},
        {"no renaming", {{"auto-file-renaming", "false"}}, false, "", "clip.ts"},
        {"overwrite", {{"allow-overwrite", "true"}, {"auto-file-renaming", "false"}}, false, "clip.mp4",
         "clip.ts"},
        {"its own published output", {{"auto-file-renaming", "false"}}, true, "clip.mp4", "clip.ts"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        MediaBench bench;
        const std::string existing = bench.temp / "out/clip.mp4";
        test::writeBytes(existing, "published");
        // Seeds a publication for this very GID with size 9, the length of "published". Start then
        // takes the existing file as the task's own output, although renaming is off and
        // overwriting was not allowed.
        if (c.ownPublication) {
            MediaStateStore store(bench.mediaDir(), formatGid(kGid));
            store.savePublication({existing, stagingPath(existing, formatGid(kGid)), "d", 9});
        }
        OptionPairs options = c.options;
        options.push_back({"out", "clip.ts"});
        // The pipeline fails at once, so its message proves that start had accepted the path and
        // gone on to the worker.
        auto task = bench.add(kGid, options, failAtOnce);
        ASSERT_TRUE(bench.runUntil([&] { return task->state() == TaskState::Error; }));
        if (*c.path) {
            EXPECT_EQ(task->row().path, bench.temp / std::string("out/") + c.path);
            EXPECT_EQ(task->errorMessage(), "no presentation here");
        } else {
            EXPECT_EQ(task->errorCode(), ErrorCode::FileExists);
            EXPECT_EQ(task->errorMessage(), existing + " already exists");
        }
        EXPECT_EQ(task->options()->get("out"), c.out);
        // Even with overwriting allowed the old file is intact, since a run that fails before
        // publishing must not touch it.
        EXPECT_EQ(test::readBytes(existing), "published");
    }
}

TEST(MediaTask, AnotherActiveTaskWritingThePathIsRefused)
{
    MediaBench bench;
    auto first = bench.add(1, {{"out", "same.mp4"}}, recordUntilStopped);
    // The first task must be running before the second is added, as only an active task holds its
    // path.
    ASSERT_TRUE(bench.runUntil([&] { return first->mediaState() == "recording"; }));
    // The second task needs no pipeline, because the refusal comes in start.
    auto second = bench.add(2, {{"out", "same.mp4"}});
    ASSERT_TRUE(bench.runUntil([&] { return second->state() == TaskState::Error; }));
    EXPECT_EQ(second->errorCode(), ErrorCode::DuplicateDownload);
    EXPECT_EQ(second->errorMessage(), "Another task is writing " + bench.temp / "out/same.mp4");
    // The first worker blocks until it is stopped, so it is paused and waited for before the bench
    // is torn down.
    bench.engine->pause(first, false);
    ASSERT_TRUE(bench.runUntil([&] { return first->state() == TaskState::Paused; }));
}

TEST(MediaTask, TheProtocolComesFromTheMediaOptionOrThePath)
{
    struct Case {
        const char* media;
        const char* source;
        const char* protocol;
    };
    // A path ending in .mpd, in either case, turns hls and auto into dash. The values dash and
    // collection stand whatever the path says, as the two .m3u8 rows show.
    const Case cases[] = {
        {"hls", "http://h/a.mpd", "dash"},
        {"auto", "http://h/a.MPD", "dash"},
        {"auto", "http://h/a.m3u8", "hls"},
        {"dash", "http://h/a.m3u8", "dash"},
        {"collection", "http://h/a.m3u8", "collection"},
    };
    for (const Case& c : cases) {
        MediaBench bench;
        auto options = std::make_shared<Options>(bench.global);
        options->set("media", c.media);
        auto task = std::make_shared<MediaTask>(*bench.engine, kGid, options, c.source);
        bench.engine->add(task);
        // The error is only the point at which the row is read; the protocol has been settled by
        // then.
        ASSERT_TRUE(bench.runUntil([&] { return task->state() == TaskState::Error; }));
        EXPECT_EQ(task->row().protocol, c.protocol) << c.media << " " << c.source;
    }
}

TEST(MediaTask, StatusObjectKeepsItsKeyOrderAndWritesStrings)
{
    MediaBench bench;
    {
        // Seeded in a scope of its own and before the task is made, so that the task finds a
        // finished row in the database.
        MediaStateStore store(bench.mediaDir(), formatGid(kGid));
        MediaRow saved;
        saved.state = "downloading";
        saved.protocol = "dash";
        saved.path = bench.temp / "out/show.mp4";
        saved.duration = 60000;
        saved.completedDuration = 15000;
        saved.downloadedLength = 4096;
        store.saveTask(saved);
        store.saveTracks({{"track-v", "video", "", "avc1.64001f", 1920, 1080, 5000000, true, 0},
                          {"track-a", "audio", "en", "mp4a.40.2", 0, 0, 128000, false, 0}});
    }
    auto task = bench.make(kGid);
    // Numbers and flags are written as strings. Progress is 15000 / 60000 = 0.250000, the saved
    // "downloading" shows as "paused" without a worker, and lengthKnown is false because a total
    // length is not stored. The tracks come back by id, track-a before track-v.
    const Json expected = Json::parse(R"({"state":"paused","protocol":"dash","live":"false","duration":"60000",
        "completedDuration":"15000","downloadedLength":"4096","lengthKnown":"false","error":"","errorCode":"",
        "tracks":[
          {"id":"track-a","type":"audio","language":"en","codec":"mp4a.40.2","width":"0","height":"0",
           "bandwidth":"128000","frameRate":"0.000000","selected":"false"},
          {"id":"track-v","type":"video","language":"","codec":"avc1.64001f","width":"1920","height":"1080",
           "bandwidth":"5000000","frameRate":"0.000000","selected":"true"}],
        "progress":"0.250000"})");
    const Json media = status(*task)["media"];
    EXPECT_EQ(media.dump(), expected.dump());  // ordered: the text compares the key order too
    // The completed length counts downloaded bytes, 4096, and not the 15000 of completed duration.
    EXPECT_EQ(task->completedLength(), 4096);
    EXPECT_EQ(task->files().at(0).path, bench.temp / "out/show.mp4");

    EXPECT_FALSE(status(*task, {"gid", "status"}).contains("media"));
    EXPECT_TRUE(status(*task, {"media"}).contains("media"));
}

TEST(MediaTask, FinalWorkerStatesDecideTheTasksResult)
{
    struct Case {
        const char* name;
        PipelineRun pipeline;
        TaskState state;
        ErrorCode code;
        std::string message;
        Json media;  // keys of the media object to compare
    };
    // A pipeline that returns is judged by the state left in its snapshot, one that throws by its
    // exception. Returning in "downloading" is neither finished nor waiting, so the task fails
    // with a generic error while the media object still says "downloading". In the complete case
    // progress is 8000 / 8000 and the total of 900 makes lengthKnown true.
    const Case cases[] = {
        {"complete", [](const WorkerArgs& a) { report(a, [](MediaRow& r) {
             r.state = "complete";
             r.duration = 8000;
             r.completedDuration = 8000;
             r.outputLength = 777;
             r.downloadedLength = 900;
             r.totalLength = 900;
         }); },
         TaskState::Complete, ErrorCode::None, "", {{"state", "complete"}, {"progress", "1.000000"}, {"lengthKnown", "true"}}},
        {"authentication", [](const WorkerArgs&) { throw Failure(FailureKind::AuthenticationRequired, "401"); },
         TaskState::Error, ErrorCode::AuthFailed, "401", {{"state", "error"}, {"errorCode", "authentication_required"}}},
        {"this build's pipeline, source refused", runPipeline, TaskState::Error, ErrorCode::Network,
         "http://127.0.0.1:9/show/clip.m3u8: cannot connect (connection refused)",
         {{"state", "error"}, {"errorCode", "probe_failed"}}},
        {"awaiting selection", [](const WorkerArgs& a) { report(a, [](MediaRow& r) {
             r.state = "awaiting-selection";
         }); },
         TaskState::Paused, ErrorCode::None, "", {{"state", "awaiting-selection"}}},
        {"unexpected", [](const WorkerArgs& a) { report(a, [](MediaRow& r) { r.state = "downloading"; }); },
         TaskState::Error, ErrorCode::Generic, "The media worker stopped unexpectedly", {{"state", "downloading"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // One try makes the refused connection final, so the network case ends in an error instead
        // of waiting for a retry.
        MediaBench bench(OptionPairs{{"max-tries", "1"}});
        auto task = bench.add(kGid, {}, c.pipeline);
        ASSERT_TRUE(bench.runUntil([&] { return task->state() == c.state; }));
        EXPECT_EQ(task->errorCode(), c.code);
        EXPECT_EQ(task->errorMessage(), c.message);
        const Json media = status(*task)["media"];
        // Only the keys a case lists are compared, so each row names just what its ending decides.
        for (const auto& [key, value] : c.media.items())
            EXPECT_EQ(media[key], value) << key;
    }
}

TEST(MediaTask, SpeedLimitIsAShareOfTheOverallLimit)
{
    MediaBench bench(OptionPairs{{"max-overall-download-limit", "1000"}});
    auto a = bench.add(1, {{"out", "a.mp4"}}, recordUntilStopped);
    auto b = bench.add(2, {{"max-download-limit", "100"}, {"out", "b.mp4"}}, recordUntilStopped);
    auto c = bench.add(3, {{"out", "c.mp4"}}, recordUntilStopped);
    // The share is divided by the number of active tasks, so all three must be active before it is
    // read.
    ASSERT_TRUE(bench.runUntil([&] { return bench.engine->activeTasks().size() == 3; }));
    // 1000 / 3 gives 333 in whole numbers. The second task's own limit of 100 is lower than that
    // share and wins.
    EXPECT_EQ(a->speedLimit(), 333);
    EXPECT_EQ(b->speedLimit(), 100);
    bench.global->set("max-overall-download-limit", "2");
    // 2 / 3 would round down to 0, which means no limit, so the share is raised to 1.
    EXPECT_EQ(a->speedLimit(), 1);
    bench.global->set("max-overall-download-limit", "0");
    // An overall limit of 0 leaves the first task unlimited, while the second keeps its own 100.
    EXPECT_EQ(a->speedLimit(), 0);
    EXPECT_EQ(b->speedLimit(), 100);
    // Each worker waits for its stop flag, so all are paused and drained before the bench goes
    // away.
    for (const auto& task : {a, b, c})
        bench.engine->pause(task, false);
    ASSERT_TRUE(bench.runUntil([&] { return bench.engine->activeTasks().empty(); }));
}

TEST(MediaTask, StopWaitsForARunningWorkerAndIsImmediateWithout)
{
    MediaBench bench;
    // This task was never added and has no worker, so stop must call back before it returns,
    // without a turn of the loop.
    auto idle = bench.make(2);
    bool stoppedAtOnce = false;
    idle->stop(false, [&] { stoppedAtOnce = true; });
    EXPECT_TRUE(stoppedAtOnce);

    // Atomic because the test's thread sets it while the worker thread polls it. Declared before
    // the task, as the pipeline holds a reference to it.
    std::atomic<bool> release{false};
    auto task = bench.add(kGid, {}, [&release](const WorkerArgs& a) {
        report(a, [](MediaRow& r) { r.state = "recording"; });
        tulvo::test::waitUntil([&a] { return a.control->stop.load() != 0; });
        tulvo::test::waitUntil([&release] { return release.load(); });  // a pipeline slow to notice the stop
    });
    // Without this wait the stop could arrive before a worker exists and complete at once, which
    // is the other case.
    ASSERT_TRUE(bench.runUntil([&] { return task->mediaState() == "recording"; }));
    bool stopped = false;
    task->stop(false, [&] { stopped = true; });
    // Several ticks pass while the worker has not ended: the stop is pending.
    bench.engine->ioContext().run_for(600ms);
    EXPECT_FALSE(stopped);
    release = true;
    // The loop has to turn again after the release, since the worker's end is handled there and
    // only then is the callback run.
    ASSERT_TRUE(bench.runUntil([&] { return stopped; }));
    // The worker's last report said "recording" and it returned without finishing; because a stop
    // was asked for, that counts as a pause and not as an unexpected end.
    EXPECT_EQ(task->mediaState(), "paused");
    EXPECT_EQ(task->errorMessage(), "");
}

TEST(MediaTask, FinishRecordingWithoutAWorkerReachesTheNextOne)
{
    MediaBench bench;
    {
        // Two rows that differ only in GID and in the live flag, so the refusal for the second GID
        // can come only from its not being live.
        MediaStateStore store(bench.mediaDir(), formatGid(kGid));
        MediaRow saved;
        saved.state = "recording";
        saved.protocol = "hls";
        saved.live = true;
        store.saveTask(saved);
        MediaStateStore other(bench.mediaDir(), formatGid(2));
        saved.live = false;
        other.saveTask(saved);
    }
    EXPECT_FALSE(bench.make(2)->finishRecording()) << "not live";

    std::atomic<bool> finishSeen{false};
    auto task = bench.make(kGid, {}, [&finishSeen](const WorkerArgs& a) {
        // Read as the worker starts. The request was made before this Control had a worker, so
        // seeing it here proves the task carried it over.
        finishSeen = a.control->finish.load() != 0;
        report(a, [](MediaRow& r) { r.state = "complete"; });
    });
    EXPECT_EQ(task->mediaState(), "paused");
    // Accepted although the task shows as paused: what counts is the stored live recording, which
    // the next worker is to finish.
    EXPECT_TRUE(task->finishRecording());
    bench.engine->add(task);
    ASSERT_TRUE(bench.runUntil([&] { return task->state() == TaskState::Complete; }));
    EXPECT_TRUE(finishSeen.load());
    // Once the task is complete there is nothing left to finish, so the same call returns false.
    EXPECT_FALSE(task->finishRecording()) << "complete";
}

TEST(MediaTask, ReloadedStatesBecomePausedExceptAwaitingSelection)
{
    for (const char* saved : {"complete", "recording", "error", "awaiting-selection"}) {
        MediaBench bench;
        {
            MediaStateStore store(bench.mediaDir(), formatGid(kGid));
            MediaRow row;
            row.state = saved;
            store.saveTask(row);
        }
        // No worker survives a reload, so even "recording", "error" and "complete" come back as
        // paused. Only "awaiting-selection" is kept, as it waits for the user and not for a
        // worker.
        const std::string expected = std::string(saved) == "awaiting-selection" ? saved : "paused";
        EXPECT_EQ(bench.make(kGid)->mediaState(), expected) << saved;
    }
}

TEST(MediaTask, DropResumeDiscardsTheStoredState)
{
    MediaBench bench;
    {
        MediaStateStore store(bench.mediaDir(), formatGid(kGid));
        MediaRow row;
        row.state = "downloading";
        store.saveTask(row);
    }
    // Discarding has to remove the directory as well as the row, so there must be one to remove.
    fs::create_directories(mediaTaskDir(bench.mediaDir(), formatGid(kGid)));
    auto task = bench.make(kGid);
    task->dropResume();
    EXPECT_FALSE(fs::exists(mediaTaskDir(bench.mediaDir(), formatGid(kGid))));
    // A fresh store reads the database again, so the missing row is checked on disk and not in the
    // task's memory.
    MediaStateStore store(bench.mediaDir(), formatGid(kGid));
    MediaRow row;
    EXPECT_FALSE(store.loadTask(row));
}

}  // namespace
}  // namespace tulvo::media
