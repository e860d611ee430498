#include <gtest/gtest.h>

#include "http/output_path.h"

namespace tulvo::http {
namespace {

struct NameCase {
    const char* name;
    NameSources sources;
    const char* expected;
};

NameSources fromUrl(std::string url, std::string contentType = {}, std::string disposition = {})
{
    NameSources s;
    s.effectiveUrl = url;
    s.mirrorUrl = std::move(url);
    s.contentType = std::move(contentType);
    s.contentDisposition = std::move(disposition);
    return s;
}

TEST(OutputPath, FileNameFollowsTheSourcesInOrder)
{
    NameSources outGiven = fromUrl("http://h/x.bin", "", "attachment; filename=\"cd.bin\"");
    outGiven.out = "a/b.bin";
    NameSources browserHint = fromUrl("http://h/x.bin", "", "attachment; filename=\"cd.bin\"");
    browserHint.hint = "hint.bin";
    browserHint.hintSource = "browser";
    NameSources suggestedHint = browserHint;
    suggestedHint.hintSource = "suggested";
    NameSources hintOnly = fromUrl("http://h/x.bin");
    hintOnly.hint = "hint.bin";
    NameSources redirected = fromUrl("http://h/final.iso");
    redirected.mirrorUrl = "http://h/get";
    NameSources unsafeHint = fromUrl("http://h/x.bin");
    unsafeHint.hint = "../../up.bin";

    const NameCase cases[] = {
        {"out is used unchanged", outGiven, "a/b.bin"},
        {"browser hint beats Content-Disposition", browserHint, "hint.bin"},
        {"Content-Disposition beats a suggested hint", suggestedHint, "cd.bin"},
        {"hint without Content-Disposition", hintOnly, "hint.bin"},
        {"plain Content-Disposition", fromUrl("http://h/x", "", "attachment; filename=report.pdf"), "report.pdf"},
        {"RFC 5987 UTF-8 name", fromUrl("http://h/x", "", "attachment; filename*=UTF-8''na%C3%AFve.txt"),
         "na\xC3\xAFve.txt"},
        {"RFC 5987 Latin-1 name", fromUrl("http://h/x", "", "attachment; filename*=ISO-8859-1''caf%E9.txt"),
         "caf\xC3\xA9.txt"},
        {"Content-Disposition path climbing out stays a file name",
         fromUrl("http://h/x", "", "attachment; filename=\"../../etc/passwd\""), "passwd"},
        {"Content-Disposition with a directory keeps the last part",
         fromUrl("http://h/x", "", "attachment; filename=\"sub/dir/inner.bin\""), "inner.bin"},
        {"a hint climbing out stays one name in dir", unsafeHint, ".._.._up.bin"},
        {"query parameter name", fromUrl("http://h/download?id=7&filename=data.csv"), "data.csv"},
        {"effective URL beats the mirror URL", redirected, "final.iso"},
        {"no name, PDF with parameters", fromUrl("http://h/", "application/PDF; charset=binary"), "index.pdf"},
        {"no name, unknown type", fromUrl("http://h/", "application/x-unknown"), "index.html"},
        {"no name, no type", fromUrl("http://h/"), "index.html"},
        {"name without dot gets the type's extension", fromUrl("http://h/report", "text/plain"), "report.txt"},
        {"name with a dot keeps it", fromUrl("http://h/release2.0", "text/plain"), "release2.0"},
        {"trailing blanks of the type are ignored", fromUrl("http://h/clip", "video/mp4 \t; x=1"), "clip.mp4"},
    };
    for (const NameCase& c : cases)
        EXPECT_EQ(chooseFileName(c.sources), c.expected) << c.name;
}

TEST(OutputPath, ContentTypeTable)
{
    const std::pair<const char*, const char*> cases[] = {
        {"application/epub+zip", ".epub"},
        {"video/x-msvideo", ".avi"},
        {"IMAGE/JPEG", ".jpg"},
        {"audio/x-wav", ".wav"},
        {"text/html;charset=utf-8", ".html"},
        {" text/html", ""},  // leading blanks are not removed
        {"application/octet-stream", ""},
        {"", ""},
    };
    for (const auto& [type, extension] : cases)
        EXPECT_EQ(extensionForContentType(type), extension) << type;
}

}  // namespace
}  // namespace tulvo::http
