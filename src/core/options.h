// Layered option sets: a download's own values over the global set, over the
// option table's defaults. Values are texts; the table validates them.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tulvo {

// Name and value pairs in arrival order, duplicates kept.
using OptionPairs = std::vector<std::pair<std::string, std::string>>;

class Options {
public:
    Options() = default;
    explicit Options(std::shared_ptr<const Options> parent) : parent_(std::move(parent)) {}

    std::string get(std::string_view name) const;
    bool getBool(std::string_view name) const;
    int64_t getInt(std::string_view name) const;
    double getDouble(std::string_view name) const;
    bool isEmpty(std::string_view name) const;
    bool hasLocal(std::string_view name) const;

    // Validates through the option table; throws Error 28.
    void set(std::string_view name, std::string_view value);
    void append(std::string_view name, std::string_view value);
    void apply(const OptionPairs& pairs);
    void erase(std::string_view name);
    std::shared_ptr<Options> flatten() const;

    const std::shared_ptr<const Options>& parent() const { return parent_; }
    const std::map<std::string, std::string, std::less<>>& own() const { return own_; }

private:
    std::shared_ptr<const Options> parent_;
    std::map<std::string, std::string, std::less<>> own_;
};

}  // namespace tulvo
