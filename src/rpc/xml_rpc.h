// XML-RPC at the edge of the JSON-RPC interface: a methodCall document
// becomes a JSON-RPC request, a JSON-RPC response becomes a methodResponse.
// Pure functions; nothing survives a call.
#pragma once

#include <string>
#include <string_view>

#include "rpc/json.h"

namespace tulvo::rpc::xml {

// Elements that may be open at once, the root included.
inline constexpr size_t maxDepth = 64;

// {"jsonrpc":"2.0","id":0,"method":...,"params":[...]}; throws Error 1 with
// the reason when the document is refused (entity declarations, nesting
// beyond maxDepth, anything that is not a well-formed methodCall).
Json decodeRequest(std::string_view document);

// The methodResponse text of a response envelope. With multicall, the error
// objects of failed inner calls become fault structs.
std::string encodeResponse(const Json& response, bool multicall);

}  // namespace tulvo::rpc::xml
