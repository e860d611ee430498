// zlib behind the packing helpers.
#include "ed2k/packing.h"

#include <limits>

#include <zlib.h>

namespace tulvo::ed2k {

namespace {

// zlib counts in 32 bits; larger buffers are never eD2k data.
bool fitsZlib(size_t size) { return size <= std::numeric_limits<uInt>::max(); }

}  // namespace

struct Inflater::Stream {
    z_stream z{};
};

Inflater::Inflater() : stream_(std::make_unique<Stream>()) {}

Inflater::~Inflater() { end(); }

void Inflater::end()
{
    // The flag says whether zlib holds memory for this stream, so end may be called in any state
    // and frees it once.
    if (active_)
        inflateEnd(&stream_->z);
    active_ = false;
}

void Inflater::reset()
{
    end();
    stream_->z = z_stream{};
    blockBegin_ = 0;
    produced_ = 0;
}

bool Inflater::inflateChunk(std::string& out, std::string_view packed, int64_t blockBegin, size_t largestOutput)
{
    out.clear();
    if (largestOutput == 0 || packed.empty() || !fitsZlib(packed.size()) || !fitsZlib(largestOutput))
        return false;
    // A piece continues the stream only while it is open and the begin is the same. After a
    // finished or failed stream active_ is false, so another piece with that begin starts from
    // scratch.
    if (!active_ || blockBegin_ != blockBegin) {
        end();
        stream_->z = z_stream{};
        if (inflateInit(&stream_->z) != Z_OK)
            return false;
        active_ = true;
        blockBegin_ = blockBegin;
        produced_ = 0;
    }
    z_stream& z = stream_->z;
    out.resize(largestOutput);
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(packed.data()));
    z.avail_in = static_cast<uInt>(packed.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(largestOutput);
    int result = inflate(&z, Z_SYNC_FLUSH);
    // Counted before the probe below, which points avail_out at its own single byte.
    const size_t made = largestOutput - z.avail_out;
    if (result == Z_OK && z.avail_out == 0) {
        // The room is full: the block fits only if zlib holds nothing more.
        unsigned char probe = 0;
        z.next_out = &probe;
        z.avail_out = 1;
        result = inflate(&z, Z_SYNC_FLUSH);
        // A byte in the probe means the data exceeds largestOutput. Z_BUF_ERROR only says that
        // zlib could make no progress, which is normal between pieces, so the stream stays open.
        if (z.avail_out == 0)
            result = Z_DATA_ERROR;
        else if (result == Z_BUF_ERROR)
            result = Z_OK;
    }
    // Input left over after the stream's end counts as bad data too.
    if (z.avail_in != 0 || (result != Z_OK && result != Z_STREAM_END)) {
        end();
        out.clear();
        return false;
    }
    produced_ += made;
    out.resize(made);
    // Ending the stream leaves produced_ as it is, so the total can still be read after the last
    // piece.
    if (result == Z_STREAM_END)
        end();
    return true;
}

bool inflatePacked(std::string& out, std::string_view packed, size_t largestOutput)
{
    out.clear();
    if (!fitsZlib(packed.size()) || !fitsZlib(largestOutput))
        return false;
    z_stream z{};
    if (inflateInit(&z) != Z_OK)
        return false;
    out.resize(largestOutput);
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(packed.data()));
    z.avail_in = static_cast<uInt>(packed.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(largestOutput);
    // With Z_FINISH one call must reach the end of the stream; a cut-off input or too little room
    // gives some other result.
    const int result = inflate(&z, Z_FINISH);
    const size_t made = largestOutput - z.avail_out;
    inflateEnd(&z);
    if (result != Z_STREAM_END || z.avail_in != 0 || made == 0) {
        out.clear();
        return false;
    }
    out.resize(made);
    return true;
}

bool deflatePacked(std::string& out, std::string_view data)
{
    out.clear();
    if (!fitsZlib(data.size()))
        return false;
    // At this capacity compress2 cannot run out of room. It then overwrites size with the length
    // really used.
    uLongf size = compressBound(static_cast<uLong>(data.size()));
    out.resize(size);
    const int result = compress2(reinterpret_cast<Bytef*>(out.data()), &size,
                                 reinterpret_cast<const Bytef*>(data.data()), static_cast<uLong>(data.size()),
                                 Z_DEFAULT_COMPRESSION);
    // An equal length is refused as well: 100 bytes that pack to 100 give false.
    if (result != Z_OK || size >= data.size()) {
        out.clear();
        return false;
    }
    out.resize(size);
    return true;
}

}  // namespace tulvo::ed2k
