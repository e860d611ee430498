// Layered option sets: a download's own values over the global set, over the
// option table's defaults. Values are texts; the table validates them.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/option_table.h"

namespace tulvo {

// Name and value pairs in arrival order, duplicates kept.
using OptionPairs = std::vector<std::pair<std::string, std::string>>;

class Options {
public:
    Options();
    explicit Options(std::shared_ptr<const Options> parent);
    // The index points into own_, so a copy makes its own.
    Options(const Options& other);
    Options& operator=(const Options& other);

    // Own value, else the nearest parent's, else the table default, else "".
    std::string get(std::string_view name) const;
    bool getBool(std::string_view name) const;
    // Integer and size options; 0 when the text cannot be read.
    int64_t getInt(std::string_view name) const;
    double getDouble(std::string_view name) const;
    bool isEmpty(std::string_view name) const;
    bool hasLocal(std::string_view name) const;

    // Validates through the option table, rewrites old names and ignores
    // retired ones; throws Error 28 and leaves the set unchanged on refusal.
    void set(std::string_view name, std::string_view value);
    // List options accumulate (line feed between values); others go to set.
    void append(std::string_view name, std::string_view value);
    // append of each pair in order; the first refusal stops it.
    void apply(const OptionPairs& pairs);
    void erase(std::string_view name);
    // A copy without parent that answers get like this set.
    std::shared_ptr<Options> flatten() const;

    const std::shared_ptr<const Options>& parent() const { return parent_; }
    const std::map<std::string, std::string, std::less<>>& own() const { return own_; }
    // Changes with every change of the own values, and differs between sets
    // made apart: equal revisions mean equal own values.
    uint64_t revision() const { return revision_; }
    // Grows with every change of any set's own values (not with new sets):
    // what was read from options stays valid while it stands still.
    static uint64_t changes();

private:
    // A value and the number of its table row; every own value has a row.
    struct Own {
        size_t row;
        const std::string* value;
    };

    void changed();
    void reindex();
    const std::string* ownValue(size_t row) const;
    // The value get copies; valid until this set or a parent changes.
    std::string_view view(std::string_view name) const;

    std::shared_ptr<const Options> parent_;
    std::map<std::string, std::string, std::less<>> own_;
    // own_ by row, ordered by row, and a bit for each row it holds: most
    // reads fall through to the default, and pass each set on one bit.
    std::vector<Own> index_;
    std::array<uint64_t, (kOptionRowLimit + 63) / 64> ownRows_{};
    uint64_t revision_ = 0;
};

// Retired and renamed options given before logging was set up are warned
// about here, once logging exists; later ones are logged at once.
void logPendingOptionWarnings();

}  // namespace tulvo
