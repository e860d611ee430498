// Logger state: a discarding logger until init installs the real sinks.
#include "core/log.h"

#include <array>
#include <atomic>
#include <mutex>

#include <spdlog/logger.h>
#include <spdlog/sinks/null_sink.h>

namespace tulvo::log {

namespace {

constexpr std::array<std::string_view, 5> kLevelNames{"debug", "info", "notice", "warn", "error"};

struct State {
    std::mutex mutex;
    std::shared_ptr<spdlog::logger> logger =
        std::make_shared<spdlog::logger>("tulvo", std::make_shared<spdlog::sinks::null_sink_st>());
    std::atomic<int> minimum{static_cast<int>(Level::Error)};
};

State& state()
{
    static State instance;
    return instance;
}

}  // namespace

bool parseLevel(std::string_view text, Level& level)
{
    for (size_t i = 0; i < kLevelNames.size(); ++i) {
        if (text == kLevelNames[i]) {
            level = static_cast<Level>(i);
            return true;
        }
    }
    return false;
}

void init(const Config&)
{
    // Sinks are configured once the option layer provides the settings.
}

std::shared_ptr<spdlog::logger> get()
{
    auto& s = state();
    std::lock_guard lock(s.mutex);
    return s.logger;
}

bool enabled(Level level)
{
    return static_cast<int>(level) >= state().minimum.load();
}

void flush()
{
    get()->flush();
}

void write(Level level, std::string_view message)
{
    get()->log(static_cast<spdlog::level::level_enum>(level), message);
}

}  // namespace tulvo::log
