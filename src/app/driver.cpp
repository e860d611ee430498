// The start-up driver: command line and configuration file into the global
// option set, version and help texts, daemon, logging, then the engine.
#include "app/driver.h"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>

#include <boost/asio/signal_set.hpp>
#include <fmt/format.h>

#include "app/protocols.h"
#include "app/version.h"
#include "core/command_line.h"
#include "core/error.h"
#include "core/log.h"
#include "core/log_file.h"
#include "core/input_file.h"
#include "core/options.h"
#include "core/path.h"
#include "core/process.h"
#include "core/text.h"
#include "core/uri.h"
#include "core/usage.h"
#include "engine/console.h"
#include "engine/engine.h"
#include "engine/hooks.h"
#include "engine/protocol_kind.h"
#include "engine/session_file.h"
#include "engine/task_creation.h"
#include "rpc/rpc.h"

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
    // NO_COLOR set to any text turns colour off, as everywhere else.
    const char* noColor = std::getenv("NO_COLOR");
    config.color = options.getBool("enable-color") && (noColor == nullptr || *noColor == '\0');
    return config;
}

// What start-up made of the input file: downloads queued, and the code of
// the last entry it had to skip (None: none skipped).
struct InputOutcome {
    size_t queued = 0;
    ErrorCode lastRefusal = ErrorCode::None;
};

InputOutcome addInputFile(Engine& engine, const std::string& path)
{
    InputOutcome outcome;
    PlainOutputs checked;
    // "file:line: reason", as a compiler would point at it.
    const std::string shownPath = path == "-" ? std::string("standard input") : escapeControlBytes(path);
    for (auto& entry : parseInputFile(readInputFile(path))) {
        std::optional<StoppedResult> stopped = takeStoppedResult(entry);
        std::vector<TaskPtr> tasks;
        try {
            tasks = createTasks(engine, entry.uris, makeTaskOptions(engine, entry.options), &checked);
        } catch (const Error& e) {
            log::error("Input file entry skipped: {}:{}: {}", shownPath, entry.line, escapeControlBytes(e.what()));
            outcome.lastRefusal = e.code;
            continue;
        }
        try {
            for (const auto& task : tasks) {
                if (stopped)
                    engine.addStopped(task, stopped->code, stopped->message);
                else
                    engine.add(task);
                ++outcome.queued;
            }
        } catch (const Error& e) {
            log::error("Input file entry skipped: {}:{}: {}", shownPath, entry.line, escapeControlBytes(e.what()));
            outcome.lastRefusal = e.code;
        }
    }
    return outcome;
}

// Several URIs of one command line are mirrors of one file; URIs that name
// different files were most likely meant as separate downloads, which then
// end up mixed in one file or refused by size.
void warnOfMirrorsNamingDifferentFiles(const ProtocolList& protocols, const std::vector<std::string>& mirrors)
{
    std::vector<std::string> names;
    for (const std::string& uri : mirrors) {
        if (classifyUri(protocols, uri).kind != UriKind::Mirror)
            return;  // the entry became another kind of download
        std::string name = fileNameFromUri(uri);
        if (!name.empty() && std::find(names.begin(), names.end(), name) == names.end())
            names.push_back(std::move(name));
    }
    if (names.size() < 2)
        return;
    log::warn("URIs of different files ({}, {}{}) are taken as mirrors of one file; to download each URI "
              "separately, give -Z (--force-sequential)",
              names[0], names[1], names.size() > 2 ? ", ..." : "");
}

