// Drives a media client the way the download pipeline does: one client
// step, then the initialisation segments of newly created groups, then one
// segment location per selected group, fetched over libcurl to prove it is
// there. What each group was given is kept in order for the test to check.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "curl_client_io.h"
#include "media/streaming/media_client.h"

namespace tulvo::test {

struct TakenPiece {
    bool init = false;
    std::string url;
    int64_t first = 0;
    int64_t last = -1;  // -1: to the end
    media::streaming::SegmentInfo info;
    media::streaming::SegmentLocation location;
};

// The client's options for these tests: a live source unchanged for three
// reload periods has stopped, where the program waits two minutes.
inline media::streaming::ClientOptions quickStopOptions()
{
    media::streaming::ClientOptions options;
    options.stoppedAfterPeriods = 3;
    options.stoppedAfterUs = 0;
    return options;
}

class ClientDriver {
public:
    explicit ClientDriver(const media::streaming::ClientOptions& options = quickStopOptions())
        : client(&io.io, options)
    {
        io.onSelect = [this] { return select(); };
    }

    // Which groups to take, in the SELECT_GROUPS handler; by default every
    // group that is not a subtitle, at its highest bandwidth.
    std::function<void(media::streaming::MediaClient&, std::vector<int32_t>&)> chooser;
    // Fetch each location (live tests check each one is really served).
    bool fetchSegments = false;

    CurlClientIo io;
    media::streaming::MediaClient client;
    std::vector<int32_t> selected;
    std::map<int32_t, int32_t> quality;  // chosen by the default selection
    std::map<int32_t, std::vector<TakenPiece>> taken;
    std::map<int32_t, bool> done;
    std::map<int32_t, int> notFound;  // 404 answers per group
    int created = 0;

    media::streaming::Status open(const std::string& url) { return client.open(url); }

    // One cycle; 1 when the presentation ended, 2 when a segment was taken,
    // 0 otherwise, a negative code on failure.
    int32_t step()
    {
        const auto r = static_cast<int32_t>(client.process().code());
        if (io.count(3) > created) {
            created = io.count(3);
            createPlayback();
        }
        if (r < 0 && r != -51 && r != -44)
            return r;
        if (r == 1)
            return 1;
        if (client.inPeriodSetup())
            return 0;
        bool any = false;
        bool allDone = !selected.empty();
        for (int32_t g : selected) {
            if (done[g])
                continue;
            const int32_t t = takeOne(g);
            if (t < 0)
                return t;
            if (t == 0)
                done[g] = true;
            else
                allDone = false;
            any = any || t == 2;
        }
        if (allDone) {
            if (client.inLastPeriod())
                return 1;
            client.requestPeriodSwitch();
            done.clear();
        }
        return any ? 2 : 0;
    }

private:
    int32_t select()
    {
        selected.clear();
        done.clear();
        if (chooser) {
            chooser(client, selected);
            return 0;
        }
        for (int32_t g = 0; g < client.getGroupCount(); ++g) {
            client.groupSelect(g, false);
            int32_t best = -1;
            int64_t bandwidth = -1;
            for (int32_t q = 0; q < client.groupGetNumQualities(g); ++q) {
                const auto info = client.groupGetQualityInfo(g, q);
                if (!info || media::streaming::classifyRepresentation(*info, client.isM3u8()) == "subtitle")
                    continue;
                if (info->bandwidth > bandwidth) {
                    bandwidth = info->bandwidth;
                    best = q;
                }
            }
            if (best < 0)
                continue;
            client.groupSelect(g, true);
            EXPECT_TRUE(client.groupSelectQuality(g, best).ok());
            quality[g] = best;
            selected.push_back(g);
        }
        return 0;
    }

    void createPlayback()
    {
        for (int32_t g : selected) {
            const auto placed = client.groupGetSegmentInit(g);
            EXPECT_TRUE(placed) << media::streaming::errorToString(placed.code());
            const media::streaming::InitSegment init = placed ? *placed : media::streaming::InitSegment{};
            TakenPiece piece;
            piece.init = !init.isMedia;
            piece.url = init.url;
            piece.first = init.first;
            piece.last = init.last == 0 ? -1 : init.last;
            if (init.isMedia) {
                const auto first = client.groupGetNextSegment(g);
                EXPECT_TRUE(first) << media::streaming::errorToString(first.code());
                if (first) {
                    piece.info = first->info;
                    piece.location = first->location;
                }
            }
            if (!piece.url.empty())
                taken[g].push_back(piece);
            client.groupDiscardSegment(g);
        }
    }

    // 0: the group's stream ended; 1: nothing now; 2: one segment taken.
    int32_t takeOne(int32_t g)
    {
        using media::streaming::ClientCode;
        const auto next = client.groupGetNextSegment(g);
        if (next.code() == ClientCode::EndOfStream) {
            client.setGroupDone(g);
            return 0;
        }
        if (next.code() == ClientCode::NotReady || next.code() == ClientCode::BufferTooSmall)
            return 1;
        if (!next)
            return static_cast<int32_t>(next.code());
        const media::streaming::SegmentLocation& location = next->location;
        TakenPiece piece;
        piece.info = next->info;
        if (!location.initUrl.empty()) {
            TakenPiece init;
            init.init = true;
            init.url = location.initUrl;
            init.first = location.initFirst;
            init.last = location.initLast == 0 ? -1 : location.initLast;
            taken[g].push_back(init);
        }
        piece.url = location.url;
        piece.first = location.first;
        piece.last = location.last == 0 ? -1 : location.last;
        piece.location = location;
        if (fetchSegments) {
            long code = 0;
            const std::string path = io.dir.file("segment");
            if (!io.get(piece.url, piece.first, piece.last, path, code))
                return -3;
            if (code == 404) {
                ++notFound[g];
                client.retrySegmentAfterReload(g);
                return 1;
            }
            EXPECT_EQ(code, 200) << piece.url;
        }
        taken[g].push_back(piece);
        client.groupDiscardSegment(g);
        return 2;
    }
};

}  // namespace tulvo::test
