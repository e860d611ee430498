// What the eDonkey side remembers across runs, in "ed2k/state.db": the
// client's own user hash, meta values such as the Kad routing state, the
// credits of other clients and each download's progress (verified parts and
// the 16 KiB blocks present in the others). The store never throws: a failure
// is logged and answered as a closed store answers.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/gid.h"

namespace tulvo {
class Database;
}

namespace tulvo::ed2k {

struct CreditEntry {
    std::string userHash;  // 16 bytes
    uint64_t uploaded = 0;
    uint64_t downloaded = 0;
};

struct Ed2kProgress {
    Gid gid = 0;
    std::string fileHash;  // 16 bytes
    int64_t fileSize = 0;
    std::string link;
    std::string path;
    int64_t modifiedTime = 0;  // the output's last-write time, whole seconds
    bool complete = false;
    int64_t sharingTime = 0;  // seconds shared so far
    std::vector<bool> verified;  // one bit per part
    std::vector<std::pair<int64_t, int64_t>> ranges;  // [begin, end) present, ascending
};

class Ed2kStateStore {
public:
    // Opens (creating or migrating) the database; a failure leaves it closed.
    explicit Ed2kStateStore(const std::string& path);
    ~Ed2kStateStore();
    Ed2kStateStore(Ed2kStateStore&& other) noexcept;
    Ed2kStateStore& operator=(Ed2kStateStore&& other) noexcept;
    Ed2kStateStore(const Ed2kStateStore&) = delete;
    Ed2kStateStore& operator=(const Ed2kStateStore&) = delete;

    bool isOpen() const { return db_ != nullptr; }

    std::string getMeta(const std::string& key);
    void setMeta(const std::string& key, const std::string& value);
    // The stored hash, or a new one stored for next time; a closed store makes
    // one for this run only (and says so once).
    std::string loadUserHash();

    std::vector<CreditEntry> loadCredits();
    void saveCredits(const std::vector<CreditEntry>& entries);

    std::optional<Ed2kProgress> loadProgress(Gid gid);
    void saveProgress(const Ed2kProgress& progress);
    void removeProgress(Gid gid);

    // Bit i in byte i / 8 under 0x80 >> (i % 8); bits past the blob read as 0.
    static std::string packBits(const std::vector<bool>& bits);
    static std::vector<bool> unpackBits(const std::string& blob, size_t count);

private:
    std::unique_ptr<Database> db_;
    std::string transientUserHash_;
};

}  // namespace tulvo::ed2k
