/*
 * Feeds a whole document to expat in one call and turns its C callbacks into XmlHandler calls. A
 * State on readXml's stack is the user data shared by the callbacks: it records a handler's
 * exception or a refused entity, and either one stops the parser. Once XML_Parse has returned,
 * readXml turns that record into a rethrow or an outcome.
 */
#include "core/xml_reader.h"

#include <climits>
#include <exception>
#include <memory>
#include <new>
#include <type_traits>

#include <expat.h>

namespace tulvo {

namespace {

struct State {
    XML_Parser parser;
    XmlHandler& handler;
    std::exception_ptr failure;
    bool entity = false;
};

// Nothing may unwind through expat: the first exception is kept and rethrown
// once XML_Parse has returned.
template <typename Call>
void guarded(void* user, Call&& call)
{
    auto* state = static_cast<State*>(user);
    // Expat may still deliver some callbacks after XML_StopParser, such as the end of an empty
    // element, so the handler must be shielded from them here.
    if (state->failure || state->entity)
        return;
    try {
        call(state->handler);
    } catch (...) {
        state->failure = std::current_exception();
        // XML_FALSE makes the stop final, not a pause that could be resumed.
        XML_StopParser(state->parser, XML_FALSE);
    }
}

void XMLCALL onStart(void* user, const XML_Char* name, const XML_Char** attributes)
{
    guarded(user, [&](XmlHandler& handler) { handler.startElement(name, attributes); });
}

void XMLCALL onEnd(void* user, const XML_Char*)
{
    guarded(user, [&](XmlHandler& handler) { handler.endElement(); });
}

void XMLCALL onText(void* user, const XML_Char* data, int length)
{
    // The data has no terminating null, so the length must go along; expat may also split one run
    // of text over several calls.
    guarded(user, [&](XmlHandler& handler) { handler.text(std::string_view(data, static_cast<size_t>(length))); });
}

void refuseEntity(State* state)
{
    state->entity = true;
    XML_StopParser(state->parser, XML_FALSE);
}

void XMLCALL onEntityDeclaration(void* user, const XML_Char*, int, const XML_Char*, int, const XML_Char*,
                                 const XML_Char*, const XML_Char*, const XML_Char*)
{
    refuseEntity(static_cast<State*>(user));
}

void XMLCALL onSkippedEntity(void* user, const XML_Char*, int)
{
    refuseEntity(static_cast<State*>(user));
}

int XMLCALL onExternalEntity(XML_Parser parser, const XML_Char*, const XML_Char*, const XML_Char*, const XML_Char*)
{
    // Expat passes this callback the parser instead of the user data, so the state is fetched from
    // it.
    refuseEntity(static_cast<State*>(XML_GetUserData(parser)));
    return XML_STATUS_ERROR;
}

struct ParserFree {
    void operator()(XML_Parser parser) const { XML_ParserFree(parser); }
};

}  // namespace

XmlOutcome readXml(std::string_view document, XmlHandler& handler)
{
    // The separator makes expat report namespaced names as "namespace local", the form handlers
    // compare against.
    std::unique_ptr<std::remove_pointer_t<XML_Parser>, ParserFree> parser(XML_ParserCreateNS(nullptr, ' '));
    if (!parser)
        throw std::bad_alloc();
    // XML_Parse takes its length as an int; a larger size would not survive the cast below.
    if (document.size() > static_cast<size_t>(INT_MAX))
        return {XmlOutcome::Kind::Malformed, "document too large"};
    State state{parser.get(), handler, nullptr};
    XML_SetUserData(parser.get(), &state);
    XML_SetElementHandler(parser.get(), onStart, onEnd);
    XML_SetCharacterDataHandler(parser.get(), onText);
    XML_SetEntityDeclHandler(parser.get(), onEntityDeclaration);
    XML_SetSkippedEntityHandler(parser.get(), onSkippedEntity);
    XML_SetExternalEntityRefHandler(parser.get(), onExternalEntity);
    // XML_TRUE marks the input as final, so a truncated or empty document is an error.
    const XML_Status status = XML_Parse(parser.get(), document.data(), static_cast<int>(document.size()), XML_TRUE);
    // Both kinds of stop also make XML_Parse fail, so they are tested before the status; otherwise
    // they would be reported as malformed XML.
    if (state.failure)
        std::rethrow_exception(state.failure);
    if (state.entity)
        return {XmlOutcome::Kind::Entity, {}};
    if (status != XML_STATUS_OK)
        return {XmlOutcome::Kind::Malformed, XML_ErrorString(XML_GetErrorCode(parser.get())),
                static_cast<uint64_t>(XML_GetCurrentLineNumber(parser.get())),
                static_cast<uint64_t>(XML_GetCurrentColumnNumber(parser.get())) + 1};
    return {};
}

const char* xmlAttribute(const char* const* attributes, std::string_view name)
{
    for (size_t i = 0; attributes[i]; i += 2)
        if (name == attributes[i])
            return attributes[i + 1];
    return nullptr;
}

}  // namespace tulvo
