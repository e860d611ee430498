#include "engine/output.h"

#include <new>
#include <utility>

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

}  // namespace

Output::Output(WorkPool& pool, std::string path)
    : pool_(pool), queue_(pool.makeQueue()), path_(std::move(path)), file_(std::make_shared<File>())
{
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

void Output::write(uint64_t offset, std::string bytes, WriteDone done)
{
    queue_.post([pool = &pool_, file = file_, offset, bytes = std::move(bytes),
                 done = std::move(done)]() mutable {
        auto ec = guarded([&] {
            if (!file->isOpen())
                return std::make_error_code(std::errc::bad_file_descriptor);
            return file->write(offset, bytes.data(), bytes.size());
        });
        bytes.clear();
        pool->complete([done = std::move(done), ec, spent = std::move(bytes)]() mutable {
            done(ec, std::move(spent));
        });
    });
}

void Output::close(Done done)
{
    file_->abort.exchange(true);
    queue_.post([pool = &pool_, file = file_, done = std::move(done)]() mutable {
        auto ec = guarded([&] { return file->close(); });
        pool->complete([done = std::move(done), ec] { done(ec); });
    });
}

void Output::writeWhole(bool truncate, std::vector<Block> blocks, WholeDone done)
{
    // What the two steps share: the writes go in the first, the sync and close
    // in the second, after the other files gathered with this one are written.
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
        [whole, pool = &pool_] {
            if (!whole->opening) {
                const std::error_code closing = guarded([&] { return whole->file->close(); });
                if (!whole->writing)
                    whole->writing = closing;
            }
            pool->complete([whole] { whole->done(whole->opening, whole->writing); });
        });
}

}  // namespace tulvo
