// Untrusted XML documents read with expat, which stays inside xml_reader.cpp:
// a handler gets the elements and text, and any entity declaration, entity
// left unexpanded or external entity ends the read before it can be
// expanded, so that entity bombs and outside files never get a chance.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tulvo {

class XmlHandler {
public:
    virtual ~XmlHandler() = default;
    // The name is "namespace local" for an element in a namespace, else the
    // local name; attributes are name and value pairs ending in a null.
    virtual void startElement(std::string_view name, const char* const* attributes) = 0;
    virtual void endElement() = 0;
    virtual void text(std::string_view data) = 0;
};

struct XmlOutcome {
    enum class Kind { Read, Entity, Malformed };
    Kind kind = Kind::Read;
    std::string detail;  // expat's text for a malformed document
    // Where expat stopped reading a malformed document, from 1.
    uint64_t line = 0;
    uint64_t column = 0;
};

// Reads the whole document. An exception a handler throws ends the read and
// leaves readXml as it was thrown.
XmlOutcome readXml(std::string_view document, XmlHandler& handler);

// The value of an attribute in a handler's list, or null.
const char* xmlAttribute(const char* const* attributes, std::string_view name);

}  // namespace tulvo
