// What the eDonkey tests share: file contents with a known pattern, the
// link of some bytes as rhash makes it, and a real engine with state and
// download directories of its own on which eDonkey tasks run.
#pragma once

#include <cstdint>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/options.h"
#include "ed2k/ed2k_link.h"
#include "ed2k/ed2k_task.h"
#include "ed2k/md4.h"
#include "ed2k/part_map.h"
#include "engine/engine.h"
#include "support/run_until.h"
#include "support/temp_dir.h"

namespace tulvo::ed2k::fixtures {

// An engine whose eDonkey node listens on any free ports (tests run beside
// each other and beside real clients) and never searches for a UPnP gateway
// (that stays inside the end-to-end tests' namespaces).
inline std::unique_ptr<Engine> makeNodeEngine(const test::TempDir& dir, const OptionPairs& extra = {})
{
    auto options = std::make_shared<Options>();
    options->apply({{"enable-rpc", "true"}, {"state-dir", dir.path()}, {"ed2k-listen-port", "0"},
                    {"ed2k-udp-listen-port", "0"}, {"ed2k-port-mapping", "false"}});
    options->apply(extra);
    return std::make_unique<Engine>(options);
}

inline std::string patternBytes(int64_t size, int seed)
{
    std::string bytes(static_cast<size_t>(size), '\0');
    uint32_t x = 2463534242u + static_cast<uint32_t>(seed);
    for (char& c : bytes) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = static_cast<char>(x);
    }
    return bytes;
}

inline void writeFile(const std::string& path, const std::string& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline std::vector<std::string> partHashesOf(const std::string& data)
{
    std::vector<std::string> hashes;
    const auto size = static_cast<int64_t>(data.size());
    if (hashSetLength(size) == 0)
        return hashes;
    for (int64_t begin = 0; begin < size; begin += partSize)
        hashes.push_back(md4(std::string_view(data).substr(static_cast<size_t>(begin), partSize)));
    if (hashes.size() < hashSetLength(size))
        hashes.push_back(md4(""));
    return hashes;
}

// The link of the data as rhash makes it; with part hashes when asked.
inline Ed2kLink linkOf(const std::string& name, const std::string& data, bool withPartHashes)
{
    Ed2kLink link;
    link.name = name;
    link.size = data.size();
    const std::vector<std::string> hashes = partHashesOf(data);
    link.fileHash = hashes.empty() ? md4(data) : ed2kRootHash(hashes);
    if (withPartHashes)
        link.partHashes = hashes;
    return link;
}

struct Bench {
    explicit Bench(const OptionPairs& more = {}) : global(std::make_shared<Options>())
    {
        global->apply({{"enable-rpc", "true"}, {"state-dir", state.path()}, {"dir", downloads.path()},
                       {"ed2k-listen-port", "14662"}, {"ed2k-port-mapping", "false"}});  // no UPnP search from unit tests
        global->apply(more);
        engine = std::make_unique<Engine>(global);
        engine->addListener([this](Event event, const Task&) { events.push_back(event); });
    }

    std::shared_ptr<Ed2kTask> task(Ed2kLink link, const OptionPairs& own = {}, Gid gid = 0)
    {
        auto options = std::make_shared<Options>(global);
        options->apply(own);
        return std::make_shared<Ed2kTask>(*engine, gid != 0 ? gid : ++lastGid, options, std::move(link));
    }

    bool runUntil(const std::function<bool()>& done) { return tulvo::test::runUntil(engine->ioContext(), done); }

    bool stop(const std::shared_ptr<Ed2kTask>& task)
    {
        bool stopped = false;
        task->stop(false, [&] { stopped = true; });
        return runUntil([&] { return stopped; });
    }

    tulvo::test::TempDir state;
    tulvo::test::TempDir downloads;
    std::shared_ptr<Options> global;
    std::unique_ptr<Engine> engine;
    std::vector<Event> events;
    Gid lastGid = 0x100;
};

}  // namespace tulvo::ed2k::fixtures
