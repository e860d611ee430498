// The option table's rows, the retired names and the lookups over them.
#include "core/option_table.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <limits>

namespace tulvo {

namespace {

using T = OptionType;
// The four aliases let a row's flag column read as plain words; PerTask | Live | Global, for
// example, gives 1 | 2 | 4 = 7. OptionDef::has() is true when the masks share at least one bit, so
// has(PerTask | Global) means "either of them", not "both".
constexpr uint64_t PerTask = OptionFlag::PerTask;
// Each row that carries Live carries PerTask too, as max-download-limit and select-file do. Keep
// the pair together when adding a row.
constexpr uint64_t Live = OptionFlag::Live;
// Rows such as out, checksum and gid leave this bit out because their value belongs to one
// download and would make no sense shared by several.
constexpr uint64_t Global = OptionFlag::Global;
// Marks user names as well as passwords, and the JSON values of media-request-contexts and
// media-input. It is independent of the other bits: rpc-secret has it alone, so its flags are 8
// and it still counts as a start-up option.
constexpr uint64_t Secret = OptionFlag::Secret;
// Upper bound for sizes with no practical limit, such as the speed limits. Range bounds are
// inclusive, so an Integer or Size row cannot leave max at 0 to mean "unbounded": with 0, 0 the
// only value in range would be 0.
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

// Default of bt-dht-bootstrap-nodes, kept out of the row for its length. The compiler joins the
// two literals into one, so the comma that ends the first is part of the value; without it the
// third and fourth nodes would run together into one entry.
constexpr std::string_view kDhtBootstrapNodes =
    "router.bittorrent.com:6881,router.utorrent.com:6881,dht.transmissionbt.com:6881,"
    "dht.libtorrent.org:25401";

// Table order is the order of the usage text and of option listings.
constexpr OptionDef kOptions[] = {
    {"dir", 'd', T::Path, ".", PerTask | Global, "basic",
     "Directory to store downloaded files.",
     0, 0, ""},
    {"out", 'o', T::Path, "", PerTask, "basic",
     "File name of the downloaded file, relative to --dir.",
     0, 0, ""},
    {"input-file", 'i', T::Path, "", 0, "basic",
     "Read URIs and per-task options from FILE ('-' for stdin).",
     0, 0, ""},
    {"max-concurrent-downloads", 'j', T::Integer, "5", Global, "basic",
     "Downloads that run at the same time.",
     1, 1000, ""},
    {"continue", 'c', T::Bool, "false", PerTask | Global, "basic",
     "Continue a partially downloaded file: one this engine left unfinished from its record, any other from its size.",
     0, 0, ""},
    {"check-integrity", 'V', T::Bool, "false", PerTask | Global, "basic",
     "Verify existing data with piece hashes or --checksum.",
     0, 0, ""},
    {"log", 'l', T::Path, "", Global, "basic",
     "Write the log to FILE ('-' for stdout).",
     0, 0, ""},
    {"quiet", 'q', T::Bool, "false", 0, "basic",
     "Do not print to the console.",
     0, 0, ""},
    {"daemon", 'D', T::Bool, "false", 0, "basic",
     "Run in the background. Leave it off under a service manager (systemd, NSSM, WinSW), which tracks the process it started.",
     0, 0, ""},
    {"conf-path", 0, T::Path, "", 0, "basic",
     "Configuration file (default: $XDG_CONFIG_HOME/tulvo/tulvo.conf).",
     0, 0, ""},
    {"no-conf", 0, T::Bool, "false", 0, "basic",
     "Do not read the configuration file.",
     0, 0, ""},
    {"version", 'v', T::Bool, "false", 0, "basic",
     "Print the version and exit.",
     0, 0, ""},
    {"help", 'h', T::String, "#basic", 0, "basic",
     "Print help for a tag (#basic, #http, #bittorrent, #ed2k, #media, #rpc, #advanced, #all) or a keyword.",
     0, 0, ""},
    {"split", 's', T::Integer, "16", PerTask | Global, "http",
     "Connections used for one download.",
     1, 256, ""},
    {"max-connection-per-server", 'x', T::Integer, "16", PerTask | Global, "http",
     "Connections to one host for one download.",
     1, 256, ""},
    {"min-split-size", 'k', T::Size, "1M", PerTask | Global, "http",
     "Smallest range that is split for another connection.",
     16384, 1073741824, ""},
    {"timeout", 't', T::Integer, "60", PerTask | Global, "http",
     "Seconds without received data before a connection is retried.",
     1, 600, ""},
    {"connect-timeout", 0, T::Integer, "60", PerTask | Global, "http",
     "Seconds allowed for connecting.",
     1, 600, ""},
    {"max-tries", 'm', T::Integer, "5", PerTask | Global, "http",
     "Consecutive failures without progress before the task fails (0: unlimited).",
     0, 2147483647, ""},
    {"retry-wait", 0, T::Integer, "0", PerTask | Global, "http",
     "Seconds to wait before retrying (0: automatic back-off).",
     0, 600, ""},
    {"lowest-speed-limit", 0, T::Size, "0", PerTask | Global, "http",
     "Retry a connection slower than this many bytes/s (0: off).",
     0, kMax, ""},
    {"max-download-limit", 0, T::Size, "0", PerTask | Live | Global, "http",
     "Download speed limit per task in bytes/s (0: unlimited).",
     0, kMax, ""},
    {"max-overall-download-limit", 0, T::Size, "0", Global, "http",
     "Total download speed limit in bytes/s (0: unlimited).",
     0, kMax, ""},
    {"user-agent", 'U', T::String, "tulvex", PerTask | Global, "http",
     "User-Agent request header.",
     0, 0, ""},
    {"referer", 0, T::String, "", PerTask | Global, "http",
     "Referer request header ('*' uses the download URI).",
     0, 0, ""},
    {"header", 0, T::List, "", PerTask | Global, "http",
     "Additional request header; repeatable.",
     0, 0, ""},
    {"http-user", 0, T::String, "", PerTask | Global | Secret, "http",
     "HTTP user name.",
     0, 0, ""},
    {"http-passwd", 0, T::String, "", PerTask | Global | Secret, "http",
     "HTTP password.",
     0, 0, ""},
    {"http-no-cache", 0, T::Bool, "false", PerTask | Global, "http",
     "Send Cache-Control: no-cache.",
     0, 0, ""},
    {"http-accept-gzip", 0, T::Bool, "true", PerTask | Global, "http",
     "Accept and decode gzip/deflate responses.",
     0, 0, ""},
    {"enable-http-keep-alive", 0, T::Bool, "true", PerTask | Global, "http",
     "Reuse connections.",
     0, 0, ""},
    {"load-cookies", 0, T::Path, "", PerTask | Global, "http",
     "Load cookies from a Netscape/Mozilla text or Firefox/Chrome SQLite file.",
     0, 0, ""},
    {"save-cookies", 0, T::Path, "", PerTask | Global, "http",
     "Save cookies to FILE in Netscape format.",
     0, 0, ""},
    {"check-certificate", 0, T::Bool, "true", PerTask | Global, "http",
     "Verify the server's TLS certificate.",
     0, 0, ""},
    {"ca-certificate", 0, T::Path, "", PerTask | Global, "http",
     "Certificate authorities file (PEM).",
     0, 0, ""},
    {"certificate", 0, T::Path, "", PerTask | Global, "http",
     "Client certificate (PEM).",
     0, 0, ""},
    {"private-key", 0, T::Path, "", PerTask | Global, "http",
     "Private key for --certificate or SFTP.",
     0, 0, ""},
    {"min-tls-version", 0, T::Enum, "TLSv1.2", PerTask | Global, "http",
     "Oldest TLS version accepted.",
     0, 0, "TLSv1.1|TLSv1.2|TLSv1.3"},
    {"all-proxy", 0, T::String, "", PerTask | Global, "http",
     "Proxy for all protocols: [http://][USER:PASS@]HOST[:PORT], socks5://... Without any proxy option the "
     "environment's http_proxy, HTTPS_PROXY or https_proxy, and ALL_PROXY or all_proxy apply, as in curl.",
     0, 0, ""},
    {"all-proxy-user", 0, T::String, "", PerTask | Global | Secret, "http",
     "User name for --all-proxy.",
     0, 0, ""},
    {"all-proxy-passwd", 0, T::String, "", PerTask | Global | Secret, "http",
     "Password for --all-proxy.",
     0, 0, ""},
    {"http-proxy", 0, T::String, "", PerTask | Global, "http",
     "Proxy for HTTP.",
     0, 0, ""},
    {"http-proxy-user", 0, T::String, "", PerTask | Global | Secret, "http",
     "User name for --http-proxy.",
     0, 0, ""},
    {"http-proxy-passwd", 0, T::String, "", PerTask | Global | Secret, "http",
     "Password for --http-proxy.",
     0, 0, ""},
    {"https-proxy", 0, T::String, "", PerTask | Global, "http",
     "Proxy for HTTPS.",
     0, 0, ""},
    {"https-proxy-user", 0, T::String, "", PerTask | Global | Secret, "http",
     "User name for --https-proxy.",
     0, 0, ""},
    {"https-proxy-passwd", 0, T::String, "", PerTask | Global | Secret, "http",
     "Password for --https-proxy.",
     0, 0, ""},
    {"no-proxy", 0, T::String, "", PerTask | Global, "http",
     "Comma-separated hosts, domains, networks or *.globs that bypass the proxy, also one from the "
     "environment; replaces the environment's NO_PROXY or no_proxy.",
     0, 0, ""},
    {"dns-over-https", 0, T::String, "", PerTask | Global, "http",
     "Resolve host names through this DNS-over-HTTPS URL.",
     0, 0, ""},
    {"interface", 0, T::String, "", PerTask | Global, "http",
     "Bind connections to an interface, IP address or host name.",
     0, 0, ""},
    {"disable-ipv6", 0, T::Bool, "false", PerTask | Global, "http",
     "Do not use IPv6.",
     0, 0, ""},
    {"netrc-path", 0, T::Path, "", PerTask | Global, "http",
     "netrc file (default: ~/.netrc).",
     0, 0, ""},
    {"no-netrc", 'n', T::Bool, "false", PerTask | Global, "http",
     "Do not read the netrc file.",
     0, 0, ""},
    {"sftp-user", 0, T::String, "", PerTask | Global | Secret, "http",
     "SFTP user name.",
     0, 0, ""},
    {"sftp-passwd", 0, T::String, "", PerTask | Global | Secret, "http",
     "SFTP password.",
     0, 0, ""},
    {"ssh-host-key-sha256", 0, T::String, "", PerTask | Global, "http",
     "Expected base64 SHA-256 fingerprint of the SFTP host key.",
     0, 0, ""},
    {"remote-time", 'R', T::Bool, "false", PerTask | Global, "http",
     "Apply the server's Last-Modified time to the file.",
     0, 0, ""},
    {"checksum", 0, T::String, "", PerTask, "http",
     "Expected checksum TYPE=DIGEST (sha-1, sha-224, sha-256, sha-384, sha-512, md5).",
     0, 0, ""},
    {"max-file-not-found", 0, T::Integer, "0", PerTask | Global, "http",
     "Fail after this many 404 responses (0: use --max-tries).",
     0, 2147483647, ""},
    {"filename-hint", 0, T::String, "", PerTask, "http",
     "Name suggested by the caller.",
     0, 0, ""},
    {"filename-hint-source", 0, T::Enum, "suggested", PerTask, "http",
     "Origin of --filename-hint; browser names win over Content-Disposition.",
     0, 0, "browser|title|suggested"},
    {"dry-run", 0, T::Bool, "false", PerTask | Global, "http",
     "Check availability without downloading.",
     0, 0, ""},
    {"allow-overwrite", 0, T::Bool, "false", PerTask | Global, "file",
     "Restart from scratch when the output file exists.",
     0, 0, ""},
    {"auto-file-renaming", 0, T::Bool, "true", PerTask | Global, "file",
     "Use a numbered name when the output file exists.",
     0, 0, ""},
    {"incomplete-suffix", 0, T::String, "", PerTask | Global, "file",
     "Suffix of unfinished HTTP, FTP and SFTP files, removed when they complete (for example .part).",
     0, 0, ""},
    {"auto-file-renaming-style", 0, T::Enum, "dot", PerTask | Global, "file",
     "Numbered name style: dot gives name.1.ext, parentheses gives name (1).ext as browsers do.",
     0, 0, "dot|parentheses"},
    {"file-allocation", 'a', T::Enum, "none", PerTask | Global, "file",
     "none/trunc: sparse file; prealloc/falloc: reserve its space before downloading.",
     0, 0, "none|prealloc|falloc|trunc"},
    {"remove-control-file", 0, T::Bool, "false", PerTask | Global, "file",
     "Ignore stored progress and start over.",
     0, 0, ""},
    {"force-save", 0, T::Bool, "false", PerTask | Live | Global, "file",
     "Save the task in the session even when it is finished.",
     0, 0, ""},
    {"save-not-found", 0, T::Bool, "true", PerTask | Live | Global, "file",
     "Save tasks that failed with 404 in the session.",
     0, 0, ""},
    {"index-out", 'O', T::List, "", PerTask, "file",
     "INDEX=PATH output path for a torrent file; repeatable.",
     0, 0, ""},
    {"torrent-file", 'T', T::Path, "", 0, "bittorrent",
     "Torrent file to download.",
     0, 0, ""},
    {"follow-torrent", 0, T::Enum, "true", PerTask | Global, "bittorrent",
     "Start downloaded .torrent files as tasks (mem: without saving them).",
     0, 0, "true|mem|false"},
    {"select-file", 0, T::String, "", PerTask | Live, "bittorrent",
     "Indexes of files to download, e.g. 1-5,8.",
     0, 0, ""},
    {"show-files", 'S', T::Bool, "false", 0, "bittorrent",
     "Print the files of a torrent or metalink and exit.",
     0, 0, ""},
    {"pause-metadata", 0, T::Bool, "false", PerTask | Global, "bittorrent",
     "Pause magnet tasks after metadata until files are selected.",
     0, 0, ""},
    {"listen-port", 0, T::Integer, "6881", Global, "bittorrent",
     "Port for TCP and uTP peers.",
     1, 65535, ""},
    {"enable-dht", 0, T::Bool, "true", PerTask | Global, "bittorrent",
     "Use the DHT.",
     0, 0, ""},
    {"enable-peer-exchange", 0, T::Bool, "true", PerTask | Global, "bittorrent",
     "Use peer exchange.",
     0, 0, ""},
    {"bt-enable-lpd", 0, T::Bool, "true", PerTask | Global, "bittorrent",
     "Use local peer discovery.",
     0, 0, ""},
    {"bt-port-mapping", 0, T::Bool, "true", Global, "bittorrent",
     "Map listening ports with UPnP and NAT-PMP.",
     0, 0, ""},
    {"bt-encryption", 0, T::Enum, "preferred", PerTask | Global, "bittorrent",
     "Peer connection encryption.",
     0, 0, "preferred|required|disabled"},
    {"bt-transport", 0, T::Enum, "both", PerTask | Global, "bittorrent",
     "Peer transports used.",
     0, 0, "tcp|utp|both"},
    {"bt-tracker", 0, T::String, "", PerTask | Global, "bittorrent",
     "Additional comma-separated tracker URIs.",
     0, 0, ""},
    {"bt-exclude-tracker", 0, T::String, "", PerTask | Global, "bittorrent",
     "Comma-separated tracker URIs to remove, or *.",
     0, 0, ""},
    {"bt-max-peers", 0, T::Integer, "100", PerTask | Live | Global, "bittorrent",
     "Peer connections per torrent (0: unlimited).",
     0, 65535, ""},
    {"bt-max-connections", 0, T::Integer, "500", Global, "bittorrent",
     "Peer connections in total.",
     2, 65535, ""},
    {"bt-max-uploads", 0, T::Integer, "20", Global, "bittorrent",
     "Upload slots in total.",
     1, 65535, ""},
    {"bt-max-uploads-per-torrent", 0, T::Integer, "4", PerTask | Live | Global, "bittorrent",
     "Upload slots per torrent.",
     1, 65535, ""},
    {"max-upload-limit", 'u', T::Size, "0", PerTask | Live | Global, "bittorrent",
     "Upload speed limit per task in bytes/s (0: unlimited).",
     0, kMax, ""},
    {"max-overall-upload-limit", 0, T::Size, "0", Global, "bittorrent",
     "Total upload speed limit in bytes/s (0: unlimited).",
     0, kMax, ""},
    {"seed-ratio", 0, T::Number, "1.0", PerTask | Live | Global, "bittorrent",
     "Stop seeding at this share ratio (0: no ratio limit).",
     0, 0, ""},
    {"seed-time", 0, T::Number, "", PerTask | Live | Global, "bittorrent",
     "Stop seeding after this many minutes.",
     0, 0, ""},
    {"bt-seed-unverified", 0, T::Bool, "false", PerTask | Global, "bittorrent",
     "Seed existing files without hash checking.",
     0, 0, ""},
    {"bt-super-seeding", 0, T::Bool, "false", PerTask | Live | Global, "bittorrent",
     "Seed in super-seeding mode.",
     0, 0, ""},
    {"bt-first-last-piece-first", 0, T::Bool, "false", PerTask | Live | Global, "bittorrent",
     "Download the first and last pieces of each file first.",
     0, 0, ""},
    {"bt-file-priority", 0, T::String, "", PerTask | Live, "bittorrent",
     "INDEX=off|normal|high|top,... file priorities.",
     0, 0, ""},
    {"force-sequential", 'Z', T::Bool, "false", PerTask | Live | Global, "bittorrent",
     "Command line: one task per URI. BitTorrent: download pieces in order.",
     0, 0, ""},
    {"hash-check-only", 0, T::Bool, "false", PerTask | Global, "bittorrent",
     "Check data and stop.",
     0, 0, ""},
    {"detach-share-only", 0, T::Bool, "false", PerTask | Global, "bittorrent",
     "Seeding does not count toward --max-concurrent-downloads.",
     0, 0, ""},
    {"bt-external-ip", 0, T::String, "", Global, "bittorrent",
     "External IP address reported to trackers.",
     0, 0, ""},
    {"bt-external-port", 0, T::Integer, "0", Global, "bittorrent",
     "External port reported to trackers (0: listening port).",
     0, 65535, ""},
    {"bt-interface", 0, T::String, "", Global, "bittorrent",
     "Comma-separated interfaces or addresses for peers.",
     0, 0, ""},
    {"bt-proxy", 0, T::String, "", Global, "bittorrent",
     "Proxy for peers and trackers: http://, socks4://, socks5://.",
     0, 0, ""},
    {"bt-anonymous-mode", 0, T::Bool, "false", Global, "bittorrent",
     "Hide client identity from peers and trackers.",
     0, 0, ""},
    {"bt-user-agent", 0, T::String, "qBittorrent/5.2.3", Global, "bittorrent",
     "User agent sent to trackers.",
     0, 0, ""},
    {"bt-peer-id-prefix", 0, T::String, "-qB5230-", Global, "bittorrent",
     "Prefix of the peer ID.",
     0, 0, ""},
    {"bt-peer-blocklist", 0, T::Path, "", Global, "bittorrent",
     "Blocklist of peer IP ranges (eMule DAT, P2P or CIDR).",
     0, 0, ""},
    {"bt-blocklist-scope", 0, T::Enum, "peers", Global, "bittorrent",
     "Connections checked against the blocklist.",
     0, 0, "peers|peers-and-trackers|all"},
    {"bt-rate-limit-overhead", 0, T::Bool, "false", Global, "bittorrent",
     "Count protocol overhead against speed limits.",
     0, 0, ""},
    {"bt-dht-bootstrap-nodes", 0, T::String, kDhtBootstrapNodes, Global, "bittorrent",
     "Comma-separated HOST:PORT nodes that bootstrap the DHT.",
     0, 0, ""},
    {"metalink-file", 'M', T::Path, "", 0, "metalink",
     "Metalink file to download.",
     0, 0, ""},
    {"follow-metalink", 0, T::Enum, "true", PerTask | Global, "metalink",
     "Start downloaded .metalink files as tasks.",
     0, 0, "true|mem|false"},
    {"ed2k-server", 0, T::String, "", PerTask | Global, "ed2k",
     "Comma-separated HOST:PORT servers.",
     0, 0, ""},
    {"ed2k-server-list", 0, T::Path, "", PerTask | Global, "ed2k",
     "server.met file or a list of HOST:PORT lines.",
     0, 0, ""},
    {"ed2k-node-list", 0, T::Path, "", PerTask | Global, "ed2k",
     "nodes.dat file to bootstrap Kad.",
     0, 0, ""},
    {"ed2k-listen-port", 0, T::Integer, "4662", Global, "ed2k",
     "TCP port for clients (0: any).",
     0, 65535, ""},
    {"ed2k-udp-listen-port", 0, T::Integer, "4672", Global, "ed2k",
     "UDP port for Kad and clients (0: any).",
     0, 65535, ""},
    {"ed2k-port-mapping", 0, T::Bool, "true", Global, "ed2k",
     "Forward the ED2K ports with UPnP.",
     0, 0, ""},
    {"ed2k-upload-slots", 0, T::Integer, "3", Global, "ed2k",
     "ED2K upload slots.",
     1, 1000, ""},
    {"ed2k-max-connections", 0, T::Integer, "100", Global, "ed2k",
     "ED2K connections in total.",
     1, 4096, ""},
    {"ed2k-preview-priority", 0, T::Bool, "false", PerTask | Live | Global, "ed2k",
     "Download the first and last parts first.",
     0, 0, ""},
    {"media", 0, T::Enum, "auto", PerTask | Global, "media",
     "auto detects HLS/DASH; file downloads the raw resource.",
     0, 0, "auto|file|hls|dash|collection"},
    {"media-format", 0, T::Enum, "mp4", PerTask | Global, "media",
     "Container of the media output.",
     0, 0, "mp4|mkv|vtt"},
    {"media-video", 0, T::String, "best", PerTask | Global, "media",
     "Video track: best, none, a language or a track ID from media.tracks.",
     0, 0, ""},
    {"media-audio", 0, T::String, "best", PerTask | Global, "media",
     "Audio track: best, none, a language or a track ID from media.tracks.",
     0, 0, ""},
    {"media-subtitles", 0, T::String, "none", PerTask | Global, "media",
     "Subtitle tracks: best, none, a language or a track ID from media.tracks.",
     0, 0, ""},
    {"media-pause-after-probe", 0, T::Bool, "false", PerTask | Global, "media",
     "Pause after the presentation is read so tracks can be chosen.",
     0, 0, ""},
    {"media-record-time", 0, T::Integer, "0", PerTask | Global, "media",
     "Stop a live recording after this many seconds (0: until the end).",
     0, 31536000, ""},
    {"media-start-time", 0, T::Integer, "0", PerTask, "media",
     "Start of the downloaded range in seconds (0: the beginning).",
     0, 31536000, ""},
    {"media-end-time", 0, T::Integer, "0", PerTask, "media",
     "End of the downloaded range in seconds (0: the end).",
     0, 31536000, ""},
    {"media-request-contexts", 0, T::String, "", PerTask | Secret, "media",
     "JSON request headers per origin.",
     0, 0, ""},
    {"media-input", 0, T::String, "", PerTask | Secret, "media",
     "JSON manifests captured by the browser.",
     0, 0, ""},
    {"enable-rpc", 0, T::Bool, "false", 0, "rpc",
     "Run the JSON-RPC/XML-RPC server.",
     0, 0, ""},
    {"rpc-listen-port", 0, T::Integer, "6800", 0, "rpc",
     "Port of the RPC server.",
     1024, 65535, ""},
    {"rpc-listen-all", 0, T::Bool, "false", 0, "rpc",
     "Listen on all interfaces instead of loopback.",
     0, 0, ""},
    {"rpc-allow-origin-all", 0, T::Bool, "false", 0, "rpc",
     "Send Access-Control-Allow-Origin: *.",
     0, 0, ""},
    {"rpc-secret", 0, T::String, "", Secret, "rpc",
     "RPC token secret.",
     0, 0, ""},
    {"rpc-max-request-size", 0, T::Size, "2M", 0, "rpc",
     "Largest accepted request.",
     1024, kMax, ""},
    {"rpc-save-upload-metadata", 0, T::Bool, "true", PerTask | Global, "rpc",
     "Keep torrents and metalinks added over RPC for the session.",
     0, 0, ""},
    {"pause", 0, T::Bool, "false", PerTask, "rpc",
     "Add the task paused.",
     0, 0, ""},
    {"gid", 0, T::String, "", PerTask, "rpc",
     "GID of the new task (16 hex digits).",
     0, 0, ""},
    {"state-dir", 0, T::Path, "", Global, "advanced",
     "Directory for resume data and engine state.",
     0, 0, ""},
    {"save-session", 0, T::Path, "", Global, "advanced",
     "Write unfinished tasks to FILE on exit.",
     0, 0, ""},
    {"save-session-interval", 0, T::Integer, "0", Global, "advanced",
     "Also write the session every SEC seconds (0: only on exit).",
     0, 2147483647, ""},
    {"state-save-interval", 0, T::Integer, "10", Global, "advanced",
     "Checkpoint resume data every SEC seconds.",
     1, 600, ""},
    {"max-download-result", 0, T::Integer, "1000", Global, "advanced",
     "Finished tasks kept in memory.",
     0, 2147483647, ""},
    {"keep-unfinished-download-result", 0, T::Bool, "true", Global, "advanced",
     "Keep unfinished results even beyond --max-download-result.",
     0, 0, ""},
    {"stop", 0, T::Integer, "0", Global, "advanced",
     "Exit after SEC seconds (0: never).",
     0, 2147483647, ""},
    {"stop-with-process", 0, T::Integer, "0", Global, "advanced",
     "Exit when process PID ends.",
     0, 2147483647, ""},
    {"summary-interval", 0, T::Integer, "60", Global, "advanced",
     "Seconds between progress summaries (0: off).",
     0, 2147483647, ""},
    {"show-console-readout", 0, T::Bool, "true", Global, "advanced",
     "Show the progress line.",
     0, 0, ""},
    {"enable-color", 0, T::Bool, "true", Global, "advanced",
     "Colour the console log.",
     0, 0, ""},
    {"download-result", 0, T::Enum, "default", Global, "advanced",
     "Results table printed on exit: default, full (each file with its progress) or hide.",
     0, 0, "default|full|hide"},
    {"log-level", 0, T::Enum, "debug", Global, "advanced",
     "File log level.",
     0, 0, "debug|info|notice|warn|error"},
    {"console-log-level", 0, T::Enum, "notice", Global, "advanced",
     "Console log level.",
     0, 0, "debug|info|notice|warn|error"},
    {"log-max-size", 0, T::Size, "10M", Global, "advanced",
     "Rotate the log at this size.",
     1024, 1073741824, ""},
    {"log-max-files", 0, T::Integer, "4", Global, "advanced",
     "Log files kept, including the active one.",
     1, 64, ""},
    {"on-download-start", 0, T::Path, "", Global, "advanced",
     "Command run when a download starts.",
     0, 0, ""},
    {"on-download-pause", 0, T::Path, "", Global, "advanced",
     "Command run when a download is paused.",
     0, 0, ""},
    {"on-download-stop", 0, T::Path, "", Global, "advanced",
     "Command run when a download stops for any reason.",
     0, 0, ""},
    {"on-download-complete", 0, T::Path, "", Global, "advanced",
     "Command run when a download completes.",
     0, 0, ""},
    {"on-download-error", 0, T::Path, "", Global, "advanced",
     "Command run when a download fails.",
     0, 0, ""},
    {"on-bt-download-complete", 0, T::Path, "", Global, "advanced",
     "Command run when a torrent finishes downloading (before seeding ends).",
     0, 0, ""},
};

// Makes a change to the number of rows a deliberate one: adding or dropping a row fails to compile
// until this count is updated. Swapping or reordering rows goes unnoticed here, although it
// changes their row numbers.
static_assert(std::size(kOptions) == 164);

// Retired names that were plain switches. isRetiredBoolOption() answers true for them, which tells
// a parser that the next word on the command line need not be their value. A name put in the wrong
// list would make an old command line swallow, or leave behind, one word. The lookup scans the
// whole list, so the alphabetical order only helps readers.
constexpr std::string_view kRetiredBoolNames[] = {
    "allow-piece-length-change", "always-resume", "async-dns", "bt-announce-all-tiers",
    "bt-announce-all-trackers", "bt-detach-seed-only", "bt-enable-hook-after-hash-check",
    "bt-hash-check-seed", "bt-load-saved-metadata", "bt-metadata-only", "bt-piece-extent-affinity",
    "bt-remove-unselected-file", "bt-save-metadata", "bt-seeding-outgoing-connections",
    "bt-upload-suggestions", "conditional-get", "content-disposition-default-utf8",
    "deferred-input", "enable-async-dns6", "enable-dht6", "enable-http-pipelining", "enable-mmap",
    "ftp-pasv", "ftp-reuse-connection", "http-auth-challenge", "human-readable",
    "metalink-enable-unique-protocol", "no-want-digest-header", "optimize-concurrent-downloads",
    "parameterized-uri", "realtime-chunk-checksum", "reuse-uri", "rpc-secure",
    "select-least-used-host", "stderr", "truncate-console-readout", "use-head",
};

// Retired names that took a value. They satisfy isRetiredOption() but not isRetiredBoolOption(),
// so a parser can tell that a value belongs to them and drop it together with the name.
constexpr std::string_view kRetiredValueNames[] = {
    "async-dns-server", "bt-checking-memory", "bt-connection-speed", "bt-disk-io",
    "bt-disk-queue-size", "bt-disk-read-cache", "bt-disk-write-cache", "bt-hashing-threads",
    "bt-io-threads", "bt-keep-alive-interval", "bt-lpd-interface",
    "bt-max-concurrent-http-announces", "bt-max-in-request-queue", "bt-max-open-files",
    "bt-max-out-request-queue", "bt-min-crypto-level", "bt-mixed-mode", "bt-peer-turnover",
    "bt-peer-turnover-cutoff", "bt-peer-turnover-interval", "bt-prioritize-piece",
    "bt-request-peer-speed-limit", "bt-request-timeout", "bt-resume-save-interval",
    "bt-seed-choking-algorithm", "bt-send-buffer-low-watermark", "bt-send-buffer-watermark",
    "bt-send-buffer-watermark-factor", "bt-stop-timeout", "bt-stop-tracker-timeout", "bt-timeout",
    "bt-tracker-completion-timeout", "bt-tracker-connect-timeout", "bt-tracker-interval",
    "bt-tracker-receive-timeout", "bt-tracker-timeout", "bt-upload-slot-algorithm",
    "dht-entry-point", "dht-entry-point-host", "dht-entry-point-host6", "dht-entry-point-port",
    "dht-entry-point-port6", "dht-entry-point6", "dht-file-path", "dht-file-path6",
    "dht-listen-addr", "dht-listen-addr6", "dht-listen-port", "dht-message-timeout", "disk-cache",
    "dscp", "ed2k-min-split-size", "ed2k-piece-selector", "event-poll", "ftp-passwd", "ftp-proxy",
    "ftp-proxy-passwd", "ftp-proxy-user", "ftp-type", "ftp-user", "max-http-pipelining",
    "max-mmap-limit", "metalink-base-uri", "metalink-language", "metalink-location", "metalink-os",
    "metalink-preferred-protocol", "metalink-version", "multiple-interface",
    "no-file-allocation-limit", "peer-agent", "peer-connection-timeout", "peer-id-prefix",
    "piece-length", "proxy-method", "rlimit-nofile", "rpc-certificate", "rpc-passwd",
    "rpc-private-key", "rpc-user", "server-stat-if", "server-stat-of", "server-stat-timeout",
    "socket-recv-buffer-size", "ssh-host-key-md", "startup-idle-time", "stream-max-range-size",
    "stream-piece-selector", "uri-selector",
};

// 37 switches and 89 names with a value. Only the sum is checked, so moving a name from one list
// to the other still compiles even though it changes whether the name may stand without a value.
static_assert(std::size(kRetiredBoolNames) + std::size(kRetiredValueNames) == 126);

// Retired names that asked for a protection the RPC interface does not give.
// Ignoring them would leave the port open while the user believes it guarded.
struct RefusedRetired {
    // Must also be in one of the two retired lists, as the five names below are: this table only
    // adds a reason to a name that isRetiredOption() already recognizes.
    std::string_view name;
    // Text meant for the user. It must not be empty, because an empty result from retiredRefusal()
    // means that the name is not refused.
    std::string_view reason;
};
// Shared by the user name and password entries. The text names an option of the table, so it has
// to follow if rpc-secret is ever renamed.
constexpr std::string_view kNoLogin = "RPC logins are not offered; protect the RPC interface with --rpc-secret";
// Shared by the switch rpc-secure and the two file options for certificate and key, so that each
// of them gives the same advice.
constexpr std::string_view kNoTls = "RPC over TLS is not offered; protect the RPC interface with --rpc-secret";
// The entries come from both retired lists: rpc-secure is a switch, the other four took a value. A
// caller that asked only isRetiredOption() would treat them like harmless leftovers, so
// retiredRefusal() has to be consulted as well.
constexpr RefusedRetired kRefusedRetired[] = {
    {"rpc-user", kNoLogin},       {"rpc-passwd", kNoLogin},     {"rpc-secure", kNoTls},
    {"rpc-certificate", kNoTls},  {"rpc-private-key", kNoTls},
};

// These names are in neither retired list nor the option table, so findOption() and
// isRetiredOption() both miss them and renamedOption() has to be asked separately. Each
// replacement must be spelled exactly like a table row, and a fixed value must be one of that
// row's choices: "required" is one of bt-encryption's. With auto-save-interval the user's own
// value moves on to state-save-interval, whose range is 1 to 600.
constexpr RenamedOption kRenamed[] = {
    {"auto-save-interval", "state-save-interval", {}},
    {"bt-require-crypto", "bt-encryption", "required"},
    {"bt-force-encryption", "bt-encryption", "required"},
};

// Taking the array by reference keeps its length N in the type, so lists of different sizes share
// this code and no count can get out of step with its list.
template <size_t N>
bool contains(const std::string_view (&names)[N], std::string_view name)
{
    // A linear scan, at most 37 or 89 comparisons. Two string views are equal only if their
    // lengths match too, so "bt-timeout" does not match a longer name that starts with it.
    return std::find(std::begin(names), std::end(names), name) != std::end(names);
}

}  // namespace

// The span refers to the constant array itself, not to a copy. Pointers and references to its rows
// therefore stay valid for the whole run, and they are the ones optionRowNumber() accepts.
std::span<const OptionDef> optionTable()
{
    // The array converts to a span that carries its length, 164.
    return kOptions;
}

// Option sets keep one bit per row, so every row number has to stay below the limit. With 164 rows
// there is room for 28 more before kOptionRowLimit must grow.
static_assert(std::size(kOptions) <= kOptionRowLimit);

// Takes the row by reference because its address is what identifies it. Pass a row obtained from
// optionTable(), findOption() or findShortOption(); a copied OptionDef lies outside the array, and
// subtracting its address would be undefined. The number is a position, so inserting a row shifts
// all later ones: it should not be stored anywhere that outlives the build.
size_t optionRowNumber(const OptionDef& row)
{
    // Pointer subtraction counts whole rows, not bytes: the row of "dir" gives 0, "out" gives 1
    // and "input-file" gives 2. For a row of the table the difference is never negative, so the
    // cast loses nothing.
    return static_cast<size_t>(&row - kOptions);
}

namespace {

// Every option read that falls back to the default looks its row up, some
// dozens per download: a name is hashed from its first and last eight bytes
// (names are short) into an open table of row numbers, and the row found
// is compared whole.
constexpr size_t kNameSlotBits = 9;
// Both probing loops below stop only at a free slot or a match, so free slots must exist. 164 rows
// give 328 < 512, and even the row limit of 192 gives 384. The check would first fail at 256 rows,
// and kNameSlotBits would then have to go up by one.
static_assert(std::size(kOptions) * 2 < (size_t{1} << kNameSlotBits), "the name table must stay sparse");

// Gives the slot where the search for a name starts, from 0 to 511. Different names may share a
// slot, which the callers resolve by probing. makeNameSlots() and findOption() must both use this
// same function, or names would be stored in one place and looked for in another.
size_t nameSlot(std::string_view name)
{
    // Both start at zero since a short name fills only head and an empty one fills neither; the
    // empty name thus mixes to 0 and starts at slot 0.
    uint64_t head = 0;
    uint64_t tail = 0;
    // The fixed-size copies need at least eight bytes. From 8 to 15 bytes the two pieces overlap,
    // which does no harm: "continue" has exactly eight, so head and tail are equal.
    if (name.size() >= 8) {
        // memcpy reads the bytes without requiring the name to be aligned. The number depends on
        // the machine's byte order, but the slots are filled and searched in the same process, so
        // only consistency counts.
        std::memcpy(&head, name.data(), 8);
        // The last eight bytes tell apart names with a common beginning, such as on-download-start
        // and on-download-error.
        std::memcpy(&tail, name.data() + name.size() - 8, 8);
    } else {
        // At most seven bytes arrive here, 56 bits, so no shift pushes an earlier character out.
        // "dir" becomes 0x646972. The cast to unsigned char stops a negative char from being
        // sign-extended, which would overwrite the bits gathered so far.
        for (char c : name)
            head = head << 8 | static_cast<unsigned char>(c);
    }
    // The rotation keeps equal pieces from cancelling: without it "continue" and "checksum", both
    // eight letters long, would each reduce to their length and collide. The length separates
    // names that agree at both ends: max-overall-download-limit and max-overall-upload-limit both
    // start with "max-over" and end with "ad-limit", but have 26 and 24 characters. The unsigned
    // product wraps modulo 2^64, which is well defined.
    const uint64_t mixed = (head ^ std::rotl(tail, 29) ^ name.size()) * 0x9e3779b97f4a7c15;
    // Multiplication carries low bits upwards, so the top bits depend on the most input. Shifting
    // by 64 - 9 = 55 keeps the top nine, and the result is a valid index without a modulo.
    return static_cast<size_t>(mixed >> (64 - kNameSlotBits));
}

using NameSlots = std::array<int16_t, size_t{1} << kNameSlotBits>;

// Builds the index from name to row number. It stores int16_t numbers instead of pointers, which
// keeps the 512 entries at one kilobyte; the highest number now is 163, and the row limit also
// fits easily.
NameSlots makeNameSlots()
{
    // A plain std::array of integers starts with indeterminate values, so the fill below must come
    // before any slot is read.
    NameSlots slots;
    // -1 marks a free slot. Zero could not, because it is the number of a real row, "dir".
    slots.fill(-1);
    // Rows go in by table order. If two rows ever had the same name, both would be stored and the
    // earlier one found first, leaving the later one unreachable by name.
    for (size_t row = 0; row < std::size(kOptions); ++row) {
        size_t slot = nameSlot(kOptions[row].name);
        // Linear probing: a taken slot sends the row to the next one, and the modulo wraps 511
        // round to 0. findOption() has to step in exactly the same way to meet the row again.
        while (slots[slot] >= 0)
            slot = (slot + 1) % slots.size();
        // Nothing is ever removed from the table afterwards, so the run of slots from a name's
        // starting slot to its row has no gap. findOption() relies on that.
        slots[slot] = static_cast<int16_t>(row);
    }
    // Returned by value; findOption() keeps the only lasting copy.
    return slots;
}

}  // namespace

// Accepts any text, known or not, and of any length including zero. The name is given without
// leading dashes, as in the table. Retired and renamed names are not in the table, so callers that
// want to honour them ask the functions further down after a null result.
const OptionDef* findOption(std::string_view name)
{
    // Built on the first call and then reused. C++ guarantees that the initialization of a local
    // static runs once even if several threads arrive together, and the array is const afterwards,
    // so lookups need no lock.
    static const NameSlots slots = makeNameSlots();
    // The loop has no end condition of its own: it ends at a match or at a free slot, and the
    // sparse table guarantees the latter.
    for (size_t slot = nameSlot(name);; slot = (slot + 1) % slots.size()) {
        // A copy of the slot's number; anything not negative is a valid index into kOptions.
        const int16_t row = slots[slot];
        // A free slot proves that the name is absent: had it been stored, it would have taken this
        // slot at the latest.
        if (row < 0)
            return nullptr;
        // The full comparison is essential, as a slot may hold another name with the same hash or
        // one pushed there by probing. On a mismatch the search moves on to the next slot.
        if (kOptions[row].name == name)
            return &kOptions[row];
    }
}

// Scans the table in order and returns the first hit, so a letter must stay unique among the rows.
// Case matters: 'd' is dir and 'D' is daemon. Rows without a short name hold 0, so the caller must
// pass a letter whose low byte is not zero.
const OptionDef* findShortOption(int32_t letter)
{
    // Masking both sides makes a char that was sign-extended on its way to int32_t equal to its
    // unsigned form: -23 and 233 both become 0xe9.
    for (const auto& row : kOptions)
        if ((row.shortName & 0xff) == (letter & 0xff))
            return &row;
    // Reached when no row has the letter; the caller has to check for null before using the row.
    return nullptr;
}

// Covers the two plain lists only. For renamed names such as bt-require-crypto it returns false,
// since those still have an effect and must not be dropped.
bool isRetiredOption(std::string_view name)
{
    // The order of the two searches affects only speed, as the result is the same either way.
    return contains(kRetiredBoolNames, name) || contains(kRetiredValueNames, name);
}

// Not a subset of isRetiredOption(): bt-force-encryption is true here and false there, because it
// is a renamed switch. A parser can therefore use this answer to decide about a missing value, but
// not to decide whether the name may be ignored.
bool isRetiredBoolOption(std::string_view name)
{
    // Null for most names, hence the test before fixedValue is read below.
    const RenamedOption* renamed = renamedOption(name);
    // A fixed value shows that the old option was a switch, so "bt-require-crypto" may stand
    // alone. auto-save-interval has none and gives false: its value is needed to pass on to the
    // replacement.
    return contains(kRetiredBoolNames, name) || (renamed && !renamed->fixedValue.empty());
}

// The pointer leads into the constant table and stays valid for the whole run; the caller does not
// free it. The match is exact and case-sensitive, as in findOption().
const RenamedOption* renamedOption(std::string_view name)
{
    // Iterating by reference matters here: the address of a row copied into the loop variable
    // would dangle once the function returned.
    for (const RenamedOption& row : kRenamed)
        if (row.name == name)
            return &row;
    // Says only that the name was not renamed; it may still be a current option, a retired one or
    // unknown.
    return nullptr;
}

// Looks at the name alone. Whether the user really asked for the protection depends on the value,
// which the caller has to judge: "rpc-secure" gets its reason here even when it was given as
// "false".
std::string_view retiredRefusal(std::string_view name)
{
    // Five entries, so a plain scan is enough. The returned view points to a string literal and
    // can be kept without copying.
    for (const RefusedRetired& row : kRefusedRetired)
        if (row.name == name)
            return row.reason;
    // An empty view also answers for names that are current or unknown, so it must not be read as
    // "this name is retired and ignored".
    return {};
}

}  // namespace tulvo
