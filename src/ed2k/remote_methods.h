// The remote methods the eDonkey kind offers (remote_methods.cpp).
#pragma once

#include <vector>

#include "engine/remote_method.h"

namespace tulvo::ed2k {

// "tulvo.ed2kSearch", "tulvo.getEd2kSearchResults", "tulvo.ed2kSearchMore",
// "tulvo.removeEd2kSearch", "tulvo.getEd2kStatus", in this order.
std::vector<RemoteMethod> remoteMethods();

}  // namespace tulvo::ed2k
