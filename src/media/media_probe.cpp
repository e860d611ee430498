// Whether FFmpeg recognises a file as media: the test a key must pass when
// several supplied keys could decrypt a segment. The initialisation section
// and the segment are read as one stream, as the demuxer would see them.
#include <cstdio>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
}

#include "media/control.h"
#include "media/ffmpeg_api.h"
#include "media/media_paths.h"
#include "media/transport.h"

namespace tulvo::media {

namespace {

constexpr int kIoBufferBytes = 65536;
constexpr int kRecognisedScore = 50;

std::string ffmpegError(int code)
{
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    if (ffmpeg().strerror(code, text, sizeof text) < 0)
        std::snprintf(text, sizeof text, "error %d", code);
    return text;
}

[[noreturn]] void remuxFailed(int code)
{
    throw std::runtime_error("Media remux failed: " + ffmpegError(code));
}

// Files read one after the other as a single seekable stream.
class ConcatenatedFiles {
public:
    explicit ConcatenatedFiles(const std::vector<std::string>& paths)
    {
        for (const std::string& path : paths) {
            std::unique_ptr<FILE, FileCloser> file(std::fopen(longPath(path).c_str(), "rb"));
            std::error_code ec;
            const auto size = std::filesystem::file_size(longPath(path), ec);
            if (!file || ec)
                throw std::runtime_error("Cannot open media fragment");
            files_.push_back({std::move(file), total_});
            total_ += static_cast<int64_t>(size);
        }
    }

    static int read(void* self, uint8_t* buffer, int size)
    {
        auto& files = *static_cast<ConcatenatedFiles*>(self);
        while (files.position_ < files.total_) {
            const Part& part = files.partAt(files.position_);
            if (std::fseek(part.file.get(), static_cast<long>(files.position_ - part.start), SEEK_SET) != 0)
                return AVERROR(EIO);
            const size_t got = std::fread(buffer, 1, static_cast<size_t>(size), part.file.get());
            if (got > 0) {
                files.position_ += static_cast<int64_t>(got);
                return static_cast<int>(got);
            }
            if (std::ferror(part.file.get()))
                return AVERROR(EIO);
            return AVERROR_EOF;  // the file shrank under us
        }
        return AVERROR_EOF;
    }

    static int64_t seek(void* self, int64_t offset, int whence)
    {
        auto& files = *static_cast<ConcatenatedFiles*>(self);
        whence &= ~AVSEEK_FORCE;
        if (whence == AVSEEK_SIZE)
            return files.total_;
        int64_t target = offset;
        if (whence == SEEK_CUR)
            target += files.position_;
        else if (whence == SEEK_END)
            target += files.total_;
        else if (whence != SEEK_SET)
            return AVERROR(EINVAL);
        if (target < 0)
            return AVERROR(EINVAL);
        files.position_ = target;
        return target;
    }

private:
    struct FileCloser {
        void operator()(FILE* file) const { std::fclose(file); }
    };
    struct Part {
        std::unique_ptr<FILE, FileCloser> file;
        int64_t start;
    };

    // The part holding `position`, which is below the total.
    const Part& partAt(int64_t position) const
    {
        size_t i = files_.size() - 1;
        while (i > 0 && files_[i].start > position)
            --i;
        // An empty part shares its start with the next one; read the next.
        while (i + 1 < files_.size() && files_[i + 1].start <= position)
            ++i;
        return files_[i];
    }

    std::vector<Part> files_;
    int64_t total_ = 0;
    int64_t position_ = 0;
};

int stopRequested(void* control)
{
    return static_cast<const Control*>(control)->stop.load() != 0 ? 1 : 0;
}

// The demuxer over the files and everything it allocated, torn down however the probe ends.
struct ProbedInput {
    explicit ProbedInput(const std::vector<std::string>& paths) : files(paths) {}
    ~ProbedInput()
    {
        const FfmpegApi& api = ffmpeg();
        if (packet != nullptr)
            api.packetFree(&packet);
        if (opened)
            api.formatCloseInput(&format);
        else if (format != nullptr)
            api.formatFreeContext(format);
        if (io != nullptr) {
            api.free(io->buffer);  // FFmpeg may have swapped the buffer it was given
            api.ioContextFree(&io);
        }
    }
    ProbedInput(const ProbedInput&) = delete;
    ProbedInput& operator=(const ProbedInput&) = delete;

    ConcatenatedFiles files;
    AVIOContext* io = nullptr;
    AVFormatContext* format = nullptr;
    AVPacket* packet = nullptr;
    bool opened = false;
};

}  // namespace

void Transport::probeContainer(const std::string& path, const std::string& initPath, bool readPacket)
{
    const FfmpegApi& api = ffmpeg();
    std::vector<std::string> paths;
    if (!initPath.empty())
        paths.push_back(initPath);
    paths.push_back(path);
    ProbedInput input(paths);

    auto* buffer = static_cast<unsigned char*>(api.malloc(kIoBufferBytes));
    if (buffer == nullptr)
        throw std::bad_alloc();
    input.io = api.ioAllocContext(buffer, kIoBufferBytes, 0, &input.files, &ConcatenatedFiles::read, nullptr,
                                  &ConcatenatedFiles::seek);
    if (input.io == nullptr) {
        api.free(buffer);
        throw std::bad_alloc();
    }
    input.format = api.formatAllocContext();
    if (input.format == nullptr)
        throw std::bad_alloc();
    input.format->pb = input.io;
    input.format->flags |= AVFMT_FLAG_CUSTOM_IO;
    input.format->interrupt_callback.callback = &stopRequested;
    input.format->interrupt_callback.opaque = &control();

    // avformat_open_input frees the context when it fails.
    int result = api.formatOpenInput(&input.format, "", nullptr, nullptr);
    if (result < 0) {
        input.format = nullptr;
        remuxFailed(result);
    }
    input.opened = true;
    result = api.formatFindStreamInfo(input.format, nullptr);
    if (result < 0)
        remuxFailed(result);
    if (input.format->nb_streams == 0 || input.format->probe_score < kRecognisedScore)
        throw std::runtime_error("Media does not have a recognizable container");
    if (!readPacket)
        return;
    input.packet = api.packetAlloc();
    if (input.packet == nullptr)
        throw std::bad_alloc();
    result = api.readFrame(input.format, input.packet);
    if (result < 0 && result != AVERROR_EOF)
        remuxFailed(result);
}

}  // namespace tulvo::media
