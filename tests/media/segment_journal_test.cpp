// The segment journal on a real SQLite file and real segment files: the
// continuity checks, what a commit stores and when (rows written in groups
// on a clock the test moves), the live-segment check, the totals behind
// progress, and a journal rebuilt from its rows after a crash.
#include <cstring>
#include <filesystem>
#include <optional>
#include <system_error>

#include <gtest/gtest.h>

#include "engine/checksum.h"
#include "engine/test_files.h"
#include "media/control.h"
#include "media/segment_journal.h"
#include "media/segment_time.h"

namespace tulvo::media {
namespace {

// Every store opened in these tests pairs this id with the same directory, so a second store finds
// the rows the first one wrote.
constexpr const char* kJournalGid = "0123456789abcdef";

// Gives each test a new directory, store, control and journal, and stands in for the journal's
// collaborators with hooks that record their arguments. Member order matters: store_ is built from
// temp_, and in reverse order the journal goes before the hooks, control and store it was given.
class Journal : public ::testing::Test {
protected:
    Journal() : store_(temp_ / "media", kJournalGid)
    {
        hooks_.registerCacheFile = [this](const std::string& path) {
            if (!path.empty())
                registered_.push_back(path);
        };
        // Stands in for reading a timestamp from the file: the test picks the answer through
        // nextStart_, and the recorded anchors show how often it was asked and with what.
        hooks_.segmentStartTime = [this](const MediaSegment&, std::optional<int64_t> anchor) {
            anchors_.push_back(anchor);
            return nextStart_;
        };
        hooks_.rememberDigest = [this](const std::string& path, const std::string& digest,
                                       std::optional<FileIdentity> identity) {
            remembered_.push_back({path, digest, identity});
        };
        // Reads now_ at each call, so time stands still until a test adds to it, and rows stay
        // unwritten unless a test moves the clock or forces a flush.
        hooks_.now = [this] { return now_; };
        // The journal is built in the body, after all members are initialised, because the hooks
        // reach into members declared after journal_, now_ among them.
        journal_.emplace(store_, control_, hooks_);
    }

    // A segment of one track whose file holds the given bytes.
    MediaSegment segment(int64_t number, int64_t start, int64_t duration, bool hls = true,
                         const std::string& track = "track-v", const std::string& content = "")
    {
        MediaSegment s;
        s.period = 0;
        s.track = track;
        // Segments that are not HLS are numbered by their start time, while the file name still
        // uses the number passed in: segment(1, 4001, 4000, false) has number 4001 and a file
        // ending in -1.
        s.number = hls ? number : start;
        s.start = start;
        s.duration = duration;
        // The same track and number give the same path, so a second call overwrites the first
        // one's file. The changed-segment test depends on this.
        s.path = temp_ / ("seg-" + track + "-" + std::to_string(number));
        s.type = track == "track-a" ? "audio" : "video";
        s.hls = hls;
        test::writeBytes(s.path, content.empty() ? "segment " + std::to_string(number) : content);
        return s;
    }

    // Takes the segment by value, so a start time the journal assigns is lost to the caller. Tests
    // that check the assigned start call commitSegment themselves.
    bool commit(MediaSegment s, bool live = false) { return journal_->commitSegment(s, live); }
    // The rows as the store holds them once the journal has written its group.
    std::vector<MediaSegment> stored()
    {
        // Forces the waiting group out whatever the clock says; without it a test that never moves
        // the clock would read no rows.
        journal_->flush(true);
        return store_.loadSegments();
    }

