// SFTP host keys, checked as ssh's accept-new does: a host listed in the
// user's ~/.ssh/known_hosts or in our own known-hosts file must show the key
// listed there; a host listed in neither is accepted once and its key
// recorded in our file, with a warning that gives its fingerprint. A key
// pinned with ssh-host-key-sha256 is curl's own check and wins over both.
#pragma once

#include <string>

namespace tulvo {
class Options;
}

namespace tulvo::fetch {

struct RequestChecks;

// Our own known-hosts file: "stream/known_hosts" in the state directory.
std::string ownKnownHostsFile(const Options& options);

// Installs the check on `easy` (curl's CURL*) for an SFTP request without a
// pinned key; `checks` receives the refusal. Throws Error 1 "Unsupported
// transfer setting N" when curl refuses a setting.
void checkSftpHostKeys(void* easy, const Options& options, RequestChecks& checks);

}  // namespace tulvo::fetch
