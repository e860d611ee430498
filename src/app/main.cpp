// Process entry: arguments in, exit code out. Every exception ends here.
#include <algorithm>
#include <csignal>
#include <cstdio>
#include <exception>
#include <string>
#include <string_view>
#include <vector>

#ifdef __GLIBC__
#include <malloc.h>
#endif

#include <unistd.h>

#include <curl/curl.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/rotating_file_sink.h>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

#include "app/driver.h"
#include "core/error.h"
#include "core/log.h"
#include "core/text.h"

namespace {

// Linux hands us bytes already; the one rule kept from the command line's
// definition is that every backslash reads as a forward slash.
std::vector<std::string> commandLine(int argc, char** argv)
{
    std::vector<std::string> args;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        for (auto& c : arg)
            if (c == '\\')
                c = '/';
        args.push_back(std::move(arg));
    }
    return args;
}

// Said once, on standard error. The log file keeps its own copy; the console
// sinks (standard output, or the file log given as "-") would print it twice.
// Control bytes of a bad argument are shown escaped, never sent to the
// terminal. A message that quotes outside text mostly escaped it already:
// it is escaped again only when raw bytes remain, so no escape is doubled.
void report(const char* what)
{
    const std::string_view raw(what);
    const bool clean = std::none_of(raw.begin(), raw.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte < 0x20 || byte >= 0x7F;
    });
    const std::string shown = clean ? std::string(raw) : tulvo::escapeControlBytes(raw);
    const char* text = shown.c_str();
    auto logger = tulvo::log::get();
    const spdlog::details::log_msg message(logger->name(), spdlog::level::err, spdlog::string_view_t(text));
    for (const auto& sink : logger->sinks()) {
        if (dynamic_cast<spdlog::sinks::rotating_file_sink_mt*>(sink.get()) && sink->should_log(message.level)) {
            sink->log(message);
            sink->flush();
        }
    }
    std::fprintf(stderr, "Exception caught: %s\n", text);
}

}  // namespace

int main(int argc, char** argv)
{
    // A peer closing a socket must be an error code, never a dead process.
    std::signal(SIGPIPE, SIG_IGN);
#ifdef __GLIBC__
    // The allocator's thresholds, fixed for the whole process, so set here
    // once. Buffers of 1 MiB and more go back when freed: peers make us hold
    // long frames for a while and then let go of them, and glibc's moving
    // threshold would serve the next ones from the heap and keep what they
    // free (a flood of long eDonkey frames left the process 15 MiB above the
    // budget of partly received bytes). Up to 4 MiB of free heap is kept:
    // curl's receive buffer of a transfer, FFmpeg's buffers for each media
    // segment and an eDonkey connection's inbox of 256 KiB are let go and
    // taken again all the time, and given back at the 128 KiB default they
    // came again as fresh pages to fault in, which cost a download of many
    // small files, a recording of many segments or a fast source more than
    // their own work.
    mallopt(M_MMAP_THRESHOLD, 1 << 20);
    mallopt(M_TRIM_THRESHOLD, 4 << 20);
#endif
    curl_global_init(CURL_GLOBAL_ALL);
    int code = 0;
    try {
        code = tulvo::run(commandLine(argc, argv));
    } catch (const tulvo::Error& e) {
        report(e.what());
        code = tulvo::errorNumber(e.code);
    } catch (const std::exception& e) {
        report(e.what());
        code = 1;
    }
    // By now the downloads, their files and the state are closed. The rest is
    // the libraries' static state, which the kernel takes back at once: their
    // destructors and exit handlers (OpenSSL's, libtorrent's, curl's global
    // state) only fault in pages they never used, about a millisecond of
    // every run. What is still buffered goes out first.
    tulvo::log::flush();
    std::fflush(nullptr);
#if defined(__SANITIZE_ADDRESS__)
    // The leak check that exit would have run.
    __lsan_do_leak_check();
#endif
    _exit(code);
}
