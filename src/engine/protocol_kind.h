// A protocol as the engine knows it: one kind object it registered, saying
// which links (taken whole, or unwrapped to the URI they stand for), URI
// schemes, responses and documents it takes, the downloads it makes of
// them, where its service stands in the shutdown, what it adds to the
// program's feature list and which remote methods it offers. Task
// creation, the follower, the input readers, the feature list and the RPC
// method table walk the registered kinds and name none; each protocol fills
// its kind in its own folder (register_kinds.cpp), and the program's top
// lists the protocols (src/app/protocols.cpp).
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "core/gid.h"
#include "engine/remote_method.h"
#include "engine/task.h"

namespace tulvo {

class Engine;
class Options;
enum class ServiceRank : int;

using OptionsPtr = std::shared_ptr<Options>;

// A document's downloads made in stages, so that a large one holds the loop
// in short turns only: `read` takes the bytes on another thread and touches
// nothing of the engine; then `next`, on the loop, makes the next few
// downloads into `made` per call and says true once the last is made. Both
// throw the Error create would; the downloads come back unregistered.
struct DocumentBuild {
    std::function<void(std::string bytes)> read;
    std::function<bool(std::vector<TaskPtr>& made)> next;
};

// One kind of input document (a local file, a downloaded file, bytes handed
// in by a caller) and the downloads it describes.
struct DocumentKind {
    // How a refusal names it ("a <kind> file"), the code of its refusals,
    // and the refusal of a file larger than the readers take.
    std::string name;
    ErrorCode refusal = ErrorCode::Generic;
    std::string tooLarge;
    // A file name ending (any case) that says a file is meant as this kind,
    // and the first byte its documents begin with; empty or 0 when neither
    // tells. They pick the refusal when the content cannot.
    std::string fileSuffix;
    char leadByte = 0;
    // The start-up option naming such a file, and the option that says
    // whether ("false") and how a downloaded one is followed.
    std::string startOption;
    std::string followOption;
    // Whether the bytes are such a document.
    std::function<bool(std::string_view bytes)> matches;
    // Whether a finished download, by its file's path and its response's
    // Content-Type, is such a document.
    std::function<bool(const std::string& path, std::string_view contentType)> fetched;
    // The downloads the document describes; sources are further URIs for its
    // data, where the kind has a use for them. Throws Error.
    std::function<std::vector<TaskPtr>(Engine&, std::string_view bytes, const std::vector<std::string>& sources,
                                       const OptionsPtr&)>
        create;
    // The same in stages (DocumentBuild), set up on the loop; empty for a
    // kind that makes its downloads in one go only.
    std::function<DocumentBuild(Engine&, const std::vector<std::string>& sources, const OptionsPtr&)> stage;
    // The document's files, one line each, after a line naming the document.
    std::function<std::string(const std::string& path, std::string_view bytes)> listing;
    // The remote method that adds such a document's downloads: its name, the
    // name of its base64 document parameter, whether further sources follow
    // that parameter, and whether it answers every GID rather than one.
    std::string addMethod;
    std::string addParam;
    bool addTakesSources = false;
    bool addAnswersList = false;
};

struct ProtocolKind {
    // Feature names it adds to the program's feature list: the known ones
    // take their fixed places there, any other follows them.
    std::vector<std::string> features;
    // The rank of its service (engine_service.h), when it has one; no two
    // protocols share a rank.
    std::optional<ServiceRank> serviceRank;

    // A link that stands for another URI: what it wraps takes its place in
    // the request and is read as any URI given there, once (a link it wraps
    // is not unwrapped again). unwrapLink gives nothing for a link that does
    // not decode; the request is then refused as an invalid <linkName> link.
    std::string linkName;
    std::function<bool(std::string_view text)> wrapsLink;
    std::function<std::optional<std::string>(std::string_view link)> unwrapLink;

    // A link it takes whole: the request becomes its one download and the
    // rest of the URI list is not read. fromLink parses, tests for
    // duplicates and assigns the GID.
    std::function<bool(std::string_view text)> takesLink;
    std::function<TaskPtr(Engine&, const std::string& link, const OptionsPtr&)> fromLink;

    // URI schemes (lower case) whose URIs are mirrors of one download.
    std::vector<std::string> mirrorSchemes;
    // Makes one download of the mirrors and assigns its GID. A kind with
    // claimsMirrors is asked first and takes the mirrors when it holds for
    // the first one; a kind without it takes whatever no other kind claims.
    std::function<bool(std::string_view firstMirror, const Options&)> claimsMirrors;
    std::function<TaskPtr(Engine&, std::vector<std::string> mirrors, const OptionsPtr&)> fromMirrors;

    // A response whose Content-Type it takes over from the download that
    // received it: a new download of the same GID and option set.
    std::function<bool(std::string_view contentType)> takesResponse;
    std::function<TaskPtr(Engine&, Gid, const OptionsPtr&, const std::string& uri)> fromResponse;

    std::vector<DocumentKind> documents;

    // Called with every download that completes, after its resume data is
    // saved and before it is retired (a downloaded document followed).
    std::function<void(Engine&, Task&)> followFinished;

    // Its remote methods, each list in its order: those listed with the
    // methods that add downloads, and its own, listed after the core table.
    std::vector<RemoteMethod> addingMethods;
    std::vector<RemoteMethod> remoteMethods;
    // Lists it adds to the version answer, by member name, after the
    // enabled features.
    std::vector<std::pair<std::string, std::vector<std::string>>> versionLists;
};

// The registered kinds in registration order, which is the order they are
// asked in.
class ProtocolList {
public:
    // Throws std::logic_error when the kind's service rank is taken.
    void add(ProtocolKind kind);
    const std::deque<ProtocolKind>& kinds() const { return kinds_; }

    // The feature names every kind offers.
    std::vector<std::string> features() const;

    // The kind whose links wrap another URI, when this text is one of them.
    const ProtocolKind* linkWrapper(std::string_view text) const;
    const ProtocolKind* linkTaker(std::string_view text) const;
    bool isMirrorScheme(std::string_view scheme) const;
    // The kind that makes the download of these mirrors; null when none.
    const ProtocolKind* mirrorMaker(std::string_view firstMirror, const Options& options) const;
    const ProtocolKind* responseTaker(std::string_view contentType) const;

    // Document kinds: the one whose content test holds, the one a finished
    // download's file is, the one a start-up option names.
    const DocumentKind* documentOf(std::string_view bytes) const;
    const DocumentKind* fetchedDocument(const std::string& path, std::string_view contentType) const;
    const DocumentKind* documentOfOption(std::string_view option) const;
    // The kind whose file name ending (fileSuffix) the path has; null for none.
    const DocumentKind* documentNamed(std::string_view path) const;

    // A local input file's bytes: regular files only and no more than the
    // readers accept, checked before the content is read. Throws Error 15
    // when it cannot be read, and the refusal of the expected kind (or, when
    // none is expected, of the kind its first byte says) when it is too large.
    std::string readDocument(const std::string& path, const DocumentKind* expected = nullptr) const;
    // Refuses a local file that no document kind takes, naming them all,
    // with the code of the kind its name says.
    [[noreturn]] void refuseUnknownDocument(const std::string& path) const;

private:
    std::vector<const DocumentKind*> documentKinds() const;
    // The kind that answers for a file nothing else decides: the last one.
    const DocumentKind& fallbackDocument() const;

    // A deque: a kind's address stays while later ones are added.
    std::deque<ProtocolKind> kinds_;
};

}  // namespace tulvo
