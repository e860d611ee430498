// Sends warnings (or more, when asked) to a log file of the test's own, to check the messages a
// component logs; the quiet default is back when it goes.
#pragma once

#include <fstream>
#include <sstream>
#include <string>

#include "core/log.h"
#include "support/temp_dir.h"

namespace tulvo::test {

class LogCapture {
public:
    explicit LogCapture(const TempDir& dir, log::Level level = log::Level::Warn) : file_(dir / "log.txt")
    {
        log::Config config;
        config.file = file_;
        config.fileLevel = level;
        config.consoleLevel = log::Level::Error;
        log::init(config);
    }
    ~LogCapture()
    {
        log::Config quiet;
        quiet.consoleLevel = log::Level::Error;
        log::init(quiet);
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // Warnings are flushed as they are written, lower levels here.
    std::string text() const
    {
        log::flush();
        std::ifstream in(file_, std::ios::binary);
        std::ostringstream content;
        content << in.rdbuf();
        return content.str();
    }

    size_t count(const std::string& needle) const
    {
        const std::string all = text();
        size_t n = 0;
        for (size_t at = all.find(needle); at != std::string::npos; at = all.find(needle, at + 1))
            ++n;
        return n;
    }

private:
    std::string file_;
};

}  // namespace tulvo::test
