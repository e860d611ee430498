// The module's one entry point, found by name when the program loads it.
#include "bt/register_kinds.h"

extern "C" __attribute__((visibility("default"))) tulvo::bt::Backend& tulvexBitTorrent()
{
    return tulvo::bt::linkedBackend();
}
