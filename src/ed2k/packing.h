// zlib packing of eD2k data: whole packed packets and Kad datagrams
// (inflatePacked), upload blocks (deflatePacked), and blocks a peer sends
// packed in pieces (Inflater). Nothing here throws: a failure is false with
// an empty output, and the caller decides what it means.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace tulvo::ed2k {

// Unpacks one packed block piece by piece; one zlib stream per block.
class Inflater {
public:
    Inflater();
    ~Inflater();
    Inflater(const Inflater&) = delete;
    Inflater& operator=(const Inflater&) = delete;

    // Feeds the next packed piece of the block that begins at blockBegin; a
    // new begin starts a new stream. True with the bytes made (possibly none
    // yet), false when the data is bad or would exceed largestOutput.
    bool inflateChunk(std::string& out, std::string_view packed, int64_t blockBegin, size_t largestOutput);

    bool active() const { return active_; }
    uint64_t produced() const { return produced_; }
    void reset();

private:
    struct Stream;
    void end();

    std::unique_ptr<Stream> stream_;
    int64_t blockBegin_ = 0;
    uint64_t produced_ = 0;
    bool active_ = false;
};

// One whole zlib stream: true only when it ends within largestOutput, uses
// all the input and makes at least one byte.
bool inflatePacked(std::string& out, std::string_view packed, size_t largestOutput);

// True only when the packed form is smaller than the data.
bool deflatePacked(std::string& out, std::string_view data);

}  // namespace tulvo::ed2k