// Gives the number of downloads queued.
size_t addStartupDownloads(Engine& engine, const Options& options, const std::vector<std::string>& uris)
{
    size_t queued = 0;
    auto addAll = [&engine, &queued](const std::vector<TaskPtr>& tasks) {
        for (const auto& task : tasks) {
            engine.add(task);
            ++queued;
        }
    };
    const ProtocolList& protocols = engine.protocols();
    const DocumentKind* torrent = protocols.documentOfOption("torrent-file");
    if (torrent && !options.isEmpty("torrent-file")) {
        // The torrent takes the command-line URIs along as its web seeds.
        const std::string bytes = protocols.readDocument(options.get("torrent-file"), torrent);
        addAll(torrent->create(engine, bytes, uris, makeTaskOptions(engine, {})));
        return queued;
    }
    const DocumentKind* metalink = protocols.documentOfOption("metalink-file");
    if (metalink && !options.isEmpty("metalink-file")) {
        const std::string document = protocols.readDocument(options.get("metalink-file"), metalink);
        addAll(metalink->create(engine, document, {}, makeTaskOptions(engine, {})));
    }
    if (uris.empty())
        return queued;
    if (options.getBool("force-sequential")) {
        for (const auto& uri : uris) {
            std::vector<std::string> one{uri};
            addAll(createTasks(engine, one, makeTaskOptions(engine, {})));
        }
    } else {
        std::vector<std::string> all = uris;
        addAll(createTasks(engine, all, makeTaskOptions(engine, {})));
        warnOfMirrorsNamingDifferentFiles(protocols, all);  // thunder links decoded by now
    }
    return queued;
}

// One document's files, one per line: index (as select-file counts), path
// and size in bytes ("-" when a document does not state it), separated by
// tabs, after a line naming the document. With no kind expected, the
// content decides.
std::string fileListing(const ProtocolList& protocols, const std::string& path, const DocumentKind* expected)
{
    const std::string bytes = protocols.readDocument(path, expected);
    const DocumentKind* kind = expected ? expected : protocols.documentOf(bytes);
    if (!kind)
        protocols.refuseUnknownDocument(path);
    return kind->listing(path, bytes);
}

// Lists the files of every input document given (the start-up options'
// and local files among the URIs) and downloads nothing; a document that
// cannot be read ends the listing with its error.
int showFiles(const Options& options, const std::vector<std::string>& uris)
{
    ProtocolList protocols;
    registerProtocols(protocols);
    std::vector<std::pair<std::string, const DocumentKind*>> documents;
    for (const char* option : {"torrent-file", "metalink-file"}) {
        const DocumentKind* kind = protocols.documentOfOption(option);
        if (kind && !options.isEmpty(option))
            documents.emplace_back(options.get(option), kind);
    }
    for (const std::string& uri : uris) {
        UriClass what = classifyUri(protocols, uri);
        if (what.kind == UriKind::LocalFile)
            documents.emplace_back(std::move(what.path), nullptr);
        else
            log::warn("Not a torrent or Metalink file, not listed: {}", redactUri(uri));
    }
    for (const auto& [path, kind] : documents)
        writeOut(fileListing(protocols, path, kind));
    return 0;
}

// Downloads still to be done: active, or waiting or paused in the queue,
// except those that have every byte and were only sharing them.
size_t unfinishedCount(const Engine& engine)
{
    auto unfinished = [](const TaskPtr& task) { return !task->dataComplete(); };
    const std::vector<TaskPtr> active = engine.activeTasks();
    const std::deque<TaskPtr>& waiting = engine.waitingTasks();
    return static_cast<size_t>(std::count_if(active.begin(), active.end(), unfinished)
                               + std::count_if(waiting.begin(), waiting.end(), unfinished));
}

