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

// Spare blocks are capped by their bytes: a quarter of the window.
constexpr int64_t kSpareBytes = Output::window / 4;

}  // namespace

struct Output::Spares {
    std::vector<std::string> blocks;
    int64_t bytes = 0;

    void keep(std::string block)
    {
        const auto size = static_cast<int64_t>(block.capacity());
        if (size < minBlock || bytes + size > kSpareBytes)
            return;
        block.clear();
        bytes += size;
        blocks.push_back(std::move(block));
    }
};

Output::Output(WorkPool& pool, std::string path)
    : pool_(pool), queue_(pool.makeQueue()), path_(std::move(path)), file_(std::make_shared<File>()),
      spares_(std::make_shared<Spares>())
{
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
    queue_.post([pool = &pool_, file = file_, path = path_, truncate, fullAllocation, length,
                 done = std::move(done)]() mutable {
        auto ec = guarded([&] {
            if (auto failed = file->open(path, truncate))
                return failed;
            return length >= 1 ? file->allocate(length, fullAllocation) : std::error_code{};
        });
        pool->complete([done = std::move(done), ec] { done(ec); });
    });
}

void Output::write(uint64_t offset, std::string bytes, Done done)
{
    queue_.post([pool = &pool_, file = file_, spares = spares_, offset, bytes = std::move(bytes),
                 done = std::move(done)]() mutable {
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
        pool->complete([done = std::move(done), ec, spares = std::move(spares), spent = std::move(bytes)]() mutable {
            spares->keep(std::move(spent));
            done(ec);
        });
    });
}

void Output::settle(Done durable)
{
    Durability& durability = pool_.durability();
    const uint64_t ticket = durability.expect(std::move(durable));
    queue_.post([&durability, file = file_, ticket] { durability.hand(ticket, file->syncHandle()); });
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
        bool truncate;
        std::vector<Block> blocks;
        WholeDone done;
        std::error_code opening;
        std::error_code writing;
    };
    auto whole = std::make_shared<Whole>(Whole{file_, path_, truncate, std::move(blocks), std::move(done), {}, {}});
    Durability* durability = durable ? &pool_.durability() : nullptr;
    const uint64_t ticket = durability ? durability->expect(std::move(durable)) : 0;
    pool_.gather(
        [whole] {
            whole->opening = guarded([&] { return whole->file->open(whole->path, whole->truncate); });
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
            if (durability)
                durability->hand(ticket, whole->opening || whole->writing ? -1 : whole->file->syncHandle());
            if (!whole->opening) {
                const std::error_code closing = guarded([&] { return whole->file->close(); });
                if (!whole->writing)
                    whole->writing = closing;
            }
            pool->complete([whole] { whole->done(whole->opening, whole->writing); });
        });
}

}  // namespace tulvo
