/*
 * Parses a Metalink 4 document into the files that can be downloaded from it, and recognises such
 * documents by content, name or type. readXml drives a Reader, which keeps the open elements on a
 * stack and acts when the whole stack equals one of the known paths. Attributes are taken when an
 * element starts and its text when it ends, so values gather in members until the file element
 * closes. finishFile then orders the mirrors, picks the hashes and appends the file. A refusal is
 * thrown as BadMetalink, so no partial list gets out.
 */
#include "http/metalink.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <utility>

#include "core/error.h"
#include "core/path.h"
#include "core/text.h"
#include "core/uri.h"
#include "core/xml_reader.h"

namespace tulvo::http {

namespace {

constexpr std::string_view kNamespace = "urn:ietf:params:xml:ns:metalink";
constexpr std::string_view kMetalink3Namespace = "http://www.metalinker.org/";
constexpr size_t kMaxDocument = 64 * 1024 * 1024;
constexpr size_t kMaxText = 65536;
// Stands in for a missing or unreadable priority, which puts such a mirror behind those stating a
// smaller number.
constexpr int64_t kNoPriority = 999999;

// Preferred first; one table for the whole-file hash and the piece hashes.
constexpr std::string_view kHashPreference[] = {"sha-512", "sha-384", "sha-256", "sha-224", "sha-1", "md5"};
constexpr std::string_view kMirrorSchemes[] = {"http", "https", "sftp"};

using Path = std::vector<std::string_view>;
const Path kFile = {"metalink", "file"};
const Path kSize = {"metalink", "file", "size"};
const Path kHash = {"metalink", "file", "hash"};
const Path kUrl = {"metalink", "file", "url"};
const Path kPieces = {"metalink", "file", "pieces"};
const Path kPieceHash = {"metalink", "file", "pieces", "hash"};

struct Mirror {
    int64_t priority;
    std::string uri;
};

struct HashEntry {
    std::string type;
    std::string value;
};

class Reader : public XmlHandler {
public:
    std::vector<MetalinkFile> files;

    void startElement(std::string_view qualified, const char* const* attributes) override;
    void endElement() override;
    void text(std::string_view data) override;

private:
    // The depth has to match as well as the names: a hash inside pieces matches kPieceHash but not
    // kHash, since that stack is one element longer.
    bool at(const Path& path) const
    {
        return std::equal(stack_.begin(), stack_.end(), path.begin(), path.end());
    }
    void finishFile();

