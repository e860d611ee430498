// The one place the protocols are wired into the program.
#pragma once

namespace tulvo {

class ProtocolList;

// Registers every protocol's kind, in the order they are asked in: a
// document kind earlier in the list reads a file before later ones.
void registerProtocols(ProtocolList& protocols);

}  // namespace tulvo
