// The remote methods the HTTP kind offers (remote_methods.cpp).
#pragma once

#include <vector>

#include "engine/remote_method.h"

namespace tulvo::http {

// "tulvo.probe" (asynchronous): listed with the methods that add downloads.
std::vector<RemoteMethod> addingMethods();

}  // namespace tulvo::http
