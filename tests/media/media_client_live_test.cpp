// The client against live HLS and DASH that ffmpeg writes in real time
// (one generator writes both, served by nginx): segments come without gaps,
// a recording closed with its trailer ends the stream, a generator killed
// outright ends the groups three target durations after its last change was
// seen while the presentation stays live, and a client paused longer than the window is
// told what it lost. Each test runs one generator for at most ~30 s.
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "http/servers.h"
#include "media/streaming/media_client.h"
#include "media_client_driver.h"

namespace tulvo::media::streaming {
namespace {

using test::ClientDriver;
using test::TakenPiece;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto kTargetDuration = 2s;

// ffmpeg writing one live presentation twice: HLS under hls/, DASH under dash/.
class LiveGenerator {
public:
    LiveGenerator(const test::TempDir& dir, int seconds)
    {
        std::filesystem::create_directories(dir.file("hls"));
        std::filesystem::create_directories(dir.file("dash"));
        // A duration ends both sources, so that both outputs get their trailer.
        const std::string duration = seconds > 0 ? ":duration=" + std::to_string(seconds) : "";
        std::vector<std::string> argv{"ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin", "-re",
                                      "-f", "lavfi", "-i", "testsrc2=size=160x96:rate=10" + duration,
                                      "-re", "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=22050" + duration};
        const std::vector<std::string> codecs{"-map", "0:v", "-map", "1:a", "-c:v", "libx264", "-preset",
                                              "ultrafast", "-g", "20", "-keyint_min", "20", "-sc_threshold", "0",
                                              "-pix_fmt", "yuv420p", "-threads", "1", "-c:a", "aac", "-b:a", "32k"};
        argv.insert(argv.end(), codecs.begin(), codecs.end());
        for (const char* a : {"-f", "hls", "-hls_time", "2", "-hls_list_size", "6", "-hls_flags",
                              "delete_segments+temp_file"})
            argv.push_back(a);
        argv.push_back(dir.file("hls/live.m3u8"));
        argv.insert(argv.end(), codecs.begin(), codecs.end());
        for (const char* a : {"-f", "dash", "-seg_duration", "2", "-window_size", "6", "-use_template", "1",
                              "-use_timeline", "1", "-streaming", "0"})
            argv.push_back(a);
        argv.push_back(dir.file("dash/live.mpd"));
        process_ = std::make_unique<test::Process>(argv, std::vector<int>{});
        // Both presentations exist once their first segment is written.
        const auto deadline = Clock::now() + 60s;
        while (!std::filesystem::exists(dir.file("hls/live.m3u8")) ||
               !std::filesystem::exists(dir.file("dash/live.mpd"))) {
            if (Clock::now() > deadline)
                throw std::runtime_error("ffmpeg wrote no live presentation");
            std::this_thread::sleep_for(20ms);
        }
    }

