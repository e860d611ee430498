#include "engine/output.h"

#include <algorithm>
#include <new>
#include <utility>
#include <vector>

#include "engine/durability.h"
#include "engine/file.h"

namespace tulvo {

namespace {

// A job must not throw across the pool: every failure becomes its error code.
template <typename Work>
std::error_code guarded(Work&& work) noexcept
{
    try {
        return work();
    } catch (const std::system_error& e) {
        return e.code();
    } catch (const std::bad_alloc&) {
        return std::make_error_code(std::errc::not_enough_memory);
    } catch (...) {
        return std::make_error_code(std::errc::io_error);
    }
}

// The sync thread takes a descriptor of the file's own, so that the file can
// close now. When none is left to be had (the process or the system is out
// of them), the file is synced here, on the pool, before it closes: a file
// must not be reported as not synced because descriptors ran short.
void handToSync(Durability& durability, uint64_t ticket, File& file)
{
    const int fd = file.syncHandle();
    if (fd < 0 && file.isWritable())
        durability.report(ticket, file.flush());
    else
        durability.hand(ticket, fd);
}

}  // namespace

struct Output::Spares {
    std::vector<std::string> blocks;
    int64_t bytes = 0;
    // Capped by their bytes: a quarter of the bound.
    int64_t cap = window / 4;

    void keep(std::string block)
    {
        const auto size = static_cast<int64_t>(block.capacity());
        if (size < minBlock || bytes + size > cap)
            return;
        block.clear();
        bytes += size;
        blocks.push_back(std::move(block));
    }
};

// Loop side only: what admitted bytes wait for their write, and who to wake.
struct Output::Pressure {
    int64_t bound = window;
    int64_t unwritten = 0;
    // The bound was reached since the last resume.
    bool reached = false;
    std::function<void()> resume;

    void admit(int64_t bytes)
    {
        unwritten += bytes;
        reached = reached || unwritten >= bound;
    }

