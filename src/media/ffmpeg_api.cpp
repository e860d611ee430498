/*
 * Loads FFmpeg's libraries at run time and hands out one shared table of their functions. The
 * first use opens avutil, avcodec and avformat, binds each symbol, sets the log level and installs
 * the log callback; later calls get the same table. A missing library or symbol fails the whole
 * load, so a partly filled table is never handed out. FFmpeg's messages pass through the callback
 * into the program's debug log.
 */
#include "media/ffmpeg_api.h"

#include <dlfcn.h>

#include <fmt/format.h>

extern "C" {
#include <libavcodec/version.h>
#include <libavformat/version.h>
#include <libavutil/version.h>
}

#include "core/ffmpeg_library.h"
#include "core/log.h"
#include "media/failure.h"

namespace tulvo::media {

namespace {

// FFmpeg's AV_LOG_WARNING: its informational and verbose messages are noise.
constexpr int kFfmpegWarning = 24;

void* openLibrary(std::string_view name, int major)
{
    void* library = openFfmpegLibrary(name, major);
    if (!library)
        throw Failure(FailureKind::Other, fmt::format("FFmpeg's lib{}.so.{} is not installed", name, major));
    return library;
}

template <typename Function>
void bind(void* library, Function& slot, const char* symbol)
{
    // dlsym yields a bare address, and the cast takes its type from the slot. The type declared in
    // the table must therefore match the function of that name exactly, as the compiler cannot
    // compare the two.
    void* address = dlsym(library, symbol);
    if (!address)
        throw Failure(FailureKind::Other, fmt::format("FFmpeg has no function {}", symbol));
    slot = reinterpret_cast<Function>(address);
}

FfmpegApi load()
{
    FfmpegApi api{};
    // The major versions are those of the headers compiled against: FFmpeg may change its struct
    // layouts between majors, and the media code reads fields of structs such as AVStream
    // directly.
    void* avutil = openLibrary("avutil", LIBAVUTIL_VERSION_MAJOR);
    bind(avutil, api.logSetLevel, "av_log_set_level");
    bind(avutil, api.logGetLevel, "av_log_get_level");
    bind(avutil, api.logSetCallback, "av_log_set_callback");
    bind(avutil, api.logFormatLine2, "av_log_format_line2");
    bind(avutil, api.malloc, "av_malloc");
    bind(avutil, api.free, "av_free");
    bind(avutil, api.strerror, "av_strerror");
    bind(avutil, api.rescaleQ, "av_rescale_q");
    bind(avutil, api.compareMod, "av_compare_mod");
    bind(avutil, api.parseTime, "av_parse_time");
    bind(avutil, api.dictCopy, "av_dict_copy");
    bind(avutil, api.channelLayoutCompare, "av_channel_layout_compare");

    void* avcodec = openLibrary("avcodec", LIBAVCODEC_VERSION_MAJOR);
    bind(avcodec, api.packetAlloc, "av_packet_alloc");
    bind(avcodec, api.packetFree, "av_packet_free");
    bind(avcodec, api.packetUnref, "av_packet_unref");
    bind(avcodec, api.packetMoveRef, "av_packet_move_ref");
    bind(avcodec, api.newPacket, "av_new_packet");
    bind(avcodec, api.packetCopyProps, "av_packet_copy_props");
    bind(avcodec, api.packetNewSideData, "av_packet_new_side_data");
    bind(avcodec, api.packetRescaleTs, "av_packet_rescale_ts");
    bind(avcodec, api.parametersAlloc, "avcodec_parameters_alloc");
    bind(avcodec, api.parametersFree, "avcodec_parameters_free");
    bind(avcodec, api.parametersCopy, "avcodec_parameters_copy");
    bind(avcodec, api.codecName, "avcodec_get_name");

    void* avformat = openLibrary("avformat", LIBAVFORMAT_VERSION_MAJOR);
    bind(avformat, api.formatAllocContext, "avformat_alloc_context");
    bind(avformat, api.formatFreeContext, "avformat_free_context");
    bind(avformat, api.formatOpenInput, "avformat_open_input");
    bind(avformat, api.formatFindStreamInfo, "avformat_find_stream_info");
    bind(avformat, api.formatCloseInput, "avformat_close_input");
    bind(avformat, api.ioAllocContext, "avio_alloc_context");
    bind(avformat, api.ioContextFree, "avio_context_free");
    bind(avformat, api.ioFlush, "avio_flush");
    bind(avformat, api.readFrame, "av_read_frame");
    bind(avformat, api.seekFile, "avformat_seek_file");
    bind(avformat, api.allocOutputContext2, "avformat_alloc_output_context2");
    bind(avformat, api.newStream, "avformat_new_stream");
    bind(avformat, api.queryCodec, "avformat_query_codec");
    bind(avformat, api.writeHeader, "avformat_write_header");
    bind(avformat, api.interleavedWriteFrame, "av_interleaved_write_frame");
    bind(avformat, api.writeTrailer, "av_write_trailer");
    return api;
}

}  // namespace

const FfmpegApi& ffmpeg()
{
    // A throwing initialiser leaves the static unset, so a later call retries.
    static const FfmpegApi api = [] {
        FfmpegApi loaded = load();
        loaded.logSetLevel(kFfmpegWarning);
        // The callback itself calls ffmpeg(), which must not be entered again while this static is
        // being initialised. It is therefore installed last, and nothing that makes FFmpeg log may
        // follow it here.
        loaded.logSetCallback(ffmpegLogCallback);
        return loaded;
    }();
    return api;
}

void ffmpegLogCallback(void* context, int level, const char* format, va_list arguments)
{
    try {
        // Higher levels are less severe, so errors (16) pass and informational messages (32) are
        // dropped. FFmpeg applies its own level only in its default callback, so the test is
        // needed here.
        if (level > kFfmpegWarning || !log::enabled(log::Level::Debug))
            return;
        char line[2048];
        // Set to 1 for each call, so each message carries its context prefix, even one that
        // continues an earlier line.
        int printPrefix = 1;
        va_list copy;
        // Formatting consumes an argument list, so it works on a copy, and the caller's list stays
        // unread.
        va_copy(copy, arguments);
        ffmpeg().logFormatLine2(context, level, format, copy, line, sizeof line, &printPrefix);
        va_end(copy);
        std::string_view text(line);
        // FFmpeg's messages usually bring their own line end, which is cut since each becomes a
        // log entry of its own.
        while (!text.empty() && (text.back() == '\r' || text.back() == '\n'))
            text.remove_suffix(1);
        log::debug("media: ffmpeg: {}", text);
    } catch (...) {
        // It runs inside FFmpeg: nothing may unwind through C frames.
    }
}

}  // namespace tulvo::media
