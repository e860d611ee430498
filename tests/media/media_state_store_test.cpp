// The media state database on real SQLite files: the schema migration, the
// identity, manifest and selection checks that guard a resume, and what
// discard may delete.
#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "engine/database.h"
#include "engine/test_files.h"
#include "media/media_state_store.h"

namespace tulvo::media {
namespace {

namespace fs = std::filesystem;

// The schema test repeats this GID as a literal inside its raw SQL, so the two must change
// together.
constexpr const char* kGidText = "0123456789abcdef";
constexpr const char* kOtherGid = "fedcba9876543210";

// GoogleTest builds a new fixture for each test, so no test sees another's database. Tests call
// open() repeatedly on the same directory to read what reached the disk rather than what one store
// object remembers.
class MediaStore : public ::testing::Test {
protected:
    // The fixture only names this directory and does not create it, which lets the first test
    // check the mode the store gives it.
    std::string dir() const { return temp_ / "media"; }
    MediaStateStore open(const char* gid = kGidText) { return MediaStateStore(dir(), gid); }

    // Values derive from the number so that rows can be told apart: segment 2 starts at 8000, has
    // 1002 bytes and digest "d2". The period is 0 throughout, so only track and number vary the
    // key.
    static MediaSegment segment(int64_t number, const std::string& track = "track-a")
    {
        MediaSegment s;
        s.period = 0;
        s.track = track;
        s.number = number;
        s.start = number * 4000;
        s.duration = 4000;
        s.path = "/cache/" + std::to_string(number);
        s.type = "video";
        s.hls = true;
        s.bytes = 1000 + number;
        s.digest = "d" + std::to_string(number);
        return s;
    }

    // The table name is joined into the SQL because SQLite binds values, not identifiers; callers
    // pass literals. An aggregate without GROUP BY yields exactly one row, so the result of step()
    // needs no check.
    static int64_t count(Database& db, const std::string& table, const std::string& gid)
    {
        Statement query(db, "SELECT count(*) FROM " + table + " WHERE gid=?");
        query.bindText(1, gid);
        query.step();
        return query.columnInt64(0);
    }

    // Reads through its own connection, so it counts committed rows even while the test still
    // holds a store open.
    int64_t count(const std::string& table, const std::string& gid = kGidText)
    {
        Database db(mediaDatabasePath(dir()));
        return count(db, table, gid);
    }

