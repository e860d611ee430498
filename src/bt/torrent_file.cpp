// Torrent files and resume data through libtorrent, and the opaque
// add-torrent parameters the rest of the program passes around.
#include "bt/torrent_file.h"

#include <algorithm>
#include <exception>

#include <libtorrent/bdecode.hpp>
#include <libtorrent/error_code.hpp>
#include <libtorrent/load_torrent.hpp>
#include <libtorrent/magnet_uri.hpp>
#include <libtorrent/read_resume_data.hpp>
#include <libtorrent/torrent_info.hpp>

#include "bt/torrent_params_lt.h"
#include <nlohmann/json.hpp>

#include "core/error.h"
#include "core/log.h"
#include "core/path.h"
#include "core/text.h"

namespace tulvo::bt {

namespace lt = libtorrent;
using Json = nlohmann::ordered_json;

// Wraps libtorrent's add-torrent parameters in a value type and converts torrent files and resume
// data into it. Parsed data enters through loadTorrent, which throws on bad input, or
// readResumeData, which returns false with a message. The accessors, the file listing, the JSON
// description and the magnet link then read the same stored parameters. What they can report
// depends on whether the torrent's metadata is present, as a record made from a magnet link has
// hashes but no file list. File numbers given out start at 1, while libtorrent's start at 0.
TorrentParams::TorrentParams() : impl_(std::make_unique<Impl>()) {}
TorrentParams::TorrentParams(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
TorrentParams::~TorrentParams() = default;
TorrentParams::TorrentParams(const TorrentParams& other) : impl_(std::make_unique<Impl>(*other.impl_)) {}
TorrentParams& TorrentParams::operator=(const TorrentParams& other)
{
    // The copy is complete before the old record is released, so an allocation failure leaves this
    // object as it was.
    if (this != &other)
        impl_ = std::make_unique<Impl>(*other.impl_);
    return *this;
}
// A moved-from record is left empty but usable.
TorrentParams::TorrentParams(TorrentParams&& other) noexcept : impl_(std::move(other.impl_))
{
    // The other methods dereference impl_ without a check, so the source needs a fresh record in
    // place of the null pointer the move left.
    other.impl_ = std::make_unique<Impl>();
}
TorrentParams& TorrentParams::operator=(TorrentParams&& other) noexcept
{
    // Swapping keeps both pointers non-null; the source ends up with this object's former
    // parameters, not with an empty record.
    std::swap(impl_, other.impl_);
    return *this;
}

bool TorrentParams::hasMetadata() const { return impl_->params.ti && impl_->params.ti->is_valid(); }

std::string TorrentParams::name() const
{
    if (hasMetadata())
        return impl_->params.ti->name();
    return impl_->params.name;
}

// Padding files count here but are left out of torrentFiles: two real files with one padding file
// between them give 3 here and two entries there.
int TorrentParams::fileCount() const { return hasMetadata() ? impl_->params.ti->num_files() : 0; }

std::vector<std::string> TorrentParams::webSeeds() const { return impl_->params.url_seeds; }

// Duplicates are not filtered: adding the same URL twice stores it twice.
void TorrentParams::addWebSeed(const std::string& url) { impl_->params.url_seeds.push_back(url); }

std::string TorrentParams::savePath() const { return impl_->params.save_path; }

void TorrentParams::setSavePath(const std::string& path) { impl_->params.save_path = path; }

bool TorrentParams::sameInfoHashes(const TorrentParams& other) const
{
    // Both hashes must agree, so a hybrid torrent differs from a v1-only record with the same v1
    // hash. Two records without hashes compare equal.
    return impl_->params.info_hashes.v1 == other.impl_->params.info_hashes.v1 &&
           impl_->params.info_hashes.v2 == other.impl_->params.info_hashes.v2;
}

// Copies only the shared pointer, so both records then refer to one metadata object. Hashes, name,
// trackers and save path stay as they were, and the caller has to make sure that the two describe
// the same torrent.
void TorrentParams::takeMetadataFrom(const TorrentParams& other) { impl_->params.ti = other.impl_->params.ti; }

// Only what identifies and locates the torrent: tiers, peers, DHT nodes and
// options stay out of the link.
std::string TorrentParams::magnetUri() const
{
    const lt::add_torrent_params& from = impl_->params;
    lt::add_torrent_params link;
    link.info_hashes = from.info_hashes;
    link.name = from.ti ? from.ti->name() : from.name;
    link.trackers = from.trackers;
    link.url_seeds = from.url_seeds;
    return lt::make_magnet_uri(link);
}

namespace {

// A bencoding fault named by where it is, which a hex dump of the file can
// show; libtorrent's own words only for what is not a fault of the encoding.
std::string bencodingFailure(std::string_view bytes, const lt::error_code& error,
                             const lt::load_torrent_limits& limits)
{
    // Well-formed bencoding can still be a bad torrent, for instance one without an info
    // dictionary; such errors have no byte position to look up.
    if (error.category() != lt::bdecode_category())
        return error.message();
    if (bytes.empty())
        return "the file is empty";
    // The error code carries no offset, so the data is decoded a second time just to learn where
    // decoding stopped. The limits must be those of the first attempt, or this pass could stop
    // elsewhere or not at all.
    lt::error_code again;
    int position = 0;
    lt::bdecode(lt::span<char const>(bytes.data(), static_cast<long>(bytes.size())), again, &position,
                limits.max_decode_depth, limits.max_decode_tokens);
    // A value that starts but never ends: libtorrent names it by what it
    // expected next, where the file has no byte left.
    if (error.value() == lt::bdecode_errors::unexpected_eof || static_cast<size_t>(position) >= bytes.size())
        return fmt::format("the data ends in the middle of a value at byte {}; is the file cut short?", position);
    switch (error.value()) {
    case lt::bdecode_errors::depth_exceeded:
    case lt::bdecode_errors::limit_exceeded:
        return fmt::format("the data is nested too deep or holds too many values (at byte {})", position);
    default:
        return fmt::format("not bencoded data: no valid value at byte {}", position);
    }
}

}  // namespace

TorrentParams loadTorrent(std::string_view bytes)
{
    lt::load_torrent_limits limits;
    limits.max_buffer_size = static_cast<int>(maxTorrentFileSize);
    limits.max_pieces = 2097152;
    limits.max_decode_depth = 100;
    limits.max_decode_tokens = 3000000;
    auto impl = std::make_unique<TorrentParams::Impl>();
    try {
        impl->params = lt::load_torrent_buffer(lt::span<char const>(bytes.data(), static_cast<long>(bytes.size())), limits);
    } catch (const lt::system_error& e) {
        // This handler must precede the one for std::exception, its base class, or the error code
        // that bencodingFailure needs would be lost.
        throwError(ErrorCode::BadTorrent, "Invalid torrent file: {}", bencodingFailure(bytes, e.code(), limits));
    } catch (const std::exception& e) {  // allocation failures and the like
        throwError(ErrorCode::BadTorrent, "Invalid torrent file: {}", e.what());
    }
    // Past this check hasMetadata() holds for every record this function returns.
    if (!impl->params.ti || !impl->params.ti->is_valid())
        throwError(ErrorCode::BadTorrent, "Invalid torrent file: {}", "no torrent metadata");
    return TorrentParams(std::move(impl));
}

std::string infoHashHex(const lt::info_hash_t& hashes)
{
    const auto allZero = [](const auto& hash) {
        return std::all_of(hash.begin(), hash.end(), [](auto b) { return b == 0; });
    };
    // For a hybrid torrent the v1 hash wins, so its v2 hash shows up only in torrentInfoJson. A
    // record with neither hash gives an empty string.
    if (!allZero(hashes.v1))
        return toHex(reinterpret_cast<const unsigned char*>(hashes.v1.data()), hashes.v1.size());
    if (!allZero(hashes.v2))
        return toHex(reinterpret_cast<const unsigned char*>(hashes.v2.data()), hashes.v2.size());
    return {};
}

std::string infoHashHex(const TorrentParams& params) { return infoHashHex(params.impl().params.info_hashes); }

std::vector<TorrentFileInfo> torrentFiles(const TorrentParams& params)
{
    std::vector<TorrentFileInfo> files;
    if (!params.hasMetadata())
        return files;
    const lt::file_storage& storage = params.impl().params.ti->files();
    for (const lt::file_index_t index : storage.file_range()) {
        if (storage.pad_file_at(index))
            continue;
        // The number comes from the position in the torrent, not in this list: with a padding file
        // second of three, the entries are numbered 1 and 3.
        files.push_back({static_cast<int32_t>(index) + 1, storage.file_path(index), storage.file_size(index)});
    }
    return files;
}

// Renamed paths in stored resume data are outside input: a damaged or
// planted file must not make libtorrent write, or a move take, files outside
// the download directory.
void dropUnsafeRenames(lt::add_torrent_params& params)
{
    // The loop header does not advance the iterator, because erasing an entry already yields the
    // next one.
    for (auto it = params.renamed_files.begin(); it != params.renamed_files.end();) {
        if (isSafeRelativePath(it->second)) {
            ++it;
            continue;
        }
        log::warn("Ignoring the renamed path {} of file {} in the resume data", it->second,
                  static_cast<int>(it->first) + 1);
        // Without its entry the file goes back to the path given in the torrent's metadata; the
        // rest of the resume data is still used.
        it = params.renamed_files.erase(it);
    }
}

bool readResumeData(std::string_view bytes, TorrentParams& params, std::string& message)
{
    lt::error_code ec;
    lt::add_torrent_params decoded =
        lt::read_resume_data(lt::span<char const>(bytes.data(), static_cast<long>(bytes.size())), ec);
    if (ec) {
        message = ec.message();
        return false;
    }
    // Has to happen before the parameters are handed over, so that the caller never holds an
    // unchecked rename. On the failure path above, params is left untouched.
    dropUnsafeRenames(decoded);
    params.impl().params = std::move(decoded);
    return true;
}

namespace {

std::string hashHex(const auto& hash)
{
    const bool zero = std::all_of(hash.begin(), hash.end(), [](auto b) { return b == 0; });
    // An absent hash becomes an empty string, so a v1-only torrent shows an empty infoHashV2
    // instead of 64 zeros.
    return zero ? std::string() : toHex(reinterpret_cast<const unsigned char*>(hash.data()), hash.size());
}

}  // namespace

Json torrentInfoJson(const TorrentParams& torrent)
{
    const lt::add_torrent_params& params = torrent.impl().params;
    if (!params.ti)
        throwError(ErrorCode::BadTorrent, "Invalid torrent file: {}", "no torrent metadata");
    const lt::file_storage& storage = params.ti->files();
    Json out = Json::object();
    out["name"] = params.ti->name();
    out["mode"] = storage.num_files() > 1 ? "multi" : "single";
    out["infoHashV1"] = hashHex(params.info_hashes.v1);
    out["infoHashV2"] = hashHex(params.info_hashes.v2);
    // Sizes and indexes are written as decimal strings; a reader that keeps JSON numbers as
    // doubles would round values above 2^53.
    out["totalLength"] = std::to_string(storage.total_size());
    Json files = Json::array();
    for (const lt::file_index_t index : storage.file_range()) {
        if (storage.pad_file_at(index))
            continue;
        Json file = Json::object();
        // Same numbering as in torrentFiles, gaps for padding files included, so an index from
        // either listing means the same file.
        file["index"] = std::to_string(static_cast<int>(index) + 1);
        file["path"] = pathToUtf8(pathFromUtf8(storage.file_path(index)));
        file["length"] = std::to_string(storage.file_size(index));
        files.push_back(std::move(file));
    }
    out["files"] = std::move(files);
    return out;
}

}  // namespace tulvo::bt
