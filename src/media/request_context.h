// The extra request headers a front end captured for the origins a media
// presentation is fetched from (option "media-request-contexts"). The text
// is checked as a whole: one broken rule refuses it all with one message
// that never says which rule, since the values are secrets.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace tulvo::media {

struct RequestContext {
    std::string url;                             // absolute http(s) URL; its origin is unique in the list
    std::map<std::string, std::string> headers;  // lower-case name to value, iterated by name
};

// Empty text: no contexts. Throws Failure kind 1 "Invalid media-request-contexts".
std::vector<RequestContext> parseRequestContexts(std::string_view text);

// An absolute "http" or "https" URL that libcurl's parser accepts, without
// user credentials and without NUL, CR or LF.
bool isHttpUrl(std::string_view text);

}  // namespace tulvo::media