    test::TempDir temp_;
};

TEST_F(MediaStore, DatabaseAndDirectoryArePrivateToTheUser)
{
    open();
    struct stat info {};
    ASSERT_EQ(::stat(dir().c_str(), &info), 0);
    // The directory must have exactly mode 0700, while for the database file only the group and
    // other bits are tested, leaving the owner bits free.
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat(mediaDatabasePath(dir()).c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 077, 0u);
}

TEST_F(MediaStore, AnOlderSchemaIsDroppedWithItsWorkingDirectoriesAndANewOneKeepsItsRows)
{
    fs::create_directories(dir() + "/tasks/" + kGidText);
    test::writeBytes(dir() + "/tasks/" + kGidText + "/cache.partial", "old");
    {
        Database db(mediaDatabasePath(dir()));
        // The old row uses the same GID the test opens later, so a failed load shows that the
        // table was dropped and not merely that the GID was unknown.
        db.exec("CREATE TABLE media_tasks(gid TEXT PRIMARY KEY,path TEXT);"
                "INSERT INTO media_tasks VALUES('0123456789abcdef','/old.mp4');"
                "CREATE TABLE media_segments(gid TEXT,number INTEGER);PRAGMA user_version=3;");
    }
    {
        MediaStateStore store = open();
        MediaRow row;
        EXPECT_FALSE(store.loadTask(row));
        row.path = "/new.mp4";
        row.state = "downloading";
        store.saveTask(row);
        store.saveSegment(segment(1));
    }
    // The whole tasks tree goes with the old tables: a partial file whose rows are gone could not
    // be resumed.
    EXPECT_FALSE(fs::exists(dir() + "/tasks"));
    {
        Database db(mediaDatabasePath(dir()));
        Statement version(db, "PRAGMA user_version");
        ASSERT_TRUE(version.step());
        // This is the version the store writes today; a schema change that raises it has to raise
        // the number here.
        EXPECT_EQ(version.columnInt64(0), 4);
    }
    // The first open removed this directory, so it is made again. The second open then finds
    // version 4 and must leave both rows and directory alone.
    fs::create_directories(dir() + "/tasks/" + kGidText);
    MediaStateStore again = open();
    MediaRow row;
    ASSERT_TRUE(again.loadTask(row));
    EXPECT_EQ(row.path, "/new.mp4");
    EXPECT_EQ(again.loadSegments().size(), 1u);
    EXPECT_TRUE(fs::exists(dir() + "/tasks/" + kGidText)) << "a current schema keeps the working directories";
}

TEST_F(MediaStore, TaskRowAndTracksRoundTripWithoutTheUnstoredFields)
{
    // The error, output length and total length get values unlike a fresh row's, so a load that
    // brought them back would fail the checks below.
    MediaRow saved;
    saved.state = "recording";
    saved.protocol = "hls";
    saved.path = "/out/clip.mp4";
    saved.error = "not stored";
    saved.errorKind = FailureKind::AuthenticationRequired;
    saved.duration = 60000;
    saved.completedDuration = 12000;
    saved.outputLength = 77;
    saved.downloadedLength = 123456;
    saved.totalLength = 999;
    saved.live = true;
    // The tracks are saved with track-b first, so only sorting by id can return track-a at index
    // 0.
    saved.tracks = {{"track-b", "audio", "en", "mp4a.40.2", 0, 0, 128000, true, 0},
                    {"track-a", "video", "", "avc1.64001f", 1280, 720, 3000000, false, 29.97}};
    {
        MediaStateStore store = open();
        store.saveTask(saved);
        store.saveTracks(saved.tracks);
    }
    MediaStateStore store = open();
    MediaRow row;
    // Set before the load to show that loadTask fills in the stored fields and leaves the others
    // as the caller had them.
    row.error = "kept";
    ASSERT_TRUE(store.loadTask(row));
    EXPECT_EQ(row.state, "recording");
    EXPECT_EQ(row.protocol, "hls");
    EXPECT_EQ(row.path, "/out/clip.mp4");
    EXPECT_EQ(row.duration, 60000);
    EXPECT_EQ(row.completedDuration, 12000);
    EXPECT_EQ(row.downloadedLength, 123456);
    EXPECT_TRUE(row.live);
    EXPECT_EQ(row.error, "kept");
    EXPECT_EQ(row.outputLength, 0);
    EXPECT_EQ(row.totalLength, 0);
    ASSERT_EQ(row.tracks.size(), 2u);
    EXPECT_EQ(row.tracks[0].id, "track-a");  // by id
    EXPECT_EQ(row.tracks[0].width, 1280);
    EXPECT_EQ(row.tracks[0].bandwidth, 3000000);
    EXPECT_FALSE(row.tracks[0].selected);
    // It was saved as 29.97 and comes back as 0, so the frame rate is another field that is not
    // stored.
    EXPECT_EQ(row.tracks[0].frameRate, 0);
    EXPECT_TRUE(row.tracks[1].selected);
    EXPECT_EQ(row.tracks[1].language, "en");

    // For a GID without a row, loadTask returns false and must not touch the caller's row, not
    // even to clear its tracks.
    MediaRow untouched;
    untouched.state = "waiting";
    untouched.tracks = {{"track-x", "video", "", "", 0, 0, 0, true, 0}};
    MediaStateStore other = open(kOtherGid);
    EXPECT_FALSE(other.loadTask(untouched));
    EXPECT_EQ(untouched.state, "waiting");
    EXPECT_EQ(untouched.tracks.size(), 1u);
}

TEST_F(MediaStore, SegmentsReplaceBySegmentKeyAndLoadInOrder)
{
    MediaStateStore store = open();
    // Saved as 2 of track-a, 1 of track-b, 1 of track-a, and expected back as a1, a2, b1: track
    // sorts before number.
    store.saveSegment(segment(2));
    store.saveSegment(segment(1, "track-b"));
    store.saveSegment(segment(1));
    // Period, track and number equal those of the first save, so this replaces that row. Four
    // saves therefore leave three segments.
    MediaSegment replaced = segment(2);
    replaced.bytes = 5;
    replaced.initDigest = "i";
    store.saveSegment(replaced);
    const auto segments = store.loadSegments();
    ASSERT_EQ(segments.size(), 3u);
    EXPECT_EQ(segments[0].track, "track-a");
    EXPECT_EQ(segments[0].number, 1);
    EXPECT_EQ(segments[1].number, 2);
    EXPECT_EQ(segments[1].bytes, 5);
    EXPECT_EQ(segments[1].initDigest, "i");
    EXPECT_TRUE(segments[1].hls);
    EXPECT_EQ(segments[2].track, "track-b");
}

TEST_F(MediaStore, AManifestDigestChangeDropsSegmentsAndSelections)
{
    MediaStateStore store = open();
    // The first digest under a name has nothing to differ from, so it is stored and the result is
    // false.
    EXPECT_FALSE(store.checkManifest("master", "aaa"));
    store.saveSegment(segment(1));
    store.checkSelection(0, "video", "rep-1");
    EXPECT_FALSE(store.checkManifest("master", "aaa"));
    EXPECT_FALSE(store.checkManifest("media-1", "bbb")) << "a new name is recorded, not a change";
    EXPECT_EQ(store.loadSegments().size(), 1u);
    // A true result means a known name came back with another digest, and that the stored segments
    // and selections have already been dropped.
    EXPECT_TRUE(store.checkManifest("master", "ccc"));
    EXPECT_TRUE(store.loadSegments().empty());
    EXPECT_EQ(count("media_selections"), 0);
    // The manifest rows themselves outlive the change: master and media-1 still make two.
    EXPECT_EQ(count("media_manifests"), 2);
}

TEST_F(MediaStore, AnIdentityChangeIsRefusedWhilePublicationIsPending)
{
    MediaStateStore store = open();
    EXPECT_FALSE(store.checkIdentity("presentation-1"));
    EXPECT_FALSE(store.checkIdentity("presentation-1"));
    store.saveSegment(segment(1));
    store.checkManifest("master", "aaa");
    // A pending publication is what blocks the identity change. The last field is the size of the
    // output.
    store.savePublication({"/out/a.mp4", stagingPath("/out/a.mp4", kGidText), "digest", 10});

    try {
        store.checkIdentity("presentation-2");
        FAIL() << "a new identity with a pending publication must be refused";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "Cannot change media selection while output publication is pending");
    }
    // The refusal comes before anything is deleted, so the resume data of the old identity is
    // still whole.
    EXPECT_EQ(store.loadSegments().size(), 1u);
    store.clearPublication();
    EXPECT_FALSE(store.checkIdentity("presentation-1")) << "the old identity stayed";

