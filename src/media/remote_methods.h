// The remote methods the media kind offers (remote_methods.cpp).
#pragma once

#include <vector>

#include "engine/remote_method.h"

namespace tulvo::media {

// "tulvo.finishMedia", "tulvo.retryMedia", in this order.
std::vector<RemoteMethod> remoteMethods();

}  // namespace tulvo::media
