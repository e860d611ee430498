// Logger state: a discarding logger until init installs the real sinks, then
// a file (or standard output) sink and a console sink with the program's own
// level names.
#include "core/log.h"

#include <array>
#include <atomic>
#include <cstdio>
#include <limits>
#include <mutex>
#include <ostream>

#include <spdlog/logger.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/ansicolor_sink.h>
#include <spdlog/sinks/null_sink.h>
#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/sinks/sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include "core/error.h"
#include "core/log_file.h"

namespace tulvo::log {

namespace {

constexpr std::array<std::string_view, 5> kLevelNames{"debug", "info", "notice", "warn", "error"};
constexpr std::string_view kFilePattern = "%Y-%m-%d %H:%M:%S.%e [%*] %v";
constexpr std::string_view kConsolePattern = "%m/%d %H:%M:%S [%^%*%$] %v";
// Log files keep CR LF; standard output, read by terminals, pipes and
// scripts, ends lines the POSIX way.
constexpr const char* kStdoutLineEnd = "\n";

struct State {
    std::mutex mutex;
    std::shared_ptr<spdlog::logger> logger =
        std::make_shared<spdlog::logger>("tulvo", std::make_shared<spdlog::sinks::null_sink_st>());
    std::atomic<int> minimum{static_cast<int>(Level::Error)};
    std::atomic<bool> initialized{false};
};

State& state()
{
    static State instance;
    return instance;
}

// Prints the program's level name for spdlog's level number (ours map 1:1).
class LevelFlag final : public spdlog::custom_flag_formatter {
public:
    void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override
    {
        auto level = static_cast<unsigned>(msg.level);
        std::string_view name = kLevelNames[level <= 3 ? level : 4];
        dest.append(name.data(), name.data() + name.size());
    }

    std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<LevelFlag>(); }
};

// What the readout and the log lines on standard output share: the order of
// their writes and whether the readout's last line is still open.
struct ConsoleLine {
    std::mutex mutex;
    bool open = false;
    size_t openLength = 0;  // characters of the open line on screen
};

ConsoleLine& consoleLine()
{
    static ConsoleLine instance;
    return instance;
}

// A sink on standard output that clears an open readout line before its own
// line (the readout's next tick writes it again below), so that no stale
// figures stay on screen. The level is this sink's; the wrapped sink writes
// what it is given.
class ConsoleLineSink final : public spdlog::sinks::sink {
public:
    explicit ConsoleLineSink(std::shared_ptr<spdlog::sinks::sink> inner) : inner_(std::move(inner))
    {
        inner_->set_level(spdlog::level::trace);
    }

    void log(const spdlog::details::log_msg& msg) override
    {
        auto& line = consoleLine();
        std::lock_guard lock(line.mutex);
        if (line.open) {
            const std::string blank = "\r" + std::string(line.openLength, ' ') + "\r";
            std::fwrite(blank.data(), 1, blank.size(), stdout);
            line.open = false;
        }
        inner_->log(msg);
    }

    void flush() override { inner_->flush(); }
    void set_pattern(const std::string& pattern) override { inner_->set_pattern(pattern); }
    void set_formatter(std::unique_ptr<spdlog::formatter> formatter) override
    {
        inner_->set_formatter(std::move(formatter));
    }

private:
    std::shared_ptr<spdlog::sinks::sink> inner_;
};

spdlog::level::level_enum toSpdlog(Level level)
{
    return static_cast<spdlog::level::level_enum>(level);
}

[[noreturn]] void refuseLogFile(const std::string& path, const std::string& reason)
{
    throwError(ErrorCode::BadInput, "Cannot write the log file {}: {}", path, reason);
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

std::unique_ptr<spdlog::pattern_formatter> makeFormatter(const std::string& pattern, const char* lineEnd)
{
    auto formatter = std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::local, lineEnd);
    formatter->add_flag<LevelFlag>('*');
    formatter->set_pattern(pattern);
    return formatter;
}

void init(const Config& config)
{
    std::vector<spdlog::sink_ptr> sinks;
    const std::string filePattern(kFilePattern);
    if (config.file == "-") {
        // The file log goes to standard output and takes the console's place.
        auto sink = std::make_shared<ConsoleLineSink>(std::make_shared<spdlog::sinks::stdout_sink_mt>());
        sink->set_formatter(makeFormatter(filePattern, kStdoutLineEnd));
        sink->set_level(toSpdlog(config.fileLevel));
        sinks.push_back(std::move(sink));
    } else {
        if (!config.file.empty()) {
            size_t maxSize = config.maxSize > 0 ? static_cast<size_t>(config.maxSize)
                                                : std::numeric_limits<size_t>::max();
            size_t rotated = config.maxFiles > 0 ? static_cast<size_t>(config.maxFiles - 1) : 0;
            refuseUnwritableLogFile(config.file);
            std::shared_ptr<spdlog::sinks::rotating_file_sink_mt> sink;
            try {
                sink = std::make_shared<spdlog::sinks::rotating_file_sink_mt>(config.file, maxSize, rotated, false);
            } catch (const spdlog::spdlog_ex& e) {
                refuseLogFile(config.file, e.what());
            }
            sink->set_formatter(makeFormatter(filePattern));
            sink->set_level(toSpdlog(config.fileLevel));
            sinks.push_back(std::move(sink));
        }
        auto console = std::make_shared<ConsoleLineSink>(std::make_shared<spdlog::sinks::ansicolor_stdout_sink_mt>(
            config.color ? spdlog::color_mode::automatic : spdlog::color_mode::never));
        console->set_formatter(makeFormatter(std::string(kConsolePattern), kStdoutLineEnd));
        console->set_level(toSpdlog(config.consoleLevel));
        sinks.push_back(std::move(console));
    }
    auto logger = std::make_shared<spdlog::logger>("tulvo", sinks.begin(), sinks.end());
    int fileLevel = config.file.empty() ? static_cast<int>(Level::Error) : static_cast<int>(config.fileLevel);
    int minimum = std::min(static_cast<int>(config.consoleLevel), fileLevel);
    logger->set_level(static_cast<spdlog::level::level_enum>(minimum));
    logger->flush_on(toSpdlog(Level::Warn));

    auto& s = state();
    s.minimum.store(minimum);
    {
        std::lock_guard lock(s.mutex);
        s.logger = std::move(logger);
    }
    s.initialized.store(true);
}

void writeConsole(std::ostream& out, std::string_view text, bool open)
{
    auto& line = consoleLine();
    std::lock_guard lock(line.mutex);
    out << text;
    out.flush();
    line.open = open;
    // An open line is rewritten in place: what follows its last carriage return shows.
    const size_t returned = text.rfind('\r');
    line.openLength = returned == std::string_view::npos ? text.size() : text.size() - returned - 1;
}

bool consoleLineOpen()
{
    auto& line = consoleLine();
    std::lock_guard lock(line.mutex);
    return line.open;
}

bool initialized()
{
    return state().initialized.load();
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
    get()->log(toSpdlog(level), message);
}

}  // namespace tulvo::log
