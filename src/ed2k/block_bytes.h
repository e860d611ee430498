// Bytes of a block read from the file for upload. Allocated without being
// cleared, since the read that fills them writes every byte: clearing a
// string of a block's length first cost a pass over memory per block.
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>
#include <utility>

namespace tulvo::ed2k {

class BlockBytes {
public:
    BlockBytes() = default;
    explicit BlockBytes(size_t size) : bytes_(size > 0 ? new char[size] : nullptr), size_(size) {}
    BlockBytes(BlockBytes&& other) noexcept : bytes_(std::move(other.bytes_)), size_(std::exchange(other.size_, 0)) {}
    BlockBytes& operator=(BlockBytes&& other) noexcept
    {
        bytes_ = std::move(other.bytes_);
        size_ = std::exchange(other.size_, 0);
        return *this;
    }

    char* data() { return bytes_.get(); }
    const char* data() const { return bytes_.get(); }
    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    std::string_view view() const { return {bytes_.get(), size_}; }

private:
    std::unique_ptr<char[]> bytes_;
    size_t size_ = 0;
};

}  // namespace tulvo::ed2k
