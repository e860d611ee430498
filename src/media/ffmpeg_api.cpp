#include "media/ffmpeg_api.h"

#include <dlfcn.h>

#include <fmt/format.h>

extern "C" {
#include <libavcodec/version.h>
#include <libavformat/version.h>
#include <libavutil/version.h>
}

#include "core/ffmpeg_library.h"
#include "media/failure.h"

namespace tulvo::media {

namespace {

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
    void* address = dlsym(library, symbol);
    if (!address)
        throw Failure(FailureKind::Other, fmt::format("FFmpeg has no function {}", symbol));
    slot = reinterpret_cast<Function>(address);
}

FfmpegApi load()
{
    FfmpegApi api{};
    void* avutil = openLibrary("avutil", LIBAVUTIL_VERSION_MAJOR);
    bind(avutil, api.logSetLevel, "av_log_set_level");
    bind(avutil, api.logGetLevel, "av_log_get_level");
    bind(avutil, api.logSetCallback, "av_log_set_callback");
    bind(avutil, api.logFormatLine2, "av_log_format_line2");
    bind(avutil, api.malloc, "av_malloc");
    bind(avutil, api.free, "av_free");
    bind(avutil, api.strerror, "av_strerror");
    void* avcodec = openLibrary("avcodec", LIBAVCODEC_VERSION_MAJOR);
    bind(avcodec, api.packetAlloc, "av_packet_alloc");
    bind(avcodec, api.packetFree, "av_packet_free");
    void* avformat = openLibrary("avformat", LIBAVFORMAT_VERSION_MAJOR);
    bind(avformat, api.formatAllocContext, "avformat_alloc_context");
    bind(avformat, api.formatOpenInput, "avformat_open_input");
    bind(avformat, api.formatFindStreamInfo, "avformat_find_stream_info");
    bind(avformat, api.formatCloseInput, "avformat_close_input");
    bind(avformat, api.formatFreeContext, "avformat_free_context");
    bind(avformat, api.readFrame, "av_read_frame");
    bind(avformat, api.ioAllocContext, "avio_alloc_context");
    bind(avformat, api.ioContextFree, "avio_context_free");
    return api;
}

}  // namespace

const FfmpegApi& ffmpeg()
{
    // A throwing initialiser leaves the static unset, so a later call retries.
    static const FfmpegApi api = load();
    return api;
}

}  // namespace tulvo::media