    test::TempDir temp_;
    MediaStateStore store_;
    Control control_;
    SegmentJournal::Hooks hooks_;
    std::optional<SegmentJournal> journal_;
    std::vector<std::string> registered_;
    struct Remembered {
        std::string path;
        std::string digest;
        std::optional<FileIdentity> identity;
        // Lets a whole vector of records be compared at once, which checks order and count as well
        // as content.
        bool operator==(const Remembered&) const = default;
    };
    std::vector<Remembered> remembered_;
    std::vector<std::optional<int64_t>> anchors_;
    int64_t nextStart_ = 0;
    SegmentJournal::Clock::time_point now_{};
};

const std::string kMissing = "Media segments are missing; refusing to save an incomplete presentation";

TEST_F(Journal, HlsGapIsRefusedBeforeAnythingIsStored)
{
    EXPECT_TRUE(commit(segment(5, 0, 4000)));
    // The 123 is ignored: segment 5 runs from 0 to 4000, so segment 6 is placed at 4000.
    EXPECT_TRUE(commit(segment(6, 123, 4000)));
    try {
        // Number 7 is missing. The start of 8000 is exactly where segment 6 ends, so the refusal
        // comes from the number and not from the time.
        commit(segment(8, 8000, 4000));
        FAIL() << "a gap was committed";
    } catch (const std::runtime_error& error) {
        // kMissing is a std::string, so this compares text and not pointers.
        EXPECT_EQ(error.what(), kMissing);
    }
    // The forced flush also shows that the refused segment was not left waiting in the group.
    const auto rows = stored();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[1].number, 6);
    EXPECT_EQ(rows[1].start, 4000) << "the next HLS segment continues the last one's end, not the client's time";
}

TEST_F(Journal, OlderHlsSegmentIsDroppedAndARepeatKeepsItsStart)
{
    commit(segment(5, 1000, 4000));
    commit(segment(6, 0, 4000));
    // A number below the track's first is turned down with false, not an exception, and leaves the
    // two rows as they were.
    EXPECT_FALSE(commit(segment(4, 0, 4000)));
    EXPECT_EQ(stored().size(), 2u);
    // Segment 5 is committed again with another start; the journal writes the original 1000 back
    // into the caller's object.
    MediaSegment again = segment(5, 99999, 4000);
    EXPECT_TRUE(journal_->commitSegment(again, false));
    EXPECT_EQ(again.start, 1000);
    // Two segments of 4000 make 8000; adding the repeat again would give 12000.
    EXPECT_EQ(journal_->trackDurations[0]["track-v"], 8000) << "a replaced segment counts once";
}

TEST_F(Journal, DashContinuityAllowsOneMillisecondOfRounding)
{
    struct Case {
        int64_t secondStart;
        // The first segment ends at 4000, so a start of 4001 is off by the permitted millisecond
        // and 4002 is one too many.
        bool accepted;
    } cases[] = {{4000, true}, {4001, true}, {4002, false}};
    for (const Case& c : cases) {
        // The journal's memory and the stored rows are both emptied, since the last case expects
        // exactly one row and must not meet segments of the cases before it.
        journal_->reset();
        store_.clearSegments();
        commit(segment(0, 0, 4000, false));
        if (c.accepted) {
            EXPECT_TRUE(commit(segment(1, c.secondStart, 4000, false))) << c.secondStart;
        } else {
            EXPECT_THROW(commit(segment(1, c.secondStart, 4000, false)), std::runtime_error) << c.secondStart;
            EXPECT_EQ(stored().size(), 1u);
        }
    }
}

TEST_F(Journal, ARowNamesItsFileWithTheContentDigestAndRegistersItInTheCache)
{
    MediaSegment s = segment(1, 0, 2000, true, "track-v", "video bytes");
    s.init = temp_ / "init.mp4";
    test::writeBytes(s.init, "init bytes");
    commit(s);
    const auto rows = stored();
    ASSERT_EQ(rows.size(), 1u);
    // The 11 bytes are those of "video bytes"; the 10 bytes of the init file are not included.
    EXPECT_EQ(rows[0].bytes, 11);
    EXPECT_EQ(rows[0].digest, fileDigest(s.path, "sha-256"));
    EXPECT_EQ(rows[0].initDigest, fileDigest(s.init, "sha-256"));
    EXPECT_EQ(registered_, (std::vector<std::string>{s.path, s.init}));
    // The run's later checks of these files take the digests without reading them.
    EXPECT_EQ(remembered_, (std::vector<Remembered>{{s.path, rows[0].digest, fileIdentity(s.path)},
                                                    {s.init, rows[0].initDigest, fileIdentity(s.init)}}));
}

TEST_F(Journal, ChangedSegmentIsRefusedOnlyWhenLive)
{
    for (bool live : {true, false}) {
        journal_.emplace(store_, control_, hooks_);  // a new run: nothing hashed yet
        store_.clearSegments();
        commit(segment(1, 0, 2000, true, "track-v", "first"), live);
        // The row has to be in the store before the next journal is built, because rebuild starts
        // from stored rows.
        journal_->flush(true);
        journal_.emplace(store_, control_, hooks_);
        journal_->rebuild();
        // Same track and number, so this overwrites "first" on disk with "second" while the stored
        // row still carries the old digest.
        MediaSegment changed = segment(1, 0, 2000, true, "track-v", "second");
        if (live) {
            try {
                journal_->commitSegment(changed, true);
                FAIL() << "a changed live segment was committed";
            } catch (const std::runtime_error& error) {
                EXPECT_STREQ(error.what(), "A committed live media segment changed while resuming");
            }
            // After the refusal the row still describes the earlier content.
            EXPECT_NE(stored()[0].digest, fileDigest(changed.path, "sha-256"));
        } else {
            EXPECT_TRUE(journal_->commitSegment(changed, false));
            EXPECT_EQ(stored()[0].digest, fileDigest(changed.path, "sha-256"));
        }
    }
}

TEST_F(Journal, SharedFileCountsOnceAndProgressReachesTheControl)
{
    MediaSegment a = segment(1, 0, 2000, true, "track-v", "0123456789");
    MediaSegment b = segment(1, 0, 2000, true, "track-a");
    b.path = a.path;  // a byte-range presentation: both tracks in one file
    commit(a);
    commit(b);
    journal_->publishProgress(false);
    MediaRow row = rowSnapshot(control_);
    // Both tracks name the same 10-byte file, so the total is 10 and not 20. Likewise the duration
    // is 2000, not the sum over the two tracks.
    EXPECT_EQ(row.downloadedLength, 10);
    EXPECT_EQ(row.completedDuration, 2000);
    journal_->flush(true);
    MediaRow saved;
    ASSERT_TRUE(store_.loadTask(saved));
    EXPECT_EQ(saved.downloadedLength, 10);
    // Replaced by a file of its own, the shared one still counts for the other.
    MediaSegment own = segment(1, 0, 2000, true, "track-a", "abcd");
    // The audio row moves to a 4-byte file while video still uses the shared one: 10 + 4 = 14.
    commit(own);
    EXPECT_EQ(journal_->recordedBytes, 14);
}

TEST_F(Journal, LiveHlsCountsTheSpanEveryTrackCovers)
{
    // Video 0-60 s and audio 2-62 s, each 60 s long in 2 s segments.
    for (int i = 0; i < 30; ++i) {
        MediaSegment v = segment(i, i * 2000, 2000, true, "track-v");
        MediaSegment a = segment(i, 2000 + i * 2000, 2000, true, "track-a");
        journal_->applySegment(v);
        journal_->applySegment(a);
    }
    // The common span runs from the later start, 2000, to the earlier end, 60000, which leaves
    // 58000. Without the live flag the result is the 60000 that each track holds.
    EXPECT_EQ(journal_->committedDuration(true), 58000);
    EXPECT_EQ(journal_->committedDuration(false), 60000);
}

TEST_F(Journal, FirstLiveHlsSegmentTakesItsOwnTimestampAnchoredToAnotherTrack)
{
    nextStart_ = 95443768;
    MediaSegment a = segment(10, 0, 2000, true, "track-a");
    EXPECT_TRUE(journal_->commitSegment(a, true));
    EXPECT_EQ(a.start, 95443768);
    nextStart_ = 95443000;
    MediaSegment v = segment(20, 0, 2000, true, "track-v");
    EXPECT_TRUE(journal_->commitSegment(v, true));
    EXPECT_EQ(v.start, 95443000);
    ASSERT_EQ(anchors_.size(), 2u) << "only a track's first segment reads timestamps";
    // No track had a segment yet, so there was nothing to anchor to; the video track is then given
    // the audio track's start.
    EXPECT_FALSE(anchors_[0].has_value());
    EXPECT_EQ(anchors_[1], std::optional<int64_t>(95443768));
    MediaSegment next = segment(21, 0, 2000, true, "track-v");
    journal_->commitSegment(next, true);
    // 95443000 + 2000: the start follows from the previous segment. Asking the hook again would
    // have returned 95443000.
    EXPECT_EQ(next.start, 95445000);
}

TEST_F(Journal, RebuiltFromItsRowsAJournalContinuesWhereItStopped)
{
    for (int i = 0; i < 3; ++i)
        commit(segment(i, i * 4000, 4000));
    journal_->flush(true);
    // The process dies here; a new run reads the rows back.
    MediaStateStore reopened(temp_ / "media", kJournalGid);
    SegmentJournal rebuilt(reopened, control_, hooks_);
    rebuilt.rebuild();
    EXPECT_EQ(rebuilt.trackDurations[0]["track-v"], 12000);
    EXPECT_EQ(rebuilt.lastSegments[TrackKey(0, "track-v")].number, 2);
    EXPECT_EQ(rebuilt.recordedBytes, journal_->recordedBytes);
    // Its start is where a segment 3 would end, yet it is refused because number 3 was never
    // committed.
    MediaSegment gap = segment(4, 16000, 4000);
    EXPECT_THROW(rebuilt.commitSegment(gap, false), std::runtime_error);
    MediaSegment next = segment(3, 0, 4000);
    EXPECT_TRUE(rebuilt.commitSegment(next, false));
    // The passed start of 0 is replaced by the end of the rebuilt track, 3 x 4000.
    EXPECT_EQ(next.start, 12000);
}

TEST_F(Journal, RowsAreWrittenTogetherOnceASecondAndWhatIsLostIsFetchedAgain)
{
    const auto second = SegmentJournal::kGroupInterval;
    // The first group is due a second after the journal began.
    EXPECT_TRUE(commit(segment(0, 0, 2000)));
    journal_->publishProgress(false);
    journal_->flush(false);
    EXPECT_TRUE(store_.loadSegments().empty()) << "written before its second";
    EXPECT_EQ(rowSnapshot(control_).completedDuration, 2000) << "progress shows at once";
    // Two halves must add up to the full interval. Integer durations truncate on division, so the
    // interval needs a unit fine enough to halve exactly.
    now_ += second / 2;
    EXPECT_TRUE(commit(segment(1, 2000, 2000)));
    journal_->flush(false);
    EXPECT_TRUE(store_.loadSegments().empty());
    now_ += second / 2;
    // Exactly one interval has now passed, which already counts as due.
    journal_->flush(false);
    EXPECT_EQ(store_.loadSegments().size(), 2u) << "both rows in one group";
    // The group does not wait for the disk, but is written: the remux's own
    // connection reads stored rows.
    EXPECT_EQ(MediaStateStore(temp_ / "media", kJournalGid).loadSegments().size(), 2u);
    MediaRow saved;
    ASSERT_TRUE(store_.loadTask(saved));
    // Progress was published once, before the second segment, so the saved row says 2000 although
    // the stored segments add up to 4000.
    EXPECT_EQ(saved.completedDuration, 2000) << "the progress row goes with its group";

    // A crash before the next group loses its rows: a new run goes on after
    // the last stored segment and fetches the lost one again.
    EXPECT_TRUE(commit(segment(2, 4000, 2000)));
    // A quarter of the interval since the last group is too little, so segment 2 stays in memory
    // and the rerun cannot see it.
    now_ += second / 4;
    journal_->flush(false);
    SegmentJournal rerun(store_, control_, hooks_);
    rerun.rebuild();
    EXPECT_EQ(rerun.lastSegments[TrackKey(0, "track-v")].number, 1);
    EXPECT_EQ(rerun.trackDurations[0]["track-v"], 4000);
    MediaSegment again = segment(2, 0, 2000);
    EXPECT_TRUE(rerun.commitSegment(again, false));
    EXPECT_EQ(again.start, 4000);
}

TEST_F(Journal, MissingFilesFailWithTheirOwnErrors)
{
    MediaSegment s = segment(1, 0, 1000);
    std::filesystem::remove(s.path);
    EXPECT_THROW(commit(s), std::filesystem::filesystem_error);
    try {
        syncFile(temp_ / "absent");
        FAIL();
    } catch (const std::system_error& error) {
        EXPECT_EQ(error.code().value(), ENOENT);
        EXPECT_NE(std::string(error.what()).find("Cannot open media file for synchronization"), std::string::npos);
    }
    EXPECT_TRUE(store_.loadSegments().empty());
}

}  // namespace
}  // namespace tulvo::media

