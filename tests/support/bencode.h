// Builders of bencoded torrent data for tests.
#pragma once

#include <cstdint>
#include <string>

namespace tulvo::test {

// A bencoded byte string.
inline std::string bstr(const std::string& s) { return std::to_string(s.size()) + ":" + s; }

// A single-file v1 info dictionary of the given name and length.
inline std::string infoDict(const std::string& name, int64_t length = 10)
{
    return "d6:lengthi" + std::to_string(length) + "e4:name" + bstr(name) + "12:piece lengthi16384e6:pieces" +
           bstr(std::string(20, 'x')) + "e";
}

// A torrent file around the info dictionary, with the keys before it.
inline std::string torrentOf(const std::string& info, const std::string& before = "")
{
    return "d" + before + "4:info" + info + "e";
}

}  // namespace tulvo::test