    std::vector<std::string> stack_;
    std::string text_;
    MetalinkFile file_;
    std::vector<Mirror> mirrors_;
    // Kept from the start of a hash element to its end, because endElement is given no attributes.
    std::string hashType_;
    std::vector<HashEntry> hashes_;
    PieceHashes pieces_;
    std::vector<PieceHashes> piecesRecords_;
    int64_t priority_ = kNoPriority;
};

[[noreturn]] void fail(const std::string& message)
{
    // The message goes in as an argument, not as the format string, since it may carry a file name
    // from the document with braces in it.
    throwError(ErrorCode::BadMetalink, "{}", message);
}

void Reader::startElement(std::string_view qualified, const char* const* attributes)
{
    // Names arrive as namespace, a space, then the local name; without a space the element has no
    // namespace.
    const size_t space = qualified.find(' ');
    const std::string_view ns = space == std::string_view::npos ? std::string_view() : qualified.substr(0, space);
    const std::string_view local = space == std::string_view::npos ? qualified : qualified.substr(space + 1);

    // An empty stack means the root element. The older namespace is tested first so that such a
    // document gets its own message instead of the general one.
    if (stack_.empty()) {
        if (ns == kMetalink3Namespace)
            return fail("Metalink 3 documents are not supported");
        if (ns != kNamespace || local != "metalink")
            return fail("Not a Metalink 4 document");
        stack_.emplace_back(local);
        text_.clear();
        return;
    }
    // Nothing below a foreign element matches a path of ours.
    stack_.emplace_back(ns == kNamespace ? local : std::string_view());
    // Drops whatever text the parent had before this child, so a value is only the text that
    // follows an element's last child.
    text_.clear();

    // The members are shared by all files in turn, so each file element clears what the one before
    // it left, including one that was skipped for having no mirrors.
    if (at(kFile)) {
        const char* name = xmlAttribute(attributes, "name");
        file_ = MetalinkFile{};
        file_.name = name ? name : "";
        mirrors_.clear();
        hashes_.clear();
        piecesRecords_.clear();
    } else if (at(kHash)) {
        const char* type = xmlAttribute(attributes, "type");
        hashType_ = type ? toLower(type) : std::string();
    } else if (at(kUrl)) {
        const char* priority = xmlAttribute(attributes, "priority");
        priority_ = priority ? parseUnsigned(priority).value_or(kNoPriority) : kNoPriority;
    } else if (at(kPieces)) {
        const char* type = xmlAttribute(attributes, "type");
        const char* length = xmlAttribute(attributes, "length");
        pieces_ = PieceHashes{};
        pieces_.type = type ? toLower(type) : std::string();
        // A length of 0 marks a missing or unreadable value; finishFile never picks such a record.
        pieces_.length = length ? parseUnsigned(length).value_or(0) : 0;
    }
}

void Reader::endElement()
{
    // The element being closed is still on the stack here, which the at() tests below depend on;
    // it may be popped only after them.
    const std::string value(trim(text_));
    if (at(kSize)) {
        // A size that does not parse becomes -1, the same as one not stated, and then no piece
        // hashes are accepted for the file.
        file_.size = parseUnsigned(value).value_or(-1);
    } else if (at(kHash)) {
        hashes_.push_back({hashType_, toLower(value)});
    } else if (at(kPieceHash)) {
        // Hashes are appended in document order, so the position in the list is the piece's
        // number.
        pieces_.hashes.push_back(toLower(value));
    } else if (at(kPieces)) {
        piecesRecords_.push_back(std::move(pieces_));
        pieces_ = PieceHashes{};
    } else if (at(kUrl)) {
        // A URL that does not parse or has another scheme is passed over without an error; the
        // file needs only one that qualifies.
        const auto uri = parseUri(value);
        if (uri && std::find(std::begin(kMirrorSchemes), std::end(kMirrorSchemes), uri->scheme)
                != std::end(kMirrorSchemes))
            mirrors_.push_back({priority_, value});
    } else if (at(kFile)) {
        finishFile();
    }
    stack_.pop_back();
    text_.clear();
}

void Reader::text(std::string_view data)
{
    // An oversized chunk is dropped whole; text is only ever small values.
    if (text_.size() + data.size() <= kMaxText)
        text_.append(data);
}

void Reader::finishFile()
{
    // Comes before the mirror test, so an unsafe name refuses the whole document even if that file
    // has no mirror and would have been left out.
    if (!isSafeRelativePath(file_.name))
        return fail("Unsafe Metalink file name " + file_.name);
    if (mirrors_.empty())
        return;
    // The sort is stable, so mirrors of equal priority stay in document order: priorities 2, 1, 2
    // come out as the second, the first and the third.
    std::stable_sort(mirrors_.begin(), mirrors_.end(),
                     [](const Mirror& a, const Mirror& b) { return a.priority < b.priority; });
    for (auto& mirror : mirrors_)
        file_.uris.push_back(std::move(mirror.uri));

    // The outer loop goes by preference, so a sha-256 wins over an md5 listed before it. Of two
    // entries with the same type the first in the document is taken, and types outside the table
    // are ignored.
    for (std::string_view type : kHashPreference) {
        auto it = std::find_if(hashes_.begin(), hashes_.end(),
                               [&](const HashEntry& entry) { return entry.type == type; });
        if (it != hashes_.end()) {
            file_.checksum = std::string(type) + "=" + it->value;
            break;
        }
    }

    // A record qualifies only if it has exactly one hash for each piece, the shorter last one
    // included. A size of 1000 with length 300 needs 3 + 1 = 4 hashes; a size of 900 needs 3. With
    // the size unknown nothing can be counted, so no record fits.
    const auto fits = [this](const PieceHashes& record) {
        if (record.length <= 0 || file_.size <= 0)
            return false;
        const int64_t count = file_.size / record.length + (file_.size % record.length != 0 ? 1 : 0);
        return static_cast<int64_t>(record.hashes.size()) == count;
    };
    // The fit is part of the search, so a strong type with the wrong number of hashes gives way to
    // a weaker one that is complete.
    for (std::string_view type : kHashPreference) {
        auto it = std::find_if(piecesRecords_.begin(), piecesRecords_.end(),
                               [&](const PieceHashes& record) { return record.type == type && fits(record); });
        if (it != piecesRecords_.end()) {
            file_.pieces = std::move(*it);
            break;
        }
    }
    files.push_back(std::move(file_));
    // The moved-from object is replaced to give the next file defined starting values.
    file_ = MetalinkFile{};
}

}  // namespace

std::vector<MetalinkFile> parseMetalink(std::string_view document)
{
    if (document.size() > kMaxDocument)
        throwError(ErrorCode::BadMetalink, "The Metalink document is too large");

    Reader reader;
    const XmlOutcome outcome = readXml(document, reader);
    if (outcome.kind == XmlOutcome::Kind::Entity)
        fail("Metalink documents must not declare entities");
    if (outcome.kind == XmlOutcome::Kind::Malformed)
        throwError(ErrorCode::BadMetalink, "Invalid Metalink document: {}",
                   fmt::format("{} at line {}, column {}", outcome.detail, outcome.line, outcome.column));
    if (reader.files.empty())
        throwError(ErrorCode::BadMetalink, "The Metalink document has no downloadable file");
    // The move has to be written out: files is a member of a local, which a return statement would
    // otherwise copy.
    return std::move(reader.files);
}

bool looksLikeMetalink(std::string_view bytes) { return bytes.find("metalink") != std::string_view::npos; }

bool isMetalink(std::string_view fileName, std::string_view contentType)
{
    // The extension is looked for only after the last separator of either kind, so a dot in a
    // directory name, as in "a.meta4/readme", does not count.
    const size_t slash = fileName.find_last_of("/\\");
    const std::string_view last = slash == std::string_view::npos ? fileName : fileName.substr(slash + 1);
    const size_t dot = last.rfind('.');
    if (dot != std::string_view::npos) {
        const std::string_view extension = last.substr(dot);
        if (iequals(extension, ".meta4") || iequals(extension, ".metalink"))
            return true;
    }
    // Compares only the beginning, so a type followed by parameters such as a charset still
    // matches.
    return istartsWith(contentType, "application/metalink4+xml");
}

}  // namespace tulvo::http
