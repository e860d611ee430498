#include "media/client/media_client.h"

namespace tulvo::media::client {

namespace {
constexpr int32_t kNotBuilt = static_cast<int32_t>(ClientCode::NotSupported);
}

struct MediaClient::Impl {
    ClientIo* io;
    ClientOptions options;
};

MediaClient::MediaClient(ClientIo* io, const ClientOptions& options) : impl_(std::make_unique<Impl>(Impl{io, options})) {}
MediaClient::~MediaClient() = default;

int32_t MediaClient::setAlgo(int32_t algorithm) { return algorithm == 0 ? 0 : static_cast<int32_t>(ClientCode::BadParam); }
void MediaClient::disableSpeedAdaptation(bool) {}
int32_t MediaClient::open(const std::string&) { return kNotBuilt; }
int32_t MediaClient::process() { return kNotBuilt; }
bool MediaClient::inPeriodSetup() const { return false; }
bool MediaClient::inLastPeriod(bool) const { return true; }
void MediaClient::requestPeriodSwitch() {}
bool MediaClient::isDynamicMpd() const { return false; }
bool MediaClient::isM3u8() const { return false; }
bool MediaClient::isSmoothStreaming() const { return false; }
double MediaClient::getDuration() const { return 0; }
int64_t MediaClient::getPeriodStart() const { return 0; }
int32_t MediaClient::getMinWaitMs() const { return 0; }
int32_t MediaClient::getGroupCount() const { return 0; }
bool MediaClient::isGroupSelectable(int32_t) const { return false; }
void MediaClient::groupSelect(int32_t, bool) {}
int32_t MediaClient::groupGetNumQualities(int32_t) const { return 0; }
int32_t MediaClient::groupGetQualityInfo(int32_t, int32_t, QualityInfo&) const { return kNotBuilt; }
std::string MediaClient::groupGetLanguage(int32_t) const { return {}; }
int64_t MediaClient::groupGetAsId(int32_t) const { return -1; }
bool MediaClient::groupEnumDescriptor(int32_t, int32_t, int32_t, std::string&, std::string&) const { return false; }
int32_t MediaClient::groupSelectQuality(int32_t, int32_t) { return kNotBuilt; }
int32_t MediaClient::groupSeek(int32_t, double) { return kNotBuilt; }
int32_t MediaClient::groupGetPresentationTimeOffset(int32_t, int64_t&, int64_t&) const { return kNotBuilt; }
int32_t MediaClient::groupGetSegmentInitUrl(int32_t, std::string&, int64_t&, int64_t&) const { return kNotBuilt; }
int32_t MediaClient::groupGetSegmentInitKeys(int32_t, std::string&, int32_t&, Iv&) const { return kNotBuilt; }
bool MediaClient::groupInitSegmentIsMedia(int32_t) const { return false; }
int32_t MediaClient::groupGetNextSegmentLocation(int32_t, int32_t, SegmentLocation&) { return kNotBuilt; }
int32_t MediaClient::groupNextSegInfo(int32_t, int32_t, SegmentInfo&) const { return kNotBuilt; }
void MediaClient::setGroupDone(int32_t, bool) {}
void MediaClient::setGroupDownloadState(int32_t, int32_t, int32_t) {}
void MediaClient::groupStoreStats(int32_t, int32_t, uint32_t, uint64_t, bool, uint64_t) {}
void MediaClient::groupDiscardSegment(int32_t) {}
int32_t MediaClient::restartDynamicAt(int64_t) { return kNotBuilt; }
int32_t MediaClient::groupStartAt(int32_t, int64_t) { return kNotBuilt; }
int32_t MediaClient::groupContinueAfter(int32_t, int64_t) { return kNotBuilt; }

}  // namespace tulvo::media::client
