// The byte sink of an HTTP download, between its connections and its file:
// a connection's body bytes come here from curl's callback, are placed where
// the range scheduler says they belong, gathered per connection into blocks
// of Output's size and handed, block by block, to the Output, which writes
// them on the work pool. Bytes wait in held blocks while the file is not
// open yet. The sink also sets the pace: it charges the download's and the
// client's rate limits and pauses a transfer while the window of bytes
// received and not written is full. What follows from the bytes (a range
// complete, a connection made useless, a write done) it reports to its
// listener; the bytes themselves go only down.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "engine/download_file.h"
#include "engine/interval_set.h"
#include "engine/rate_limiter.h"
#include "engine/speed_meter.h"
#include "http/download_phase.h"

namespace tulvo {
class Engine;
class Output;
}

namespace tulvo::http {

class PieceOrigins;
class RangeScheduler;
class HttpConnection;

class ByteSink {
public:
    // What the download does with what the bytes bring about.
    class Listener {
    public:
        // Another connection is of no more use: others delivered the rest of
        // its range, or a connection that reached its end took it over.
        virtual void cancelConnection(uint32_t id) = 0;
        // The server sent more than the length it announced.
        virtual void overrun() = 0;
        // A connection brought new bytes of the file.
        virtual void progress(const HttpConnection& w) = 0;
        // A connection's range is complete; the download may be.
        virtual void rangeComplete() = 0;
        virtual void fileOpened(std::error_code error) = 0;
        // A write completed (its bytes count as written when it succeeded).
        virtual void blockWritten(std::error_code error) = 0;
        // The writer caught up with a window that was full.
        virtual void caughtUp() = 0;
        // The data asked to be made durable is, or could not be.
        virtual void dataDurable(std::error_code error) = 0;
        // Keeps the download alive until a completion has run.
        virtual std::shared_ptr<void> hold() = 0;

    protected:
        ~Listener() = default;
    };

    ByteSink(Engine& engine, RangeScheduler& ranges, PieceOrigins& origins, const DownloadPhase& phase,
             Listener& listener);
    ~ByteSink();
    ByteSink(const ByteSink&) = delete;
    ByteSink& operator=(const ByteSink&) = delete;

    // A new run: nothing held, open or counted; written bytes forgotten.
    void reset();

    // --- a connection's bytes
    void attach(uint32_t id);
    void detach(uint32_t id);
    // Takes body bytes of a connection: returns n when all were taken (or
    // fewer; 0 ends the transfer) or Transfer::pauseReceiving.
    size_t receive(HttpConnection& w, const char* data, size_t n);
    // Hands the connection's block on: written, held while the file is not
    // open, or dropped while the download restarts.
    void flush(uint32_t id);
    // The same for a block whose first byte arrived before the given time.
    void flushIfOlder(uint32_t id, int64_t before);
    void flushAll();
    // The bytes a comparison request brought, taken out.
    std::string takeSample(uint32_t id);

    // --- the file
    // Opens the file through the engine's door: once record (when given) has
    // committed the record that vouches for it, so that the file gets its
    // length only with a record that says what it holds.
    void open(const std::string& path, NameOrigin origin, bool truncate, bool fullAllocation, int64_t length,
              const DownloadFile::Record& record);
    bool hasOutput() const { return output_ != nullptr; }
    // Writes the blocks held while the file opened, in order.
    void writeHeld();
    // The whole body, all of it held, in one job that opens, writes and
    // closes the file; done reports the open's and the writes' failures.
    // With needsSync its data is then made durable (dataDurable reports it).
    void writeWhole(const std::string& path, NameOrigin origin, bool truncate, bool needsSync,
                    std::function<void(std::error_code opening, std::error_code writing)> done);
    // Closes the file after the jobs submitted so far; the output stays
    // until released.
    void closeOutput(std::function<void(std::error_code)> done);
    void releaseOutput();
    // The file did not open: the output, the blocks held for it and those
    // the connections gather go, to be fetched again; written bytes stay.
    void dropUnwritten();
    // After the last write: with needsSync its data is made durable off the
    // loop (dataDurable reports it); without, it counts as durable at once.
    void settle(bool needsSync);
    // The file may be emptied or rewritten from byte 0: a sync asked for
    // before vouches for nothing any more.
    void newEpoch() { ++fileEpoch_; }
    bool durable() const { return durable_; }

    // --- what is on disk
    const IntervalSet& written() const { return written_; }
    void markWritten(int64_t from, int64_t to) { written_.add(from, to); }
    void forgetWritten(int64_t from, int64_t to) { written_.remove(from, to); }
    int64_t writesInFlight() const { return writesInFlight_; }
    int64_t unwritten() const { return unwrittenBytes_; }

    // --- the pace
    void setRate(int64_t bytesPerSecond) { limiter_.setRate(bytesPerSecond); }
    // A limit of ours, not the servers, sets the pace.
    bool limited() const;
    // Received and not written bytes leave room for more.
    bool windowOpen() const;
    // Neither limit holds a transfer back now.
    bool paceAllows(int64_t now);
    int64_t speed(int64_t now) const { return speed_.rate(now); }
    int64_t receivedTotal() const { return speed_.total(); }

private:
    // The block a connection fills, or the bytes of a comparison request.
    struct Fill {
        std::string block;
        int64_t start = 0;  // file offset of the block's first byte
        int64_t since = 0;  // arrival of that byte, steady ns
        std::string sample;
    };

    // The bytes taken from one body callback: they follow one another even
    // across an extension of the connection's range.
    struct Placed {
        int64_t taken = 0;
        int64_t from = 0;
        int64_t to = 0;
        bool overrun = false;  // bytes beyond the length the server announced
    };

    size_t takeSample(HttpConnection& w, Fill& fill, const char* data, size_t n, int64_t now);
    // Places the bytes by the connection's range, as far as they fit.
    Placed place(HttpConnection& w, Fill& fill, const char* data, int64_t count, int64_t now);
    void account(HttpConnection& w, int64_t taken, int64_t now);
    // A connection whose range is done ends: when all n bytes belonged to it
    // the response ends by itself, else curl ends it with a write error.
    size_t endRange(HttpConnection& w, bool allTaken, size_t n);
    void gather(HttpConnection& w, Fill& fill, int64_t pos, const char* data, int64_t count, int64_t now);
    int64_t blockSize() const;
    void flush(Fill& fill);
    void write(int64_t offset, std::string bytes);
    void onWritten(int64_t offset, int64_t length, std::error_code error);
    void onSettled(uint64_t epoch, std::error_code error);

    struct Held {
        int64_t offset = 0;
        std::string bytes;
    };

    Engine& engine_;
    RangeScheduler& ranges_;
    PieceOrigins& origins_;
    const DownloadPhase& phase_;
    Listener& listener_;
    std::map<uint32_t, Fill> fills_;
    std::vector<Held> held_;
    std::shared_ptr<Output> output_;
    IntervalSet written_;
    int64_t writesInFlight_ = 0;
    // Received and not yet on disk: blocks being filled, held and being written.
    int64_t unwrittenBytes_ = 0;
    // Changes whenever the file may be emptied or rewritten from byte 0.
    uint64_t fileEpoch_ = 0;
    // Every byte of the file is durable (or needs no sync).
    bool durable_ = false;
    mutable SpeedMeter speed_;
    RateLimiter limiter_;
};

}  // namespace tulvo::http
