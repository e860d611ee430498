// eD2k tags as Kad search entries carry them, for building entries in tests.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "ed2k/wire.h"

namespace tulvo::ed2k {

inline Tag intTag(uint8_t id, uint64_t value)
{
    Tag tag;
    tag.nameId = id;
    tag.kind = Tag::Kind::Integer;
    tag.integer = value;
    return tag;
}

inline Tag textTag(uint8_t id, std::string text)
{
    Tag tag;
    tag.nameId = id;
    tag.kind = Tag::Kind::String;
    tag.text = std::move(text);
    return tag;
}

}  // namespace tulvo::ed2k
