// The option table: every option the program knows, with its type, default,
// where it may be changed, its help text, range and choices. Constant data;
// the parsers, the usage text, option sets and the RPC calls read it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace tulvo {

enum class OptionType : int32_t {
    Bool = 0,
    Integer = 1,
    Size = 2,
    Number = 3,
    String = 4,
    Path = 5,
    Enum = 6,
    List = 7,
};

// Bits of OptionDef::flags. A row with neither PerTask nor Global can be set
// only at start-up.
struct OptionFlag {
    static constexpr uint64_t PerTask = 1;
    static constexpr uint64_t Live = 2;
    static constexpr uint64_t Global = 4;
    static constexpr uint64_t Secret = 8;
};

struct OptionDef {
    std::string_view name;
    int32_t shortName;  // 0: none; only the low byte is compared
    OptionType type;
    std::string_view defaultValue;
    uint64_t flags;
    std::string_view tag;  // help tag without "#"
    std::string_view help;
    int64_t min;  // Integer and Size only, inclusive
    int64_t max;
    std::string_view choices;  // Enum only, joined by "|"

    bool has(uint64_t flag) const { return (flags & flag) != 0; }
};

std::span<const OptionDef> optionTable();
// Rows the table may grow to: option sets keep a bit per row.
inline constexpr size_t kOptionRowLimit = 192;
// A row's place in the table.
size_t optionRowNumber(const OptionDef& row);

// Exact, case-sensitive name match; null when the table has no such row.
const OptionDef* findOption(std::string_view name);
const OptionDef* findShortOption(int32_t letter);

// Names the program no longer has: accepted and ignored so that old command
// lines and configuration files keep working.
bool isRetiredOption(std::string_view name);
// Retired names (and old boolean aliases) that may be given without a value.
bool isRetiredBoolOption(std::string_view name);
// Why a retired name is refused instead of ignored when it asks for
// something (a value other than empty or "false"); empty for the others.
std::string_view retiredRefusal(std::string_view name);

// A retired name that still acts through the option that replaced it: the
// value given passes on, or, for a fixed value, the old flag set (anything
// but "false") sets the new option to that value.
struct RenamedOption {
    std::string_view name;
    std::string_view replacement;
    std::string_view fixedValue;  // empty: the value given passes on
};
// Null for a name that was not renamed.
const RenamedOption* renamedOption(std::string_view name);

}  // namespace tulvo