    void written(int64_t bytes)
    {
        unwritten -= std::min(unwritten, bytes);
        if (reached && unwritten <= bound / 2) {
            reached = false;
            if (resume)
                resume();
        }
    }
};

Output::Output(WorkPool& pool, std::string path)
    : pool_(pool), queue_(pool.makeQueue()), path_(std::move(path)), file_(std::make_shared<File>()),
      spares_(std::make_shared<Spares>()), pressure_(std::make_shared<Pressure>())
{
}

void Output::setBound(int64_t bytes)
{
    pressure_->bound = std::max<int64_t>(bytes, minBlock);
    spares_->cap = pressure_->bound / 4;
}

int64_t Output::bound() const
{
    return pressure_->bound;
}

void Output::admit(int64_t bytes)
{
    pressure_->admit(bytes);
}

int64_t Output::unwritten() const
{
    return pressure_->unwritten;
}

bool Output::full() const
{
    return pressure_->unwritten >= pressure_->bound;
}

void Output::onRoom(std::function<void()> resume)
{
    pressure_->resume = std::move(resume);
}

int64_t Output::blockSize(int64_t fillers)
{
    // Half the window over the connections filling blocks, so that the other
    // half holds the blocks being written.
    return std::clamp<int64_t>(window / (2 * std::max<int64_t>(1, fillers)), minBlock, maxBlock);
}

std::string Output::takeBlock(size_t size)
{
    auto& blocks = spares_->blocks;
    for (auto it = blocks.rbegin(); it != blocks.rend(); ++it) {
        if (it->capacity() < size)
            continue;
        std::string block = std::move(*it);
        blocks.erase(std::next(it).base());
        spares_->bytes -= static_cast<int64_t>(block.capacity());
        return block;
    }
    std::string block;
    block.reserve(size);
    return block;
}

Output::~Output() = default;

void Output::open(bool truncate, bool fullAllocation, int64_t length, Done done)
{
    queue_.post([pool = &pool_, file = file_, path = path_, follow = followLinks_, truncate, fullAllocation, length,
                 done = std::move(done)]() mutable {
        auto ec = guarded([&] {
            if (auto failed = file->open(path, truncate, follow))
                return failed;
            return length >= 1 ? file->allocate(length, fullAllocation) : std::error_code{};
        });
        pool->complete([done = std::move(done), ec] { done(ec); });
    });
}

void Output::write(uint64_t offset, std::string bytes, Done done)
{
    write(offset, std::move(bytes), std::move(done), Tap());
}

void Output::write(uint64_t offset, std::string bytes, Done done, Tap tap)
{
    queue_.post([pool = &pool_, file = file_, spares = spares_, pressure = pressure_, offset,
                 bytes = std::move(bytes), done = std::move(done), tap = std::move(tap)]() mutable {
        auto ec = guarded([&] {
            if (!file->isOpen())
                return std::make_error_code(std::errc::bad_file_descriptor);
            auto failed = file->write(offset, bytes.data(), bytes.size());
            // The write-back starts now rather than when the kernel gets to
            // it: the sync after the last block then waits for little.
            if (!failed)
                file->startWriteback(offset, bytes.size());
            return failed;
        });
        if (tap)
            tap(offset, bytes);
        pool->complete([done = std::move(done), ec, spares = std::move(spares), pressure = std::move(pressure),
                        spent = std::move(bytes)]() mutable {
            const auto size = static_cast<int64_t>(spent.size());
            spares->keep(std::move(spent));
            // The download hears of its write before it is told there is room.
            done(ec);
            pressure->written(size);
        });
    });
}

void Output::run(Work work, Done done)
{
    queue_.post([pool = &pool_, file = file_, work = std::move(work), done = std::move(done)]() mutable {
        auto ec = guarded([&] { return work(*file); });
        // The work's captures go on the loop, with its completion.
        pool->complete([done = std::move(done), work = std::move(work), ec] { done(ec); });
    });
}

void Output::settle(Done durable)
{
    Durability& durability = pool_.durability();
    const uint64_t ticket = durability.expect(std::move(durable));
    queue_.post([&durability, file = file_, ticket] { handToSync(durability, ticket, *file); });
}

void Output::close(Done done)
{
    file_->abort.exchange(true);
    queue_.post([pool = &pool_, file = file_, done = std::move(done)]() mutable {
        auto ec = guarded([&] { return file->close(); });
        pool->complete([done = std::move(done), ec] { done(ec); });
    });
}

void Output::writeWhole(bool truncate, std::vector<Block> blocks, WholeDone done, Done durable)
{
    // What the two steps share: the writes go in the first, the hand-over to
    // the sync and the close in the second, after the other files gathered
    // with this one are written.
    struct Whole {
        std::shared_ptr<File> file;
        std::string path;
        bool follow;
        bool truncate;
        std::vector<Block> blocks;
        WholeDone done;
        std::error_code opening;
        std::error_code writing;
    };
    auto whole = std::make_shared<Whole>(Whole{file_, path_, followLinks_, truncate, std::move(blocks), std::move(done), {}, {}});
    Durability* durability = durable ? &pool_.durability() : nullptr;
    const uint64_t ticket = durability ? durability->expect(std::move(durable)) : 0;
    pool_.gather(
        [whole] {
            whole->opening = guarded([&] { return whole->file->open(whole->path, whole->truncate, whole->follow); });
            if (!whole->opening) {
                whole->writing = guarded([&] {
                    for (const Block& block : whole->blocks)
                        if (auto failed = whole->file->write(block.offset, block.bytes.data(), block.bytes.size()))
                            return failed;
                    return std::error_code{};
                });
            }
            whole->blocks = {};
        },
        [whole, pool = &pool_, durability, ticket] {
            const bool failed = whole->opening || whole->writing;
            if (durability && !failed)
                handToSync(*durability, ticket, *whole->file);
            if (!whole->opening) {
                const std::error_code closing = guarded([&] { return whole->file->close(); });
                if (!whole->writing)
                    whole->writing = closing;
            }
            pool->complete([whole] { whole->done(whole->opening, whole->writing); });
            // Reported after done: the owner has heard of the failure first
            // and may have moved on from this file.
            if (durability && failed)
                durability->hand(ticket, -1);
        });
}

}  // namespace tulvo
