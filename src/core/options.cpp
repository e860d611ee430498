// Option sets: reads fall back through parents to the table default; writes
// are validated and canonicalised by the table row.
#include "core/options.h"

#include <algorithm>
#include <atomic>
#include <limits>
#include <optional>
#include <mutex>
#include <set>

#include "core/expected_checksum.h"
#include "core/error.h"
#include "core/log.h"
#include "core/option_table.h"
#include "core/text.h"

namespace tulvo {

namespace {

// Retired and renamed option names already warned about, shared by the whole process. The mutex
// guards both containers, since sets on different threads may meet the same old name.
struct WarnedNames {
    std::mutex mutex;
    std::set<std::string, std::less<>> names;
    std::vector<std::string> pending;  // recorded before logging existed
};

WarnedNames& warnedNames()
{
    static WarnedNames instance;
    return instance;
}

// The name alone decides whether a warning is new, so a later call with the same name and another
// reason stays silent. Before logging is up the text is queued for logPendingOptionWarnings;
// otherwise it is logged after the lock is released.
void warnOnce(std::string_view name, std::string_view reason)
{
    auto& w = warnedNames();
    std::string text;
    {
        std::lock_guard lock(w.mutex);
        if (!w.names.emplace(name).second)
            return;
        text = fmt::format("Option --{} is retired; {}", name, reason);
        if (!log::initialized()) {
            w.pending.push_back(std::move(text));
            return;
        }
    }
    log::warn("{}", text);
}

// The message quotes the value, so values with forbidden line breaks must go to refuseLineBreak
// instead.
[[noreturn]] void refuse(const OptionDef& row, std::string_view value, std::string_view reason)
{
    throwError(ErrorCode::BadInput, "Invalid value for --{}: '{}' ({})", row.name, value, reason);
}

// Values that go into request headers or name files: a CR, LF or NUL in one
// would split a header line (curl passes a bare CR on) or put a line break
// into a file name. A list keeps its items one per line, so only an item
// may not hold a line feed.
constexpr std::string_view lineBreaks("\r\n\0", 3);

bool holdsLineBreak(const OptionDef& row, std::string_view value)
{
    // The explicit lengths here and in lineBreaks keep the NUL in the search set; without them the
    // text would end before it.
    if (row.type == OptionType::List)
        return value.find_first_of(std::string_view("\r\0", 2)) != std::string_view::npos;
    if (row.type == OptionType::Path || row.name == "user-agent" || row.name == "referer")
        return value.find_first_of(lineBreaks) != std::string_view::npos;
    return false;
}

[[noreturn]] void refuseLineBreak(const OptionDef& row)
{
    // The value itself is left out: echoing it would carry the line break
    // into the log.
    throwError(ErrorCode::BadInput, "Invalid value for --{}: line breaks and NUL characters are not allowed",
               row.name);
}

// Walks the table's "a|b" list and compares whole pieces. With "debug | info" the first piece is
// "debug", then the prefix up to the bar is dropped and " info" is trimmed to "info". The value
// itself is not trimmed, and an empty value matches nothing because empty pieces are skipped.
bool isEnumChoice(std::string_view choices, std::string_view value)
{
    while (true) {
        size_t bar = choices.find('|');
        std::string_view piece = trim(choices.substr(0, bar));
        if (!piece.empty() && piece == value)
            return true;
        if (bar == std::string_view::npos)
            return false;
        choices.remove_prefix(bar + 1);
    }
}

// Both bounds are inclusive. The number is written back from its parsed form, so " 8 " is stored
// as "8".
std::string validateInteger(const OptionDef& row, std::string_view value)
{
    auto number = parseInteger(trim(value));
    if (!number)
        refuse(row, value, "not an integer");
    if (*number < row.min || *number > row.max)
        refuse(row, value, fmt::format("expected {}..{}", row.min, row.max));
    return std::to_string(*number);
}

// The row's bounds are compared with the parsed byte count, and that count is stored as plain
// decimal without a unit.
std::string validateSize(const OptionDef& row, std::string_view value)
{
    auto bytes = parseSize(value);
    if (!bytes || *bytes < row.min || *bytes > row.max)
        refuse(row, value, "expected a size such as 1M");
    return std::to_string(*bytes);
}

// An empty value is accepted and stored as empty. Other text is stored as typed apart from
// trimming, so no digits are lost by formatting a double again.
std::string validateNumber(const OptionDef& row, std::string_view value)
{
    std::string_view trimmed = trim(value);
    if (trimmed.empty())
        return {};
    auto number = parseDouble(trimmed);
    if (!number || *number < 0)
        refuse(row, value, "expected a non-negative number");
    return std::string(trimmed);
}

std::string validateString(const OptionDef& row, std::string_view value)
{
    // The suffix becomes part of a file name on every platform we write to.
    if (row.name == "incomplete-suffix" && value.find_first_of("/\\:*?\"<>|") != std::string_view::npos)
        refuse(row, value, "expected a file name suffix such as .part");
    // Refused here, before anything is fetched, not after the download.
    if (row.name == "checksum" && !value.empty())
        if (std::string problem = expectedChecksumProblem(value); !problem.empty())
            refuse(row, value, problem);
    return std::string(value);
}

// Returns the text to store, or throws. The line break check must come first, because the later
// refusals echo the value. Path and List values have no further rule and are stored as given.
std::string validate(const OptionDef& row, std::string_view value)
{
    if (holdsLineBreak(row, value))
        refuseLineBreak(row);
    switch (row.type) {
    case OptionType::Bool:
        if (value != "true" && value != "false")
            refuse(row, value, "expected true or false");
        return std::string(value);
    case OptionType::Integer:
        return validateInteger(row, value);
    case OptionType::Size:
        return validateSize(row, value);
    case OptionType::Number:
        return validateNumber(row, value);
    case OptionType::String:
        return validateString(row, value);
    case OptionType::Enum:
        if (!isEnumChoice(row.choices, value))
            refuse(row, value, fmt::format("expected {}", row.choices));
        return std::string(value);
    case OptionType::Path:
    case OptionType::List:
        break;
    }
    return std::string(value);
}

// One counter for every set: a revision is never reused, not even by a set
// made where another one was freed.
std::atomic<uint64_t> lastRevision{0};
// Kept apart from lastRevision because constructing a set takes a new revision but changes no
// stored value.
std::atomic<uint64_t> changeCount{0};

}  // namespace

Options::Options() : revision_(++lastRevision) {}

Options::Options(std::shared_ptr<const Options> parent) : parent_(std::move(parent)), revision_(++lastRevision) {}

// The copy keeps the revision because its own values are equal; its first later change takes a
// fresh one. The index is rebuilt rather than copied, as its pointers would lead into the other
// set's map.
Options::Options(const Options& other) : parent_(other.parent_), own_(other.own_), revision_(other.revision_)
{
    reindex();
}

Options& Options::operator=(const Options& other)
{
    if (this != &other) {
        parent_ = other.parent_;
        own_ = other.own_;
        revision_ = other.revision_;
        reindex();
    }
    return *this;
}

// Must follow every direct write to own_: until it runs, the index and row bits still describe the
// old content.
void Options::changed()
{
    reindex();
    revision_ = ++lastRevision;
    ++changeCount;
}

// Sets one bit per stored row, for example row 70 is bit 6 of word 1. The map is ordered by name,
// so the index must be sorted by row before ownValue can search it.
void Options::reindex()
{
    index_.clear();
    ownRows_.fill(0);
    for (const auto& [name, value] : own_) {
        const OptionDef* def = findOption(name);
        if (!def)
            continue;  // set stores table names only
        const size_t row = optionRowNumber(*def);
        index_.push_back({row, &value});
        ownRows_[row / 64] |= uint64_t{1} << (row % 64);
    }
    std::sort(index_.begin(), index_.end(), [](const Own& a, const Own& b) { return a.row < b.row; });
}

// A set bit guarantees an index entry for the row, which is why the search result is used without
// checking for the end.
const std::string* Options::ownValue(size_t row) const
{
    if ((ownRows_[row / 64] >> (row % 64) & 1) == 0)
        return nullptr;
    auto it = std::lower_bound(index_.begin(), index_.end(), row,
                               [](const Own& own, size_t r) { return own.row < r; });
    return it->value;
}

uint64_t Options::changes() { return changeCount.load(); }

std::string_view Options::view(std::string_view name) const
{
    // Only names of the table are ever stored.
    const OptionDef* def = findOption(name);
    if (!def)
        return {};
    const size_t row = optionRowNumber(*def);
    // The nearest set holding the row wins, even if its value is empty: an own empty value hides
    // the parent's value and the default.
    for (const Options* set = this; set; set = set->parent_.get())
        if (const std::string* value = set->ownValue(row))
            return *value;
    return def->defaultValue;
}

std::string Options::get(std::string_view name) const
{
    return std::string(view(name));
}

// A download reads some dozens of options on its way: the typed reads look
// at the value where it is kept instead of copying it.
bool Options::getBool(std::string_view name) const
{
    return view(name) == "true";
}

int64_t Options::getInt(std::string_view name) const
{
    return parseSize(view(name)).value_or(0);
}

double Options::getDouble(std::string_view name) const
{
    return parseDouble(view(name)).value_or(0.0);
}

bool Options::isEmpty(std::string_view name) const
{
    return view(name).empty();
}

bool Options::hasLocal(std::string_view name) const
{
    return own_.contains(name);
}

// Old names are resolved first, then the table row validates. The own values are written after
// validation, so a throw leaves them as they were.
void Options::set(std::string_view name, std::string_view value)
{
    if (const RenamedOption* renamed = renamedOption(name)) {
        warnOnce(name, fmt::format("use --{}", renamed->replacement));
        // Without a fixed value the given one is passed on. With one, the old name acts as a
        // switch: "false" stores nothing, anything else stores the fixed value under the new name.
        if (renamed->fixedValue.empty())
            set(renamed->replacement, value);
        else if (value != "false")
            set(renamed->replacement, renamed->fixedValue);
        return;
    }
    if (name == "stream-max-connections") {
        warnOnce(name, "use --split and --max-connection-per-server");
        // Validate both before storing either, so a refusal changes nothing.
        Options probe;
        probe.set("split", value);
        probe.set("max-connection-per-server", value);
        own_["split"] = probe.own_["split"];
        own_["max-connection-per-server"] = probe.own_["max-connection-per-server"];
        changed();
        return;
    }
    // An empty value or "false" does not ask for the unsupported feature, so it passes on to the
    // checks below.
    if (const std::string_view reason = retiredRefusal(name);
        !reason.empty() && !value.empty() && value != "false")
        throwError(ErrorCode::BadInput, "Option --{} is not supported: {}", name, reason);
    if (isRetiredOption(name)) {
        warnOnce(name, "ignored");
        return;
    }
    const OptionDef* row = findOption(name);
    if (!row)
        throwError(ErrorCode::BadInput, "Unknown option --{}", name);
    // Keeps the first port of a range or list: "6881-6999" and "6881,6890" both become "6881".
    if (name == "listen-port")
        value = value.substr(0, value.find_first_of("-,"));
    if (name == "log-level" || name == "console-log-level") {
        if (value == "trace")
            value = "debug";
        else if (value == "warning")
            value = "warn";
    }
    std::string canonical = validate(*row, value);
    own_.insert_or_assign(std::string(row->name), std::move(canonical));
    changed();
}

void Options::append(std::string_view name, std::string_view value)
{
    const OptionDef* row = findOption(name);
    if (!row || row->type != OptionType::List) {
        set(name, value);
        return;
    }
    // Checked before own_ is touched, so a refusal leaves no empty entry behind. A line feed is
    // refused here, though set accepts it in a list, because this value is a single item.
    if (value.find_first_of(lineBreaks) != std::string_view::npos)
        refuseLineBreak(*row);
    // A first append starts from an empty entry, not from the parent's list, so the result hides
    // that list instead of extending it.
    std::string& own = own_[std::string(row->name)];
    if (!own.empty())
        own += '\n';
    own += value;
    changed();
}

// Pairs before a refused one stay applied. Repeated list options accumulate, while for others the
// last value wins.
void Options::apply(const OptionPairs& pairs)
{
    for (const auto& [name, value] : pairs)
        append(name, value);
}

// Looks the name up as given, without the renaming that set does. A name not stored here leaves
// the revision alone.
void Options::erase(std::string_view name)
{
    auto it = own_.find(name);
    if (it != own_.end()) {
        own_.erase(it);
        changed();
    }
}

// Recurses to the root and then overlays each child, so nearer values replace farther ones. Values
// are already canonical and go straight into own_, which makes the changed call necessary. Table
// defaults are not copied in.
std::shared_ptr<Options> Options::flatten() const
{
    auto flat = parent_ ? parent_->flatten() : std::make_shared<Options>();
    for (const auto& [name, value] : own_)
        flat->own_.insert_or_assign(name, value);
    flat->changed();
    return flat;
}

void logPendingOptionWarnings()
{
    auto& w = warnedNames();
    std::vector<std::string> pending;
    {
        std::lock_guard lock(w.mutex);
        // Swapping empties the queue under the lock, so a repeated call does not log the same
        // texts again, and logging runs without holding the mutex.
        pending.swap(w.pending);
    }
    for (const auto& text : pending)
        log::warn("{}", text);
}

}  // namespace tulvo
