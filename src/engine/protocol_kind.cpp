// The registered protocols, asked in registration order, and the reading and
// refusal of input documents that only the registered document kinds judge.
#include "engine/protocol_kind.h"

#include <algorithm>
#include <stdexcept>

#include "core/options.h"
#include "core/text.h"
#include "core/unreadable.h"
#include "engine/read_bounded.h"

namespace tulvo {

namespace {

// Every document kind's readers share one bound.
constexpr int64_t maxDocumentSize = 67108864;

// An empty suffix is refused because it would otherwise match every text. The size test comes
// before the subtraction, which would wrap around for a text shorter than the suffix. For a text
// of 9 characters and a suffix of 8, the comparison starts at index 1.
bool endsWithNoCase(std::string_view text, std::string_view suffix)
{
    return !suffix.empty() && text.size() >= suffix.size() && iequals(text.substr(text.size() - suffix.size()), suffix);
}

}  // namespace

void ProtocolList::add(ProtocolKind kind)
{
    // A kind without a rank skips the check, and registered kinds without one never equal a rank
    // that is set. The check runs before the append, so a throw leaves the list as it was.
    if (kind.serviceRank) {
        for (const ProtocolKind& other : kinds_)
            if (other.serviceRank == kind.serviceRank)
                throw std::logic_error("two protocols registered one service rank");
    }
    kinds_.push_back(std::move(kind));
}

std::vector<std::string> ProtocolList::features() const
{
    std::vector<std::string> names;
    for (const ProtocolKind& kind : kinds_)
        names.insert(names.end(), kind.features.begin(), kind.features.end());
    return names;
}

const ProtocolKind* ProtocolList::linkWrapper(std::string_view text) const
{
    // A kind counts only when both functions are set. Calling an empty std::function would throw,
    // and the caller can use unwrapLink on the result without testing it again.
    for (const ProtocolKind& kind : kinds_)
        if (kind.wrapsLink && kind.unwrapLink && kind.wrapsLink(text))
            return &kind;
    return nullptr;
}

const ProtocolKind* ProtocolList::linkTaker(std::string_view text) const
{
    for (const ProtocolKind& kind : kinds_)
        if (kind.takesLink && kind.fromLink && kind.takesLink(text))
            return &kind;
    return nullptr;
}

bool ProtocolList::isMirrorScheme(std::string_view scheme) const
{
    // The comparison is exact and the registered schemes are lower case, so the caller must lower
    // the scheme first.
    for (const ProtocolKind& kind : kinds_)
        if (std::find(kind.mirrorSchemes.begin(), kind.mirrorSchemes.end(), scheme) != kind.mirrorSchemes.end())
            return true;
    return false;
}

const ProtocolKind* ProtocolList::mirrorMaker(std::string_view firstMirror, const Options& options) const
{
    // Two passes, so that registration order cannot let a general kind take mirrors that a more
    // specific one claims. If a kind without claimsMirrors is registered first and a later one
    // claims the mirror, the later one still wins.
    for (const ProtocolKind& kind : kinds_)
        if (kind.fromMirrors && kind.claimsMirrors && kind.claimsMirrors(firstMirror, options))
            return &kind;
    for (const ProtocolKind& kind : kinds_)
        if (kind.fromMirrors && !kind.claimsMirrors)
            return &kind;
    return nullptr;
}

const ProtocolKind* ProtocolList::responseTaker(std::string_view contentType) const
{
    for (const ProtocolKind& kind : kinds_)
        if (kind.takesResponse && kind.fromResponse && kind.takesResponse(contentType))
            return &kind;
    return nullptr;
}

std::vector<const DocumentKind*> ProtocolList::documentKinds() const
{
    // The pointers lead into the registered kinds, not into this vector, so they outlive it. The
    // order is by registration, then by place within a kind, and every lookup below depends on it.
    std::vector<const DocumentKind*> all;
    for (const ProtocolKind& kind : kinds_)
        for (const DocumentKind& document : kind.documents)
            all.push_back(&document);
    return all;
}

const DocumentKind* ProtocolList::documentOf(std::string_view bytes) const
{
    for (const DocumentKind* document : documentKinds())
        if (document->matches && document->matches(bytes))
            return document;
    return nullptr;
}

const DocumentKind* ProtocolList::fetchedDocument(const std::string& path, std::string_view contentType) const
{
    for (const DocumentKind* document : documentKinds())
        if (document->fetched && document->fetched(path, contentType))
            return document;
    return nullptr;
}

const DocumentKind* ProtocolList::documentOfOption(std::string_view option) const
{
    for (const DocumentKind* document : documentKinds())
        if (document->startOption == option)
            return document;
    return nullptr;
}

const DocumentKind& ProtocolList::fallbackDocument() const
{
    const std::vector<const DocumentKind*> all = documentKinds();
    // This must come before back(), which is undefined on an empty vector.
    if (all.empty())
        throwError(ErrorCode::BadInput, "Input documents are not supported by this build");
    return *all.back();
}

std::string ProtocolList::readDocument(const std::string& path, const DocumentKind* expected) const
{
    std::string bytes;
    switch (readBounded(path, maxDocumentSize, bytes)) {
    case ReadResult::Ok:
        return bytes;
    case ReadResult::Unreadable:
        throwError(ErrorCode::CannotRead, "Cannot read {}: {}", path, unreadableReason(path));
    case ReadResult::TooLarge:
        break;
    }
    // readBounded kept the first byte of an oversized file.
    const DocumentKind* refusing = expected;
    // An expected kind makes this loop do nothing. Otherwise the first kind with the matching lead
    // byte wins. The bytes can be empty here when reading that one byte failed, hence the test
    // before front().
    for (const DocumentKind* document : documentKinds())
        if (!refusing && document->leadByte != 0 && !bytes.empty() && bytes.front() == document->leadByte)
            refusing = document;
    if (!refusing)
        refusing = &fallbackDocument();
    throwErrorText(refusing->refusal, refusing->tooLarge);
}

const DocumentKind* ProtocolList::documentNamed(std::string_view path) const
{
    const DocumentKind* named = nullptr;
    // The loop runs on after a match, so of several kinds whose suffix fits, the last registered
    // one is returned, unlike the content lookups, which stop at the first.
    for (const DocumentKind* document : documentKinds())
        if (!document->fileSuffix.empty() && endsWithNoCase(path, document->fileSuffix))
            named = document;
    return named;
}

void ProtocolList::refuseUnknownDocument(const std::string& path) const
{
    const std::vector<const DocumentKind*> all = documentKinds();
    const DocumentKind* named = documentNamed(path);
    // With no kinds registered, fallbackDocument throws here, so the list of names below has at
    // least one entry.
    const DocumentKind* refusing = named ? named : &fallbackDocument();
    std::string names;
    // Kinds named "a torrent file" and "a Metalink document" give "a torrent file nor a Metalink
    // document", which the last message completes with "is neither". A single kind has no "nor"
    // and needs the plain "is not" wording.
    for (const DocumentKind* document : all)
        names += names.empty() ? document->name : " nor " + document->name;
    if (all.size() == 1)
        throwError(refusing->refusal, "{} is not {}", path, names);
    throwError(refusing->refusal, "{} is neither {}", path, names);
}

}  // namespace tulvo