    void kill() { ::kill(process_->pid(), SIGKILL); }

private:
    std::unique_ptr<test::Process> process_;
};

struct LiveSetup {
    test::TempDir dir;
    test::Nginx nginx{dir, dir.path()};
};

std::vector<TakenPiece> media(ClientDriver& driver)
{
    std::vector<TakenPiece> pieces;
    for (const auto& [group, taken] : driver.taken)
        for (const auto& piece : taken)
            if (!piece.init)
                pieces.push_back(piece);
    return pieces;
}

// Numbers follow each other, and so do times (to the millisecond).
void expectConsecutive(ClientDriver& driver, const char* what)
{
    for (const auto& [group, taken] : driver.taken) {
        SCOPED_TRACE(std::string(what) + " group " + std::to_string(group));
        const TakenPiece* previous = nullptr;
        for (const auto& piece : taken) {
            if (piece.init)
                continue;
            if (previous) {
                EXPECT_EQ(piece.info.number, previous->info.number + 1);
                const int64_t end = previous->info.time * 1000 / previous->info.timescale + previous->info.durationMs;
                EXPECT_NEAR(static_cast<double>(piece.info.time * 1000 / piece.info.timescale),
                            static_cast<double>(end), 2.0);
            }
            previous = &piece;
        }
    }
}

int64_t coveredMs(ClientDriver& driver, int32_t group)
{
    int64_t total = 0;
    for (const auto& piece : driver.taken[group])
        if (!piece.init)
            total += piece.info.durationMs;
    return total;
}

void pause(std::initializer_list<ClientDriver*> drivers)
{
    int32_t wait = 250;
    for (ClientDriver* driver : drivers)
        wait = std::min(wait, std::max(driver->client.getMinWaitMs(), 10));
    std::this_thread::sleep_for(std::chrono::milliseconds(wait));
}

TEST(MediaClientLive, RecordingWithoutGapsEndsWithTheTrailerAndReportsLostSegments)
{
    LiveSetup setup;
    LiveGenerator generator(setup.dir, 26);
    ClientDriver hls;
    ClientDriver dash;
    ClientDriver paused;
    ClientDriver pausedDash;
    for (ClientDriver* driver : {&hls, &dash, &paused, &pausedDash})
        driver->fetchSegments = true;
    ASSERT_TRUE(hls.open(setup.nginx.httpUrl("/hls/live.m3u8")).ok());
    ASSERT_TRUE(dash.open(setup.nginx.httpUrl("/dash/live.mpd")).ok());
    ASSERT_TRUE(paused.open(setup.nginx.httpUrl("/hls/live.m3u8")).ok());
    ASSERT_TRUE(pausedDash.open(setup.nginx.httpUrl("/dash/live.mpd")).ok());
    EXPECT_TRUE(hls.client.isDynamicMpd());
    EXPECT_TRUE(dash.client.isDynamicMpd());
    EXPECT_EQ(hls.client.getDuration(), 0);

    bool hlsEnded = false;
    bool dashEnded = false;
    std::optional<Clock::time_point> pausedSince;
    const auto deadline = Clock::now() + 90s;
    while (!(hlsEnded && dashEnded) && Clock::now() < deadline) {
        if (!hlsEnded) {
            const int32_t r = hls.step();
            ASSERT_GE(r, 0) << errorToString(r);
            hlsEnded = r == 1;
        }
        if (!dashEnded) {
            const int32_t r = dash.step();
            ASSERT_GE(r, 0) << errorToString(r);
            dashEnded = r == 1;
        }
        // The paused clients take their first segments, then nothing for
        // longer than the twelve-second window.
        if (!pausedSince || Clock::now() - *pausedSince > 16s) {
            for (ClientDriver* driver : {&paused, &pausedDash}) {
                if (driver->io.count(8) == 0) {
                    const int32_t r = driver->step();
                    ASSERT_GE(r, 0) << errorToString(r);
                }
            }
            if (!pausedSince && !media(paused).empty() && media(pausedDash).size() >= pausedDash.selected.size())
                pausedSince = Clock::now();
        }
        pause({&hls, &dash});
    }
    ASSERT_TRUE(hlsEnded && dashEnded) << "the live streams did not end with the generator: hls " << hlsEnded
                                       << ", dash " << dashEnded;
    EXPECT_FALSE(hls.client.isDynamicMpd());
    EXPECT_FALSE(dash.client.isDynamicMpd());

    expectConsecutive(hls, "hls");
    expectConsecutive(dash, "dash");
    EXPECT_GE(coveredMs(hls, 0), 20'000);
    for (int32_t g : dash.selected)
        EXPECT_GE(coveredMs(dash, g), 20'000) << "dash group " << g;
    EXPECT_EQ(hls.notFound[0], 0);

    // The paused clients were told how many segments left the window.
    for (ClientDriver* driver : {&paused, &pausedDash}) {
        ASSERT_GE(driver->io.count(8), 1);
        int32_t lost = 0;
        for (const auto& event : driver->io.events)
            if (event.event == 8)
                lost += event.group;
        EXPECT_GT(lost, 0);
    }
}

TEST(MediaClientLive, KilledGeneratorEndsTheGroupsThreeTargetDurationsAfterTheLastChange)
{
    LiveSetup setup;
    auto generator = std::make_unique<LiveGenerator>(setup.dir, 0);
    ClientDriver hls;
    ClientDriver dash;
    hls.fetchSegments = dash.fetchSegments = true;
    ASSERT_TRUE(hls.open(setup.nginx.httpUrl("/hls/live.m3u8")).ok());
    ASSERT_TRUE(dash.open(setup.nginx.httpUrl("/dash/live.mpd")).ok());
    const auto deadline = Clock::now() + 90s;
    while ((media(hls).size() < 2 || media(dash).size() < 2 * dash.selected.size()) && Clock::now() < deadline) {
        ASSERT_GE(hls.step(), 0);
        ASSERT_GE(dash.step(), 0);
        pause({&hls, &dash});
    }
    generator->kill();
    const auto killed = Clock::now();
    std::optional<Clock::duration> hlsEnd;
    std::optional<Clock::duration> dashEnd;
    while ((!hlsEnd || !dashEnd) && Clock::now() < deadline) {
        if (!hlsEnd && hls.step() == 1)
            hlsEnd = Clock::now() - killed;
        if (!dashEnd && dash.step() == 1)
            dashEnd = Clock::now() - killed;
        pause({&hls, &dash});
    }
    ASSERT_TRUE(hlsEnd && dashEnd) << "a stopped live source never ended its groups";
    // Three target durations after the last change was seen, which is at
    // most one reload (a target duration) after it happened.
    const auto bound = 4 * kTargetDuration + 2s;
    EXPECT_LE(*hlsEnd, bound) << std::chrono::duration_cast<std::chrono::milliseconds>(*hlsEnd).count() << " ms";
    EXPECT_LE(*dashEnd, bound) << std::chrono::duration_cast<std::chrono::milliseconds>(*dashEnd).count() << " ms";
    // The source never said it ended: the presentation is still live, so
    // the owner reports a live source that stopped.
    EXPECT_TRUE(hls.client.isDynamicMpd());
    EXPECT_TRUE(dash.client.isDynamicMpd());
    expectConsecutive(hls, "hls");
    expectConsecutive(dash, "dash");
}

}  // namespace
}  // namespace tulvo::media::streaming