// From the engine's construction to its end; locals are torn down in the
// reverse order of their making, the engine last.
int runEngine(const std::shared_ptr<Options>& options, const ParsedArgs& parsed)
{
    Engine engine(options);
    // Before any download or RPC client can make a session entry: a session
    // file this process may not write ends the start here.
    engine.claimSessionFile();
    // Listeners in this order: hook commands, RPC notifications, console.
    installHooks(engine);
    registerProtocols(engine.protocols());
    // With enable-rpc: every method table in the dispatcher, the server
    // listening, and every engine event passed on to its WebSocket clients,
    // before any download is queued.
    rpc::DispatcherPtr dispatcher;
    std::shared_ptr<rpc::Server> server;
    if (options->getBool("enable-rpc")) {
        dispatcher = rpc::makeDispatcher(engine);
        rpc::registerMethods(*dispatcher, engine);
        server = std::make_shared<rpc::Server>(engine, *dispatcher);
        server->start();
        engine.addListener([weak = std::weak_ptr<rpc::Server>(server)](Event event, const Task& task) {
            if (auto notifier = weak.lock())
                notifier->notify(eventName(event), formatGid(task.gid()));
        });
    }

    InputOutcome input;
    if (!options->isEmpty("input-file"))
        input = addInputFile(engine, options->get("input-file"));
    const size_t queued = input.queued + addStartupDownloads(engine, *options, parsed.uris);
    // Every entry refused and nothing else to do: that is a failure, not a
    // run that finished its work. An RPC server still has its clients to serve.
    if (queued == 0 && input.lastRefusal != ErrorCode::None && !server)
        return errorNumber(input.lastRefusal);
    // From now on every download without its own value reads the default.
    options->erase("force-sequential");

    // The first signal asks for a normal shutdown, every later one forces it.
    // SIGQUIT (Ctrl-\) ends the run the same way: with the results table and
    // the stored progress, not a core dump that loses both.
    int signalCount = 0;
    std::function<void(const boost::system::error_code&, int)> onSignal;
    boost::asio::signal_set signals(engine.ioContext(), SIGINT, SIGTERM, SIGQUIT);
    onSignal = [&](const boost::system::error_code& ec, int) {
        if (ec)
            return;  // cancelled
        engine.shutdown(signalCount > 0);
        ++signalCount;
        signals.async_wait(onSignal);
    };
    signals.async_wait(onSignal);

    Console console(engine);
    console.start();
    ErrorCode code = engine.run();
    // A refused entry is a requested download that failed, at its start:
    // any download that failed later is the last failure and wins.
    if (code == ErrorCode::None)
        code = input.lastRefusal;
    // A script running "tulvex URL && use-the-file" must not take a partial
    // file for a finished one; a failed download's code still wins. Runs
    // ended by tulvo.shutdown or a stop condition saw no signal and keep 0.
    const size_t unfinished = signalCount > 0 ? unfinishedCount(engine) : 0;
    if (code == ErrorCode::None && unfinished > 0)
        code = ErrorCode::Unfinished;
    console.stop();  // the results table
    // Last, below the table: what an interrupted user can do next.
    if (unfinished > 0)
        log::notice("{} unfinished; run the same command again with -c to finish {}",
                    unfinished == 1 ? std::string("1 download") : fmt::format("{} downloads", unfinished),
                    unfinished == 1 ? "it" : "them");
    if (server)
        server->stop();
    return errorNumber(code);
}

}  // namespace

int run(const std::vector<std::string>& args)
{
    ParsedArgs parsed = parseCommandLine(args);

    // Version and help come before any option is checked, so they work even
    // next to an option this version does not know.
    if (auto version = lastOptionValue(parsed, "version"); version && *version != "false") {
        ProtocolList protocols;
        registerProtocols(protocols);
        writeOut(versionText(protocols));
        return 0;
    }
    if (auto help = lastOptionValue(parsed, "help")) {
        writeOut(usageText(*help));
        return 0;
    }

    std::shared_ptr<Options> options = buildGlobalOptions(parsed);
    if (options->getBool("enable-rpc"))
        rpc::refuseUnguardedListening(*options);

    if (options->getBool("daemon")) {
        // A log or session file that cannot be written is refused while the
        // terminal still shows it; the daemon opens its log, and holds the
        // session file, for itself.
        log::refuseUnwritableLogFile(options->get("log"));
        if (!options->isEmpty("save-session"))
            SessionFileLock probe(options->get("save-session"));
        // The first process ends inside daemonize when the relaunch worked.
        if (!daemonize())
            throwError(ErrorCode::Generic, "Cannot run as a daemon");
    }

    log::init(logConfig(*options));
    logPendingOptionWarnings();

    const bool rpc = options->getBool("enable-rpc");
    if (parsed.uris.empty() && options->isEmpty("input-file") && options->isEmpty("torrent-file")
        && options->isEmpty("metalink-file") && !rpc) {
        writeOut(usageText("#basic"));
        return 1;
    }
    if (options->getBool("show-files"))
        return showFiles(*options, parsed.uris);

    return runEngine(options, parsed);
}

}  // namespace tulvo
