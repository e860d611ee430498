// GIDs come from one process-wide MT19937-64, seeded once from the system's
// random source. Uniqueness against known tasks is the caller's test.
#include "core/gid.h"

#include <mutex>
#include <random>

#include <fmt/format.h>

#include "core/text.h"

namespace tulvo {

namespace {

std::mt19937_64& generator()
{
    static std::mt19937_64 engine = [] {
        std::random_device device;
        return std::mt19937_64(static_cast<std::mt19937_64::result_type>(device()));
    }();
    return engine;
}

// Draws are cheap; the lock keeps a stray draw from another thread from
// tearing the generator's state.
std::mutex drawMutex;

}  // namespace

Gid newGid()
{
    std::lock_guard lock(drawMutex);
    auto& engine = generator();
    Gid gid = 0;
    while (gid == 0)
        gid = engine();
    return gid;
}

std::string formatGid(Gid gid)
{
    return fmt::format("{:016x}", gid);
}

std::optional<Gid> parseGid(std::string_view text)
{
    if (text.size() != 16)
        return std::nullopt;
    Gid value = 0;
    for (char c : text) {
        const int digit = hexValue(c);
        if (digit < 0)
            return std::nullopt;
        value = (value << 4) | static_cast<Gid>(digit);
    }
    if (value == 0)
        return std::nullopt;
    return value;
}

}  // namespace tulvo
