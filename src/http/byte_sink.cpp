/*
 * Takes body bytes from connections and turns them into file writes. receive() checks the phase,
 * the window and the rate limits, then place() asks the range scheduler where the bytes belong,
 * and gather() collects them in the connection's Fill. A flushed block goes to held_ until the
 * file can be written, otherwise to write(), whose completion lands in onWritten().
 * unwrittenBytes_ links both ends: account() raises it, finished or dropped blocks lower it, and
 * while it exceeds the window receive() pauses transfers. A completion outlives the call that
 * started it, so it carries listener_.hold().
 */
#include "http/byte_sink.h"

#include <algorithm>
#include <utility>

#include "engine/engine.h"
#include "engine/output.h"
#include "http/http_client.h"
#include "http/http_connection.h"
#include "http/piece_origins.h"
#include "http/range_scheduler.h"

namespace tulvo::http {

// Only references are kept, so all five arguments must outlive the sink. The phase is read afresh
// at each use, so a change made by its owner governs the very next flush or completion.
ByteSink::ByteSink(Engine& engine, RangeScheduler& ranges, PieceOrigins& origins, const DownloadPhase& phase,
                   Listener& listener)
    : engine_(engine), ranges_(ranges), origins_(origins), phase_(phase), listener_(listener)
{
    limiter_.last = RateLimiter::steadyNow();
}

ByteSink::~ByteSink() = default;

// Call this only with no write in flight: a late onWritten() would subtract from counters already
// zeroed here.
void ByteSink::reset()
{
    fills_.clear();
    held_.clear();
    output_.reset();
    written_.clear();
    writesInFlight_ = 0;
    unwrittenBytes_ = 0;
}

void ByteSink::attach(uint32_t id)
{
    fills_[id];
}

void ByteSink::detach(uint32_t id)
{
    // Flush first: erasing drops gathered bytes that unwrittenBytes_ still counts, and no
    // completion would ever take them off again.
    fills_.erase(id);
}

size_t ByteSink::receive(HttpConnection& w, const char* data, size_t n)
{
    if (refusesBytes(phase_) || w.rangeDone())
        return 0;
    auto found = fills_.find(w.id);
    if (found == fills_.end())
        return 0;
    const int64_t now = RateLimiter::steadyNow();
    // Partly filled blocks count towards the window too. With transfers paused nothing would fill
    // them up, so they are pushed out here; otherwise the window might never drain.
    if (!windowOpen()) {
        flushAll();
        return Transfer::pauseReceiving;
    }
    // Both pauses come before any byte is taken, because curl delivers the same data again once
    // the transfer resumes.
    if (!paceAllows(now))
        return Transfer::pauseReceiving;
    // Sample bytes are compared, not stored, so they bypass the ranges and unwrittenBytes_.
    if (w.request.checkSerial != 0)
        return takeSample(w, found->second, data, n, now);

    const auto count = static_cast<int64_t>(n);
    const Placed placed = place(w, found->second, data, count, now);
    if (placed.overrun) {
        listener_.overrun();
        return 0;
    }
    if (placed.taken > 0)
        account(w, placed.taken, now);
    // This connection is only marked finished, since it is still inside its own callback and ends
    // through the return value; the others are cancelled outright.
    for (uint32_t id : ranges_.coveredConnections(w.id, placed.from, placed.to)) {
        if (id == w.id)
            w.rangeFinished();
        else
            listener_.cancelConnection(id);
    }
    // If the scheduler no longer has a slot for this connection, taken is less than n, which curl
    // treats as a write error.
    if (!w.rangeDone())
        return static_cast<size_t>(placed.taken);
    return endRange(w, placed.taken == count, n);
}

size_t ByteSink::takeSample(HttpConnection& w, Fill& fill, const char* data, size_t n, int64_t now)
{
    const auto wanted = static_cast<size_t>(w.end - w.start);
    // With 100 bytes wanted, 80 present and 50 arriving, take is 20: the sample is complete and
    // the return value is 0. Had exactly 20 arrived, 20 would be returned and the response could
    // end normally. The inner min keeps the unsigned subtraction from wrapping.
    const size_t take = std::min(n, wanted - std::min(wanted, fill.sample.size()));
    fill.sample.append(data, take);
    w.receivedSample(now);
    limiter_.consume(static_cast<int64_t>(take), now);
    client(engine_).overallLimit().consume(static_cast<int64_t>(take), now);
    if (fill.sample.size() < wanted)
        return n;
    // Anything beyond the bytes asked for ends the request, which is then
    // no failure.
    w.rangeFinished();
    return take == n ? n : 0;
}

ByteSink::Placed ByteSink::place(HttpConnection& w, Fill& fill, const char* data, int64_t count, int64_t now)
{
    Placed placed;
    // Each turn places what still fits the range. If 300 bytes arrive and 100 fit, the first turn
    // gathers 100, the second gets nothing from consume() and tries to extend the range, and the
    // remaining 200 are placed only if that succeeds.
    while (placed.taken < count) {
        RangeSlot* slot = ranges_.find(w.id);
        if (!slot)
            break;
        const int64_t pos = slot->pos;
        const int64_t k = ranges_.consume(w.id, count - placed.taken);
        if (k > 0) {
            if (placed.taken == 0)
                placed.from = pos;
            placed.to = pos + k;
            origins_.mark(w.mirror(), pos, k);
            gather(w, fill, pos, data + placed.taken, k, now);
            placed.taken += k;
            continue;
        }
        RangeScheduler::Extension ext = ranges_.extend(w.id);
        if (!ext.extended) {
            // A range that cannot grow is an overrun only when the total is known and already
            // reached; otherwise the connection has simply finished its share.
            placed.overrun = ranges_.totalLength >= 0 && pos >= ranges_.totalLength;
            if (!placed.overrun)
                w.rangeFinished();
            break;
        }
        // The listener may detach the other connection here; fill stays valid, because erasing
        // from a std::map leaves references to other entries intact.
        if (ext.takenOver)
            listener_.cancelConnection(*ext.takenOver);
    }
    return placed;
}

void ByteSink::account(HttpConnection& w, int64_t taken, int64_t now)
{
    // Asked before w.received() counts these bytes, so that only the first delivery records a
    // latency, converted from nanoseconds to seconds.
    if (!w.gotData())
        ranges_.recordFirstByte(static_cast<double>(now - w.startTime) / 1e9);
    w.received(taken, now);
    listener_.progress(w);
    speed_.add(taken, now);
    limiter_.consume(taken, now);
    client(engine_).overallLimit().consume(taken, now);
    unwrittenBytes_ += taken;
}

size_t ByteSink::endRange(HttpConnection& w, bool allTaken, size_t n)
{
    // The last block is handed on before the listener hears of the complete range, as it may then
    // find the whole download done.
    flush(w.id);
    const RangeSlot* slot = ranges_.find(w.id);
    // Worked out before rangeComplete(), which may change the slot. If the request ran to 1000 and
    // the position is 1000, the response is over and n is returned; if the range was cut to 600,
    // the server would go on sending, so 0 stops it.
    const bool endsItself = allTaken && slot && slot->pos >= w.end;
    listener_.rangeComplete();
    return endsItself ? n : 0;
}

int64_t ByteSink::blockSize() const
{
    return Output::blockSize(static_cast<int64_t>(fills_.size()));
}

void ByteSink::gather(HttpConnection& w, Fill& fill, int64_t pos, const char* data, int64_t count, int64_t now)
{
    while (count > 0) {
        if (fill.block.empty()) {
            fill.start = pos;
            fill.since = now;
            // No bigger than what is left of the range: a small file must not
            // cost a whole block.
            int64_t size = blockSize();
            const RangeSlot* slot = ranges_.find(w.id);
            if (slot && slot->end != RangeScheduler::openEnd)
                size = std::min(size, std::max<int64_t>(slot->end - pos, count));
            else if (ranges_.totalLength >= 0)
                size = std::min(size, std::max<int64_t>(ranges_.totalLength - pos, count));
            const auto room = static_cast<size_t>(std::max<int64_t>(size, 1));
            fill.block = output_ ? output_->takeBlock(room) : std::string();
            if (!output_)
                fill.block.reserve(room);
        }
        // The capacity serves as the block's size limit, so append never reallocates. With 100
        // bytes of room and 300 to store, 100 fill and flush this block and the other 200 start a
        // new one at the advanced pos.
        const auto room = static_cast<int64_t>(fill.block.capacity() - fill.block.size());
        const int64_t part = std::min(room, count);
        fill.block.append(data, static_cast<size_t>(part));
        data += part;
        pos += part;
        count -= part;
        if (fill.block.size() == fill.block.capacity())
            flush(fill);
    }
}

void ByteSink::flush(uint32_t id)
{
    auto found = fills_.find(id);
    if (found != fills_.end())
        flush(found->second);
}

void ByteSink::flushIfOlder(uint32_t id, int64_t before)
{
    auto found = fills_.find(id);
    if (found != fills_.end() && !found->second.block.empty() && found->second.since <= before)
        flush(found->second);
}

void ByteSink::flushAll()
{
    for (auto& [id, fill] : fills_)
        flush(fill);
}

void ByteSink::flush(Fill& fill)
{
    if (fill.block.empty())
        return;
    std::string bytes = std::move(fill.block);
    // A moved-from string has unspecified content, while an empty block is the sign that no block
    // is being filled.
    fill.block.clear();
    // No completion will follow for dropped bytes, so they leave the count here.
    if (phase_ == DownloadPhase::Restarting) {
        unwrittenBytes_ -= static_cast<int64_t>(bytes.size());
        return;
    }
    const int64_t offset = fill.start;
    fill.start += static_cast<int64_t>(bytes.size());
    // Held bytes stay in unwrittenBytes_, so a file that is slow to open also pauses the
    // transfers.
    if (phase_ == DownloadPhase::Probing || phase_ == DownloadPhase::Opening || !output_)
        held_.push_back({offset, std::move(bytes)});
    else
        write(offset, std::move(bytes));
}

std::string ByteSink::takeSample(uint32_t id)
{
    auto found = fills_.find(id);
    return found == fills_.end() ? std::string() : std::move(found->second.sample);
}

void ByteSink::open(const std::string& path, NameOrigin origin, bool truncate, bool fullAllocation, int64_t length,
                    const DownloadFile::Record& record)
{
    output_ = std::make_shared<Output>(engine_.workPool(), path);
    auto opened = [this, keep = listener_.hold(), counted = record != nullptr](std::error_code error) {
        if (counted)
            --writesInFlight_;
        listener_.fileOpened(error);
    };
    // Counted as a write until it opened, so that a stop waits for an open
    // that waits for its record.
    if (record)
        ++writesInFlight_;
    DownloadFile::open(output_, origin, truncate, fullAllocation, length, record, std::move(opened));
}

// Needs an output, since write() uses output_ unchecked.
void ByteSink::writeHeld()
{
    std::vector<Held> held = std::move(held_);
    held_.clear();
    for (Held& block : held)
        write(block.offset, std::move(block.bytes));
}

void ByteSink::write(int64_t offset, std::string bytes)
{
    ++writesInFlight_;
    // Measured before the move empties the string.
    const auto length = static_cast<int64_t>(bytes.size());
    output_->write(static_cast<uint64_t>(offset), std::move(bytes),
                   [this, keep = listener_.hold(), offset, length](std::error_code error) {
                       onWritten(offset, length, error);
                   });
}

void ByteSink::onWritten(int64_t offset, int64_t length, std::error_code error)
{
    --writesInFlight_;
    // Only the write that crosses half the window reports it: were the window 100, going from 60
    // to 40 would, and from 40 to 20 would not. Failed writes lower the count as well.
    const bool wasFull = unwrittenBytes_ > Output::window / 2;
    unwrittenBytes_ -= length;
    // The writer caught up: paused transfers need not wait for the tick.
    if (wasFull && unwrittenBytes_ <= Output::window / 2 && phase_ == DownloadPhase::Downloading)
        listener_.caughtUp();
    // Bytes written before a restart belong to the file that is emptied.
    if (!error && phase_ != DownloadPhase::Restarting)
        written_.add(offset, offset + length);
    listener_.blockWritten(error);
}

void ByteSink::writeWhole(const std::string& path, NameOrigin origin, bool truncate, bool needsSync,
                          std::function<void(std::error_code, std::error_code)> done)
{
    std::vector<Output::Block> blocks;
    std::vector<IntervalSet::Range> spans;
    int64_t length = 0;
    // Written in file order, the file never has a hole: killed halfway, it
    // holds a prefix of the body that a continued run can take as it is.
    std::stable_sort(held_.begin(), held_.end(), [](const Held& a, const Held& b) { return a.offset < b.offset; });
    for (Held& block : held_) {
        const auto size = static_cast<int64_t>(block.bytes.size());
        length += size;
        // The spans are kept apart because the blocks themselves are moved into the job.
        spans.emplace_back(block.offset, block.offset + size);
        blocks.push_back({static_cast<uint64_t>(block.offset), std::move(block.bytes)});
    }
    held_.clear();
    // Counted as a write, so that a stop waits for it.
    ++writesInFlight_;
    output_ = std::make_shared<Output>(engine_.workPool(), path);
    if (origin == NameOrigin::Program)
        output_->refuseLinks();
    auto keep = listener_.hold();
    Output::Done durable;
    durable_ = !needsSync;
    if (!durable_)
        durable = [this, keep, epoch = fileEpoch_](std::error_code error) { onSettled(epoch, error); };
    output_->writeWhole(
        truncate, std::move(blocks),
        [this, keep, length, spans = std::move(spans), done = std::move(done)](std::error_code opening,
                                                                             std::error_code writing) {
            --writesInFlight_;
            unwrittenBytes_ -= length;
            // Nothing reached the file: the sync that follows has nothing to
            // vouch for, and its failure is no news.
            if (opening)
                newEpoch();
            // All or nothing: after any error no span counts as written, even if some blocks
            // reached the file.
            if (phase_ == DownloadPhase::Verifying && !opening && !writing)
                for (const auto& [start, end] : spans)
                    written_.add(start, end);
            done(opening, writing);
        },
        std::move(durable));
}

void ByteSink::closeOutput(std::function<void(std::error_code)> done)
{
    output_->close(std::move(done));
}

void ByteSink::releaseOutput()
{
    output_.reset();
}

// Unlike reset(), this keeps the connections attached, so they can go on gathering into empty
// blocks.
void ByteSink::dropUnwritten()
{
    output_.reset();
    for (auto& [id, fill] : fills_) {
        fill.block.clear();
        fill.sample.clear();
    }
    held_.clear();
    unwrittenBytes_ = 0;
}

void ByteSink::settle(bool needsSync)
{
    durable_ = !needsSync;
    if (durable_)
        return;
    output_->settle([this, keep = listener_.hold(), epoch = fileEpoch_](std::error_code error) {
        onSettled(epoch, error);
    });
}

// A sync requested in epoch 3 is ignored once newEpoch() has made it 4. On failure durable_ stays
// false, yet the listener is still told.
void ByteSink::onSettled(uint64_t epoch, std::error_code error)
{
    if (epoch != fileEpoch_)
        return;  // the file was emptied meanwhile
    if (!error)
        durable_ = true;
    listener_.dataDurable(error);
}

bool ByteSink::limited() const
{
    return limiter_.rate >= 1 || client(engine_).overallLimit().rate >= 1;
}

bool ByteSink::windowOpen() const
{
    // Tested before a delivery is taken, so the count can pass the window by the size of that
    // delivery.
    return unwrittenBytes_ <= Output::window;
}

bool ByteSink::paceAllows(int64_t now)
{
    return limiter_.mayTransfer(now) && client(engine_).overallLimit().mayTransfer(now);
}

}  // namespace tulvo::http
