#include "media/input_plan.h"

#include <set>

#include <openssl/crypto.h>

#include "media/json_input.h"
#include "media/request_context.h"

namespace tulvo::media {

namespace {

constexpr size_t kMaxTextBytes = 4194304;
constexpr size_t kMaxManifests = 32;
constexpr size_t kMaxTracks = 32;
constexpr size_t kMaxKeys = 64;
constexpr size_t kMaxUrlBytes = 16384;
constexpr size_t kMaxManifestBytes = 2097152;
constexpr size_t kMaxIdBytes = 128;
constexpr size_t kMaxTypeBytes = 16;
constexpr size_t kMaxTrackUrls = 10000;
constexpr size_t kMaxKeyBytes = 32;
constexpr int64_t kMaxOffsetMs = 31536000000;  // 365 days

constexpr std::string_view kTrackTypes[] = {"video", "audio", "subtitle", "muxed"};

[[noreturn]] void refuse()
{
    kPlanRefusal.fail();
}

bool knownType(const std::string& type)
{
    for (std::string_view known : kTrackTypes) {
        if (type == known)
            return true;
    }
    return false;
}

// Only a number written without fraction or exponent is an integer here:
// the parser keeps 1.5 and 1e3 as floating point.
int64_t offsetMs(const nlohmann::json& value)
{
    if (value.is_number_unsigned()) {
        const auto offset = value.get<uint64_t>();
        if (offset <= static_cast<uint64_t>(kMaxOffsetMs))
            return static_cast<int64_t>(offset);
    } else if (value.is_number_integer() && value.get<int64_t>() == 0) {
        return 0;  // "-0"
    }
    refuse();
}

void readManifest(const nlohmann::json& entry, InputPlan& plan)
{
    const nlohmann::json& manifest = object(entry);
    std::string url = field(manifest, "url", kMaxUrlBytes);
    if (!isHttpUrl(url))
        refuse();
    std::string content = field(manifest, "content", kMaxManifestBytes);
    if (manifest.size() != 2 || content.empty())
        refuse();
    if (!plan.manifests.emplace(std::move(url), std::move(content)).second)
        refuse();
}

void readTrack(const nlohmann::json& entry, InputPlan& plan, std::set<std::string>& ids)
{
    const nlohmann::json& track = object(entry);
    InputPlan::Track result;
    result.id = field(track, "id", kMaxIdBytes);
    result.type = field(track, "type", kMaxTypeBytes);
    const nlohmann::json& urls = array(track, "urls", kMaxTrackUrls);
    auto offset = track.find("offsetMs");
    const size_t members = offset == track.end() ? 3 : 4;
    if (track.size() != members || result.id.empty() || !ids.insert(result.id).second)
        refuse();
    if (urls.empty() || !knownType(result.type))
        refuse();
    if (offset != track.end())
        result.offsetMs = offsetMs(*offset);
    for (const nlohmann::json& url : urls) {
        if (!url.is_string())
            refuse();
        const auto& text = url.get_ref<const std::string&>();
        if (text.size() > kMaxUrlBytes || !isHttpUrl(text))
            refuse();
        result.urls.push_back(text);
    }
    plan.tracks.push_back(std::move(result));
}

void readKey(const nlohmann::json& entry, InputPlan& plan)
{
    const nlohmann::json& key = object(entry);
    InputPlan::Key result;
    result.url = field(key, "url", kMaxUrlBytes);
    result.key = field(key, "key", kMaxKeyBytes);
    result.iv = field(key, "iv", kMaxKeyBytes);
    if (key.size() != 3 || (!result.url.empty() && !isHttpUrl(result.url)))
        refuse();
    decodeHex16(result.key);
    if (!result.iv.empty())
        decodeHex16(result.iv);
    plan.keys.push_back(std::move(result));
}

}  // namespace

std::array<unsigned char, 16> decodeHex16(std::string_view text)
{
    std::array<unsigned char, 16> bytes{};
    if (text.size() != 32)
        refuse();
    const std::string copy(text);
    size_t length = 0;
    if (OPENSSL_hexstr2buf_ex(bytes.data(), bytes.size(), &length, copy.c_str(), '\0') != 1 || length != 16)
        refuse();
    return bytes;
}

InputPlan parseInputPlan(std::string_view text)
{
    InputPlan plan;
    if (text.empty())
        return plan;
    if (text.size() > kMaxTextBytes)
        refuse();
    const nlohmann::json root = parseStrictJson(text, kPlanRefusal);
    if (!root.is_object() || root.size() != 3)
        refuse();
    const nlohmann::json& manifests = array(root, "manifests", kMaxManifests);
    const nlohmann::json& tracks = array(root, "tracks", kMaxTracks);
    const nlohmann::json& keys = array(root, "keys", kMaxKeys);
    for (const nlohmann::json& manifest : manifests)
        readManifest(manifest, plan);
    std::set<std::string> ids;
    for (const nlohmann::json& track : tracks)
        readTrack(track, plan, ids);
    for (const nlohmann::json& key : keys)
        readKey(key, plan);
    return plan;
}

}  // namespace tulvo::media
