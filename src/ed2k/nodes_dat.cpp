#include "ed2k/nodes_dat.h"

#include "ed2k/wire.h"

namespace tulvo::ed2k {

namespace {

constexpr uint64_t longContactLength = kadContactLength + 8 + 1;  // contact, 8 bytes we skip, verified

bool read(std::string_view bytes, NodesDat& out)
{
    if (bytes.size() < 4)
        return false;
    uint64_t cursor = 0;
    uint64_t count = readU32(bytes, cursor);
    out = NodesDat{};
    const auto left = [&] { return bytes.size() - cursor; };
    if (count == 0) {
        if (left() < 4)
            return false;
        out.version = readU32(bytes, cursor);
        if (out.version >= 1 && out.version <= 3) {
            if (out.version == 3) {
                if (left() < 4)
                    return false;
                out.edition = readU32(bytes, cursor);
            }
            if (left() < 4)
                return false;
            count = readU32(bytes, cursor);
        }
        // Other versions carry no contacts we can read.
    }
    const bool longContacts = out.version >= 2 && out.edition == 0;
    const uint64_t size = longContacts ? longContactLength : kadContactLength;
    // Checked before anything is kept, so a made-up count reserves nothing.
    if (left() < count * size)
        return false;
    bool anyVerified = false;
    for (uint64_t i = 0; i < count; ++i) {
        KadContact contact = readKadContact(bytes, cursor);
        bool verified = true;
        if (longContacts) {
            cursor += 8;
            verified = readU8(bytes, cursor) != 0;
        }
        if (!contact.isValid())
            continue;
        anyVerified = anyVerified || verified;
        out.contacts.push_back(std::move(contact));
        out.verified.push_back(verified);
    }
    // Files that mark no contact verified (or cannot) leave every contact trusted alike.
    if (!(longContacts && anyVerified))
        out.verified.assign(out.contacts.size(), true);
    return cursor == bytes.size();
}

}  // namespace

bool parseNodesDat(std::string_view bytes, NodesDat& out)
{
    try {
        return read(bytes, out);
    } catch (const ProtocolError&) {
        return false;
    }
}

}  // namespace tulvo::ed2k