namespace tulvo::media {
namespace {

// One MPEG-TS packet starting a PES of the stream with a PTS.
std::string tsPacket(int pid, uint8_t streamId, int64_t pts)
{
    // A transport packet is always 188 bytes; what the header and PES start do not overwrite stays
    // 0xff.
    std::string p(188, '\xff');
    p[0] = 0x47;
    // 0x40 marks the start of a payload unit, and the low bits carry the top of the 13-bit PID:
    // 0x101 becomes 0x41 0x01.
    p[1] = static_cast<char>(0x40 | (pid >> 8));
    p[2] = static_cast<char>(pid & 0xff);
    p[3] = 0x10;  // payload only
    // A PES header with a PTS alone: the 33-bit value is split into 3, 15 and 15 bits, each
    // followed by a marker bit. For 4500 the last two bytes are 0x23 and 0x29, and 35 * 128 + 20
    // gives 4500 again.
    const unsigned char pes[] = {0, 0, 1, streamId, 0, 0, 0x80, 0x80, 5,
                                 static_cast<unsigned char>(0x21 | ((pts >> 29) & 0x0e)),
                                 static_cast<unsigned char>(pts >> 22),
                                 static_cast<unsigned char>(0x01 | ((pts >> 14) & 0xfe)),
                                 static_cast<unsigned char>(pts >> 7),
                                 static_cast<unsigned char>(0x01 | ((pts << 1) & 0xfe))};
    std::memcpy(p.data() + 4, pes, sizeof pes);
    return p;
}

TEST(SegmentTime, TimestampsAreReadFromTheSegmentAndContinueAcrossTheClockWrap)
{
    test::TempDir temp;
    const std::string ts = temp / "seg.ts";
    // Video's first PTS after audio's: the segment starts at the earlier one.
    test::writeBytes(ts, tsPacket(0x100, 0xe0, 900000) + tsPacket(0x101, 0xc0, 4500) + tsPacket(0x101, 0xc0, 1));
    auto stamp = readSegmentTimestamp(ts, "");
    ASSERT_TRUE(stamp);
    // Each stream counts with its first PTS, so the later audio value of 1 is ignored and the
    // result is the smaller of 900000 and 4500.
    EXPECT_EQ(stamp->ticks, 4500);
    // The clock runs at 90 ticks per millisecond: 4500 / 90 = 50.
    EXPECT_EQ(segmentStartMs(*stamp, std::nullopt), 50);
    // The 33-bit clock wraps after 8589934592 ticks. Adding one wrap to 4500 and dividing by 90
    // gives 95443767.69, rounded to 95443768, which lies close to the anchor where a plain 50
    // would not.
    EXPECT_EQ(segmentStartMs(*stamp, 95443000), 95443768) << "50 ms after the wrap continues the anchor's timeline";

    // Packed audio: the PRIV frame of an ID3 tag.
    std::string priv = std::string("com.apple.streaming.transportStreamTimestamp", 44) + '\0';
    // The explicit length is needed because the literal starts with zero bytes, where a string
    // built from the bare pointer would end.
    priv += std::string("\x00\x00\x00\x00\x00\x01\x5f\x90", 8);  // 90000: one second
    // The payload is 44 + 1 + 8 = 53 bytes, so its size fits the last of the four size bytes. ID3
    // sizes use seven bits per byte, so this shortcut holds below 128.
    std::string frame = "PRIV" + std::string("\x00\x00\x00", 3) + static_cast<char>(priv.size()) + std::string(2, '\0') + priv;
    // The tag size leaves out the tag's own 10-byte header: 10 bytes of frame header plus 53 of
    // payload make 63.
    std::string tag = std::string("ID3\x04\x00\x00", 6) + std::string(3, '\0') + static_cast<char>(frame.size()) + frame;
    test::writeBytes(temp / "seg.aac", tag + "audio");
    stamp = readSegmentTimestamp(temp / "seg.aac", "");
    ASSERT_TRUE(stamp);
    EXPECT_EQ(segmentStartMs(*stamp, std::nullopt), 1000);

    test::writeBytes(temp / "junk", "not media");
    // Content in neither format yields an empty result, not an exception.
    EXPECT_FALSE(readSegmentTimestamp(temp / "junk", ""));
}

}  // namespace
}  // namespace tulvo::media
