// A small memo of the last texts a pure function was given and what it gave
// back, for functions a download calls again and again with the same few
// texts. Not shared between threads: keep one per thread.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

namespace tulvo {

template <typename Value, size_t Size>
class Recent {
public:
    // The remembered result for text, else make(text), remembered in place
    // of the oldest.
    template <typename Make>
    const Value& get(std::string_view text, Make&& make)
    {
        for (const Entry& entry : entries_)
            if (entry.used && entry.text == text)
                return entry.value;
        Entry& slot = entries_[next_];
        next_ = (next_ + 1) % Size;
        slot.text.assign(text);
        slot.value = make(slot.text);
        slot.used = true;
        return slot.value;
    }

private:
    struct Entry {
        std::string text;
        Value value{};
        bool used = false;
    };
    std::array<Entry, Size> entries_;
    size_t next_ = 0;
};

}  // namespace tulvo