    // With the publication cleared the same call succeeds, returns true and drops the segments and
    // manifests that belonged to the old identity.
    EXPECT_TRUE(store.checkIdentity("presentation-2"));
    EXPECT_TRUE(store.loadSegments().empty());
    EXPECT_EQ(count("media_manifests"), 0);
}

TEST_F(MediaStore, AChangedSelectionStopsTheResume)
{
    MediaStateStore store = open();
    store.checkSelection(0, "video", "rep-1");
    // Repeating the recorded choice is accepted, and audio has its own entry beside video, so
    // neither call throws.
    store.checkSelection(0, "video", "rep-1");
    store.checkSelection(0, "audio", "rep-9");
    // The inner handler checks the text and rethrows, because EXPECT_THROW by itself checks only
    // the type.
    EXPECT_THROW(
        {
            try {
                store.checkSelection(0, "video", "rep-2");
            } catch (const std::runtime_error& error) {
                EXPECT_STREQ(error.what(), "The selected media representation changed while resuming");
                throw;
            }
        },
        std::runtime_error);
    // The first argument is part of the key, so rep-2 is a first choice at 6000. The three rows
    // are video at 0, audio at 0 and video at 6000; the refused call added none.
    store.checkSelection(6000, "video", "rep-2");
    EXPECT_EQ(count("media_selections"), 3);
}

TEST_F(MediaStore, DiscardDeletesOnlyAStagedFileUnderItsOwnStagingName)
{
    struct Case {
        const char* name;
        std::string staging;  // relative to the temporary directory
        bool deleted;
    };
    const std::string output = temp_ / "clip.mp4";
    // The recorded publication differs only in its staging path. Discard deletes the file only
    // where that path equals the staging name derived from the output and the GID being discarded,
    // so a stray path in the database cannot cost another file.
    const Case cases[] = {
        {"staging name of this GID", stagingPath(output, kGidText), true},
        {"staging name of another GID", stagingPath(output, kOtherGid), false},
        {"any other file", temp_ / "precious.txt", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test::writeBytes(c.staging, "staged");
        // Made anew in each round, since the discard of the round before removed it.
        fs::create_directories(mediaTaskDir(dir(), kGidText) + "/cache");
        {
            MediaStateStore store = open();
            MediaRow row;
            row.state = "finalizing";
            store.saveTask(row);
            store.saveSegment(segment(1));
            store.savePublication({output, c.staging, "digest", 6});
            // The second GID's row is saved over itself each round and never discarded, so its
            // count has to stay at 1.
            MediaStateStore other = open(kOtherGid);
            other.saveTask(row);
        }
        MediaStateStore::discard(dir(), kGidText);
        EXPECT_EQ(fs::exists(c.staging), !c.deleted);
        EXPECT_FALSE(fs::exists(mediaTaskDir(dir(), kGidText)));
        for (const char* table : {"media_tasks", "media_segments", "media_publication"})
            EXPECT_EQ(count(table), 0) << table;
        EXPECT_EQ(count("media_tasks", kOtherGid), 1);
        // Removes the files discard left in place; fs::remove returns false without an error where
        // the file is already gone.
        fs::remove(c.staging);
    }
    MediaStateStore::discard(dir(), kGidText);  // nothing left: no error
    // An empty directory or an empty GID makes discard do nothing, as the surviving row below
    // shows.
    MediaStateStore::discard("", kGidText);
    MediaStateStore::discard(dir(), "");
    EXPECT_EQ(count("media_tasks", kOtherGid), 1);
}

TEST_F(MediaStore, ARecordingIsFoundByItsOutputAndIdentityUnderAnotherGid)
{
    constexpr const char* kThirdGid = "00000000000000aa";
    // Stores the two things findRecording matches, the identity and the output path, together with
    // the recorded duration that ranks the matches.
    auto record = [&](const char* gid, const std::string& path, const std::string& identity, int64_t recorded) {
        MediaStateStore store = open(gid);
        store.checkIdentity(identity);
        MediaRow row;
        row.path = path;
        row.completedDuration = recorded;
        store.saveTask(row);
    };
    record(kOtherGid, "/out/show.mp4", "identity", 4000);
    record(kThirdGid, "/out/show.mp4", "identity", 8000);
    // Both 9000 entries exceed the expected 8000 but each misses one criterion, so ignoring either
    // the identity or the path would return the wrong GID.
    record("00000000000000bb", "/out/show.mp4", "other options", 9000);
    record("00000000000000cc", "/out/other.mp4", "identity", 9000);

    MediaStateStore store = open();
    EXPECT_EQ(store.findRecording("/out/show.mp4", "identity"), kThirdGid) << "the one with the most recorded";
    EXPECT_EQ(store.findRecording("/out/show.mp4", "new options"), std::nullopt);
    EXPECT_EQ(store.findRecording("/out/new.mp4", "identity"), std::nullopt);
    // A GID never finds its own recording.
    EXPECT_EQ(open(kThirdGid).findRecording("/out/show.mp4", "identity"), kOtherGid);
}

// A completed recording a session may bring back keeps what tells it
// complete (its row, identity and publication), not its segments; another
// GID's rerun of the command never adopts it.
TEST_F(MediaStore, ACompletionKeepsTheRowAndPublicationAndIsNoOneElsesRecording)
{
    MediaStateStore store = open();
    store.checkIdentity("identity");
    store.checkManifest("master", "aaa");
    store.checkSelection(0, "video", "rep-1");
    store.saveSegment(segment(1));
    store.savePublication({"/out/show.mp4", "/out/show.mp4.staging", "digest", 1234});
    MediaRow row;
    row.path = "/out/show.mp4";
    row.state = "complete";
    row.completedDuration = 4000;
    row.outputLength = 1234;
    // No saveTask comes before this: keepCompletion must write the row itself as well as clear the
    // resume data.
    store.keepCompletion(row);

    MediaRow loaded;
    ASSERT_TRUE(open().loadTask(loaded));
    EXPECT_EQ(loaded.state, "complete");
    EXPECT_EQ(loaded.completedDuration, 4000);
    const std::optional<Publication> publication = open().publication();
    ASSERT_TRUE(publication);
    EXPECT_EQ(publication->output, "/out/show.mp4");
    EXPECT_EQ(publication->digest, "digest");
    EXPECT_EQ(count("media_identity"), 1) << "the identity stays";
    for (const char* table : {"media_segments", "media_manifests", "media_selections"})
        EXPECT_EQ(count(table), 0) << table;
    // Path and identity both match here, yet a completed recording is not offered to another GID.
    EXPECT_EQ(open(kOtherGid).findRecording("/out/show.mp4", "identity"), std::nullopt);
}

TEST_F(MediaStore, OnlyWorkingDirectoriesNoRowNamesAreRemoved)
{
    open(kOtherGid).checkIdentity("identity");  // a run that has not saved its task row yet
    MediaStateStore store = open();
    MediaRow row;
    // A default row is enough, as the row's existence protects the directory and not its state.
    store.saveTask(row);
    for (const char* gid : {kGidText, kOtherGid, "00000000000000ee"})
        test::writeBytes(mediaTaskDir(dir(), gid) + "/file", "kept or not");
    // The third GID has neither a task row nor an identity, so its directory alone is removed.
    store.removeUnreferencedFolders(dir());
    EXPECT_TRUE(fs::exists(mediaTaskDir(dir(), kGidText)));
    EXPECT_TRUE(fs::exists(mediaTaskDir(dir(), kOtherGid)));
    EXPECT_FALSE(fs::exists(mediaTaskDir(dir(), "00000000000000ee")));
}

TEST_F(MediaStore, DiscardWithoutADatabaseRemovesOnlyTheWorkingDirectory)
{
    fs::create_directories(mediaTaskDir(dir(), kGidText));
    MediaStateStore::discard(dir(), kGidText);
    EXPECT_FALSE(fs::exists(mediaTaskDir(dir(), kGidText)));
    // Discard must not create a database just to find that it has nothing to delete.
    EXPECT_FALSE(fs::exists(mediaDatabasePath(dir())));
}

}  // namespace
}  // namespace tulvo::media
