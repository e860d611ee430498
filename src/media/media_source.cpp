/*
 * Decides from the "media" option, the URI's path or a response's content type whether a download
 * is a media presentation. Only the parsed path is compared, so a query after ".m3u8" does not
 * hide the ending, and a URI that does not parse matches nothing.
 */
#include "media/media_source.h"

#include <algorithm>
#include <iterator>
#include <string>

#include "core/options.h"
#include "core/text.h"
#include "core/uri.h"

namespace tulvo::media {

namespace {

std::string lowerPath(std::string_view uri)
{
    const auto parts = parseUri(uri);
    return parts ? toLower(parts->path) : std::string();
}

}  // namespace

bool isMediaSource(std::string_view uri, const Options& options)
{
    const std::string media = options.get("media");
    if (media == "hls" || media == "dash" || media == "collection")
        return true;
    if (media != "auto")
        return false;
    const std::string path = lowerPath(uri);
    return endsWith(path, ".m3u8") || endsWith(path, ".mpd");
}

bool isManifestContentType(std::string_view contentType)
{
    static constexpr std::string_view types[] = {
        "application/vnd.apple.mpegurl", "application/x-mpegurl", "audio/mpegurl",
        "audio/x-mpegurl",               "application/dash+xml",
    };
    // Without a ';' find gives npos and the whole text is kept; "audio/mpegurl; charset=utf-8" is
    // compared as "audio/mpegurl".
    const std::string_view type = trim(contentType.substr(0, contentType.find(';')));
    return std::any_of(std::begin(types), std::end(types), [type](std::string_view t) { return iequals(type, t); });
}

bool isDashPath(std::string_view uri)
{
    return endsWith(lowerPath(uri), ".mpd");
}

}  // namespace tulvo::media
