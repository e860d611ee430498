// The file name of an HTTP download: the out option, hints, the response's
// Content-Disposition and Content-Type, and the URL.
#include "http/output_path.h"

#include <algorithm>

#include "core/path.h"
#include "core/text.h"
#include "core/uri.h"
#include "fetch/content_disposition.h"

namespace tulvo::http {

namespace {

// The type is stored bare, without parameters, and the extension with its leading dot, so a caller
// can append it directly.
struct ContentTypeExtension {
    std::string_view type;
    std::string_view extension;
};

// Both columns view string literals, so an extension handed out stays valid for the whole run. A
// type must be listed without parameters, because the lookup cuts them off before comparing.
constexpr ContentTypeExtension contentTypeTable[] = {
    {"application/epub+zip", ".epub"},
    {"application/gzip", ".gz"},
    {"application/json", ".json"},
    {"application/msword", ".doc"},
    {"application/pdf", ".pdf"},
    {"application/vnd.android.package-archive", ".apk"},
    {"application/vnd.ms-excel", ".xls"},
    {"application/vnd.ms-powerpoint", ".ppt"},
    {"application/vnd.openxmlformats-officedocument.presentationml.presentation", ".pptx"},
    {"application/vnd.openxmlformats-officedocument.spreadsheetml.sheet", ".xlsx"},
    {"application/vnd.openxmlformats-officedocument.wordprocessingml.document", ".docx"},
    {"application/vnd.rar", ".rar"},
    {"application/x-7z-compressed", ".7z"},
    {"application/x-bittorrent", ".torrent"},
    {"application/x-iso9660-image", ".iso"},
    {"application/x-msdownload", ".exe"},
    {"application/x-msi", ".msi"},
    {"application/x-rar-compressed", ".rar"},
    {"application/x-tar", ".tar"},
    {"application/xml", ".xml"},
    {"application/zip", ".zip"},
    {"audio/aac", ".aac"},
    {"audio/flac", ".flac"},
    {"audio/mp4", ".m4a"},
    {"audio/mpeg", ".mp3"},
    {"audio/ogg", ".ogg"},
    {"audio/opus", ".opus"},
    {"audio/wav", ".wav"},
    {"audio/webm", ".weba"},
    {"audio/x-flac", ".flac"},
    {"audio/x-m4a", ".m4a"},
    {"audio/x-wav", ".wav"},
    {"image/avif", ".avif"},
    {"image/gif", ".gif"},
    {"image/jpeg", ".jpg"},
    {"image/png", ".png"},
    {"image/svg+xml", ".svg"},
    {"image/webp", ".webp"},
    {"text/csv", ".csv"},
    {"text/html", ".html"},
    {"text/plain", ".txt"},
    {"text/vtt", ".vtt"},
    {"video/mp2t", ".ts"},
    {"video/mp4", ".mp4"},
    {"video/mpeg", ".mpeg"},
    {"video/ogg", ".ogv"},
    {"video/quicktime", ".mov"},
    {"video/webm", ".webm"},
    {"video/x-flv", ".flv"},
    {"video/x-matroska", ".mkv"},
    {"video/x-msvideo", ".avi"},
};

}  // namespace

// Compares only the part before the parameters, ignoring case. The result points into the table,
// so it may outlive contentType.
std::string_view extensionForContentType(std::string_view contentType)
{
    // Without a semicolon find gives npos, and substr then keeps the whole value.
    std::string_view type = contentType.substr(0, contentType.find(';'));
    // "text/html ; charset=utf-8" leaves "text/html " after the cut, which would match no row with
    // its trailing space.
    while (!type.empty() && (type.back() == ' ' || type.back() == '\t'))
        type.remove_suffix(1);
    for (const ContentTypeExtension& row : contentTypeTable)
        if (iequals(row.type, type))
            return row.extension;
    return {};
}

// Takes the first source that yields a name, then repairs a name that has no extension or is
// empty.
std::string chooseFileName(const NameSources& sources)
{
    // Returned before any sanitizing or extension handling, since out may be a path with
    // directories.
    if (!sources.out.empty())
        return sources.out;
    const std::string hint = sanitizeFileName(sources.hint);
    const std::string disposition = sanitizeFileName(fetch::filenameFromContentDisposition(sources.contentDisposition));
    std::string name;
    // A browser's hint beats the response's header, any other hint yields to it: with hint "a.zip"
    // and disposition "b.zip", the source "browser" gives "a.zip", another gives "b.zip". The URL
    // after redirects comes next and the mirror's own URL last; mirrorName spares parsing the
    // mirror's URL again when both are the same.
    if (!hint.empty() && sources.hintSource == "browser")
        name = hint;
    else if (!disposition.empty())
        name = disposition;
    else if (!hint.empty())
        name = hint;
    else if (std::string fromEffective = sources.mirrorName && sources.effectiveUrl == sources.mirrorUrl
                                             ? *sources.mirrorName
                                             : fileNameFromUri(sources.effectiveUrl);
             !fromEffective.empty())
        name = std::move(fromEffective);
    else
        name = sources.mirrorName ? *sources.mirrorName : fileNameFromUri(sources.mirrorUrl);
    // A dot anywhere counts as an extension: "report" sent as application/pdf becomes
    // "report.pdf", while "v1.2" stays as it is. An empty name with a known type becomes "index"
    // plus the extension.
    if (name.find('.') == std::string::npos) {
        const std::string_view extension = extensionForContentType(sources.contentType);
        if (!extension.empty())
            name = (name.empty() ? std::string("index") : name) + std::string(extension);
    }
    // Still empty only when no source gave a name and the type is not in the table.
    if (name.empty())
        name = "index.html";
    return name;
}

}  // namespace tulvo::http
