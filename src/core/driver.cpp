// The start-up driver: command line and configuration file into the global
// option set, version and help texts, daemon, logging, then the engine.
#include "core/driver.h"

#include <cstdio>

#include "core/command_line.h"
#include "core/error.h"
#include "core/log.h"
#include "core/options.h"
#include "core/process.h"
#include "core/usage.h"

namespace tulvo {

namespace {

void writeOut(const std::string& text)
{
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

log::Config logConfig(const Options& options)
{
    log::Config config;
    config.file = options.get("log");
    config.fileLevel = log::Level::Debug;
    log::parseLevel(options.get("log-level"), config.fileLevel);
    config.consoleLevel = log::Level::Notice;
    log::parseLevel(options.get("console-log-level"), config.consoleLevel);
    if (options.getBool("quiet"))
        config.consoleLevel = log::Level::Error;
    config.maxSize = options.getInt("log-max-size");
    config.maxFiles = options.getInt("log-max-files");
    config.color = options.getBool("enable-color");
    return config;
}

}  // namespace

int run(const std::vector<std::string>& args)
{
    ParsedArgs parsed = parseCommandLine(args);

    // Version and help come before any option is checked, so they work even
    // next to an option this version does not know.
    if (auto version = lastOptionValue(parsed, "version"); version && *version != "false") {
        writeOut(versionText());
        return 0;
    }
    if (auto help = lastOptionValue(parsed, "help")) {
        writeOut(usageText(*help));
        return 0;
    }

    std::shared_ptr<Options> options = buildGlobalOptions(parsed);

    // The first process ends inside daemonize when the relaunch worked.
    if (options->getBool("daemon") && !daemonize())
        throwError(ErrorCode::Generic, "Cannot run as a daemon");

    log::init(logConfig(*options));
    logPendingOptionWarnings();

    const bool rpc = options->getBool("enable-rpc");
    if (parsed.uris.empty() && options->isEmpty("input-file") && options->isEmpty("torrent-file")
        && options->isEmpty("metalink-file") && !rpc) {
        writeOut(usageText("#basic"));
        return 1;
    }

    // The engine takes over from here. Until it exists nothing can be
    // downloaded, and the first URI is refused as task creation will refuse
    // a scheme it does not know.
    if (!parsed.uris.empty())
        throwError(ErrorCode::BadInput, "Unsupported URI: {}", parsed.uris.front());
    return 0;
}

}  // namespace tulvo
