// The window of an HTTP download: bytes received and not yet written are
// bounded, so a server faster than the disk pauses its transfer instead of
// filling memory. Bytes are held while the file is not open yet, which
// gives exact control of what is unwritten.
#include "http/byte_sink.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "core/options.h"
#include "engine/engine.h"
#include "engine/output.h"
#include "http/download_phase.h"
#include "http/http_client.h"
#include "http/http_connection.h"
#include "http/piece_origins.h"
#include "http/range_scheduler.h"
#include "http/transfer.h"

namespace tulvo::http {
namespace {

struct QuietListener : ByteSink::Listener {
    void cancelConnection(uint32_t) override {}
    void overrun() override { ++overruns; }
    void progress(const HttpConnection&) override {}
    void rangeComplete() override {}
    void fileOpened(std::error_code) override {}
    void blockWritten(std::error_code) override {}
    void caughtUp() override {}
    void dataDurable(std::error_code) override {}
    std::shared_ptr<void> hold() override { return nullptr; }
    int overruns = 0;
};

struct QuietOwner : HttpConnection::Owner {
    void acceptResponse(HttpConnection&) override {}
    void onDone(HttpConnection&, int) override {}
    std::shared_ptr<void> hold() override { return nullptr; }
};

// The sink looks at the window before it takes a piece: it takes pieces
// while at most the window is unwritten, so what it holds passes the window
// by less than one piece, and pauses the transfer at the next piece. Without
// the bound a server faster than the disk would fill memory with the file.
TEST(ByteSinkWindow, TakesPiecesWhileTheWindowHoldsAndPausesBeyondIt)
{
    constexpr int64_t window = Output::window;
    constexpr int64_t piece = 16 * 1024;  // what curl hands over at a time
    struct Case {
        const char* name;
        int64_t before;  // taken in pieces first
        int64_t last;    // then one piece of this size, still taken
    };
    const Case cases[] = {
        {"exactly the window unwritten still takes a piece", window, 1},
        {"a piece that crosses the window is taken whole", window - 10, 3 * piece},
        {"one byte short of the window", window - 1, piece},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto global = std::make_shared<Options>();
        global->set("enable-rpc", "true");
        Engine engine(global);
        constexpr int64_t total = 8 * window;
        RangeScheduler ranges;
        ranges.setTotal(total);
        PieceOrigins origins;
        DownloadPhase phase = DownloadPhase::Probing;  // bytes held: nothing is written
        QuietListener listener;
        ByteSink sink(engine, ranges, origins, phase, listener);
        QuietOwner owner;
        HttpConnection w(client(engine), owner, sink, 1, 0, 0, 0, total, {});
        ranges.assign(w.id, 0, total);
        sink.attach(w.id);

        const std::string bytes(static_cast<size_t>(std::max(piece, c.last)), 'x');
        for (int64_t fed = 0; fed < c.before;) {
            const auto n = static_cast<size_t>(std::min(piece, c.before - fed));
            ASSERT_EQ(sink.receive(w, bytes.data(), n), n) << "refused at " << fed;
            fed += static_cast<int64_t>(n);
        }
        ASSERT_TRUE(sink.windowOpen());
        const auto last = static_cast<size_t>(c.last);
        ASSERT_EQ(sink.receive(w, bytes.data(), last), last);
        EXPECT_EQ(sink.unwritten(), c.before + c.last);
        EXPECT_FALSE(sink.windowOpen());
        EXPECT_EQ(sink.receive(w, bytes.data(), 1), Transfer::pauseReceiving);
        EXPECT_EQ(sink.receive(w, bytes.data(), static_cast<size_t>(piece)), Transfer::pauseReceiving);
        EXPECT_EQ(sink.unwritten(), c.before + c.last) << "nothing taken once paused";
        EXPECT_EQ(listener.overruns, 0);
        sink.detach(w.id);
    }
}

}  // namespace
}  // namespace tulvo::http
