// The program's logging facade. Formatting happens here only when the level
// is enabled; the sinks (spdlog) stay behind log.cpp.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace spdlog {
class logger;
class pattern_formatter;
}

namespace tulvo::log {

// Numbered so that the number is spdlog's level: debug=trace ... error=err.
enum class Level : int { Debug = 0, Info = 1, Notice = 2, Warn = 3, Error = 4 };

struct Config {
    std::string file;  // empty: no file log; "-": the file log goes to standard output
    Level fileLevel = Level::Debug;
    Level consoleLevel = Level::Notice;
    int64_t maxSize = 0;  // bytes; 0 = unlimited
    int64_t maxFiles = 0;  // kept files including the active one
    bool color = false;
};

bool parseLevel(std::string_view text, Level& level);
// Installs the sinks once the options are known; until then everything is
// discarded. Throws when the log file cannot be opened.
void init(const Config& config);
bool initialized();
// Local time, the line end (CR LF unless given) and "%*" for the program's
// level names.
std::unique_ptr<spdlog::pattern_formatter> makeFormatter(const std::string& pattern,
                                                         const char* lineEnd = "\r\n");
std::shared_ptr<spdlog::logger> get();
bool enabled(Level level);
void flush();

// Standard output carries both the console readout and console log lines.
// The readout writes (and flushes) through here; a log line that comes while
// the readout's last line is still open (no line end yet) first blanks it,
// so it never lands on the readout nor leaves old figures on screen. open:
// this text leaves the line open.
void writeConsole(std::ostream& out, std::string_view text, bool open);
// Whether the readout's line is still open, that is no log line took its place.
bool consoleLineOpen();

// Writes an already formatted message at the level.
void write(Level level, std::string_view message);

template <typename... Args>
void at(Level level, fmt::format_string<Args...> format, Args&&... args)
{
    if (!enabled(level))
        return;
    write(level, fmt::format(format, std::forward<Args>(args)...));
}

template <typename... Args>
void debug(fmt::format_string<Args...> format, Args&&... args) { at(Level::Debug, format, std::forward<Args>(args)...); }
template <typename... Args>
void info(fmt::format_string<Args...> format, Args&&... args) { at(Level::Info, format, std::forward<Args>(args)...); }
template <typename... Args>
void notice(fmt::format_string<Args...> format, Args&&... args) { at(Level::Notice, format, std::forward<Args>(args)...); }
template <typename... Args>
void warn(fmt::format_string<Args...> format, Args&&... args) { at(Level::Warn, format, std::forward<Args>(args)...); }
template <typename... Args>
void error(fmt::format_string<Args...> format, Args&&... args) { at(Level::Error, format, std::forward<Args>(args)...); }

}  // namespace tulvo::log
