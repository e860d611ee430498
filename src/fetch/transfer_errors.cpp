/*
 * Turns failed transfers into error codes and message text. Two small tables map exact HTTP
 * statuses and curl result numbers to an ErrorCode, with a fallback for numbers they do not list.
 * The wording is chosen separately, by a switch over curl's number that draws on curl's own text,
 * the system's error number and the user's options. The last two functions wrap a finished message
 * with the redacted URL or with the retry count. Nothing here keeps state between calls.
 */
#include "fetch/transfer_errors.h"

#include <cctype>
#include <system_error>

#include <fmt/format.h>

#include "core/options.h"
#include "core/text.h"
#include "core/uri.h"

namespace tulvo::fetch {

namespace {

template <typename Key>
struct CodeRow {
    Key key;
    ErrorCode code;
};

// Exact statuses, searched before the range rule in statusErrorCode. 503 needs its row: without it
// the rule for 500 and up would make it Network.
constexpr CodeRow<int32_t> statusTable[] = {
    {401, ErrorCode::AuthFailed}, {403, ErrorCode::BadResponse}, {404, ErrorCode::NotFound},
    {407, ErrorCode::AuthFailed}, {410, ErrorCode::NotFound},    {429, ErrorCode::Overloaded},
    {451, ErrorCode::NotFound},   {503, ErrorCode::Overloaded},
};

// Independent of the switch in curlFailureText: 9, 67 and 78 have a code here but keep curl's text
// there, while 7, 35 and 60 have their own words there but end as Network here.
constexpr CodeRow<int> curlTable[] = {
    {5, ErrorCode::NameResolution}, {6, ErrorCode::NameResolution}, {9, ErrorCode::AuthFailed},
    {67, ErrorCode::AuthFailed},    {28, ErrorCode::Timeout},       {47, ErrorCode::TooManyRedirects},
    {78, ErrorCode::NotFound},
};

}  // namespace

ErrorCode statusErrorCode(int32_t status)
{
    for (const auto& row : statusTable)
        if (row.key == status)
            return row.code;
    // Reached only without a row: 502 gives Network, 416 gives BadResponse, and so would any
    // number below 400.
    return status >= 500 ? ErrorCode::Network : ErrorCode::BadResponse;
}

ErrorCode curlErrorCode(int curlCode)
{
    for (const auto& row : curlTable)
        if (row.key == curlCode)
            return row.code;
    return ErrorCode::Network;
}

std::string statusText(int32_t status, std::string_view reason)
{
    return reason.empty() ? fmt::format("HTTP {}", status) : fmt::format("HTTP {} {}", status, reason);
}

namespace {

// The system's text for an error number, starting lower-case to sit inside
// a sentence ("connection refused").
std::string systemReason(int error)
{
    std::string text = std::system_category().message(error);
    // Lowers "Connection refused" to "connection refused", but leaves a text whose second letter
    // is also a capital, as in an acronym. The casts matter because isupper and tolower are
    // undefined for negative char values.
    if (!text.empty() && std::isupper(static_cast<unsigned char>(text[0])) &&
        (text.size() < 2 || !std::isupper(static_cast<unsigned char>(text[1]))))
        text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
    return text;
}

// The option's value as a path for a message, "" when it is not set.
std::string optionPath(const Options& options, const char* name)
{
    return options.isEmpty(name) ? std::string() : escapeControlBytes(options.get(name));
}

constexpr std::string_view certificateHint =
    "give the certificate of the authority that signed it with --ca-certificate=FILE, "
    "or skip the check with --check-certificate=false";

}  // namespace

std::string curlFailureText(int curlCode, std::string_view curlText, int osError, const Options& options)
{
    switch (curlCode) {
    case 5:  // CURLE_COULDNT_RESOLVE_PROXY
        return "cannot resolve the proxy's host name";
    case 6:  // CURLE_COULDNT_RESOLVE_HOST
        return "cannot resolve the host name";
    case 7:  // CURLE_COULDNT_CONNECT
        return osError != 0 ? fmt::format("cannot connect ({})", systemReason(osError))
                            : std::string("cannot connect to the server");
    case 28: {  // CURLE_OPERATION_TIMEDOUT: the low-speed limit or the connect time-out
        // One curl code covers several time-outs, so curl's wording decides which option to name.
        if (curlText.find("too slow") != std::string_view::npos) {
            const int64_t seconds = options.getInt("timeout");
            const int64_t lowest = options.getInt("lowest-speed-limit");
            // The transfer settings raise the limit to at least 1 B/s, so 0 and 1 both mean that
            // nothing arrived. With a limit of 0 and a timeout of 60 this reads "no data for 60 s
            // (--timeout=60)".
            if (lowest <= 1)
                return fmt::format("no data for {} s (--timeout={})", seconds, seconds);
            return fmt::format("slower than {} B/s for {} s (--lowest-speed-limit={}, --timeout={})", lowest,
                               seconds, lowest, seconds);
        }
        // The first letters are left out so that "Connection" and "connect", "Resolving" and
        // "resolving" all match.
        if (curlText.find("onnect") != std::string_view::npos || curlText.find("esolving") != std::string_view::npos) {
            const int64_t seconds = options.getInt("connect-timeout");
            return fmt::format("cannot connect within {} s (--connect-timeout={})", seconds, seconds);
        }
        return escapeControlBytes(curlText);
    }
    case 35: {  // CURLE_SSL_CONNECT_ERROR
        if (curlText.find("wrong version number") != std::string_view::npos)
            return "TLS handshake failed: the server did not answer in TLS (is it plain HTTP?)";
        return "TLS handshake failed";
    }
    case 45: {  // CURLE_INTERFACE_FAILED
        const std::string name = optionPath(options, "interface");
        return name.empty() ? std::string("cannot bind to the local interface")
                            : fmt::format("cannot bind to the interface {} given by --interface", name);
    }
    case 47: {  // CURLE_TOO_MANY_REDIRECTS
        size_t digits = curlText.find_first_of("0123456789");
        // Takes the first run of digits: "Maximum (20) redirects followed" gives "more than 20".
        // If the digits end the text, end is npos and substr stops at the end by itself.
        size_t end = digits == std::string_view::npos ? digits : curlText.find_first_not_of("0123456789", digits);
        if (digits == std::string_view::npos)
            return "too many redirects";
        return fmt::format("too many redirects (more than {})", curlText.substr(digits, end - digits));
    }
    case 58: {  // CURLE_SSL_CERTPROBLEM
        const std::string certificate = optionPath(options, "certificate");
        return certificate.empty()
                   ? std::string("cannot use the client certificate given by --certificate")
                   : fmt::format("cannot use the client certificate {} (--certificate) or its key (--private-key)",
                                 certificate);
    }
    case 60:  // CURLE_PEER_FAILED_VERIFICATION
    case 83: {  // CURLE_SSL_ISSUER_ERROR
        constexpr std::string_view problem = "SSL certificate problem: ";
        const size_t at = curlText.find(problem);
        // Keeps only what follows curl's prefix. Without the prefix, or with nothing after it, the
        // message drops the parentheses but still gives the hint.
        const std::string why =
            at == std::string_view::npos ? std::string() : escapeControlBytes(curlText.substr(at + problem.size()));
        return fmt::format("the server's certificate cannot be verified{}; {}",
                           why.empty() ? std::string() : " (" + why + ")", certificateHint);
    }
    case 77: {  // CURLE_SSL_CACERT_BADFILE
        // When the option is empty, the transfer settings leave curl's default authorities in
        // place, so the message cannot name a file.
        const std::string file = optionPath(options, "ca-certificate");
        return file.empty() ? std::string("cannot read the system's certificate authorities; ") +
                                  "give a file of them with --ca-certificate=FILE"
                            : fmt::format("cannot read the certificate file {} given by --ca-certificate", file);
    }
    default:
        return escapeControlBytes(curlText);
    }
}

std::string failureAt(std::string_view url, std::string_view what)
{
    // Only the URL is redacted; what is inserted as it stands.
    return fmt::format("{}: {}", redactUri(url), what);
}

std::string afterTries(std::string_view message, int64_t tries, double seconds)
{
    if (tries < 2)
        return std::string(message);
    // The nested braces take the precision from the last argument: 4.31 prints as "4.3 s", 42.6 as
    // "43 s".
    return fmt::format("{}; gave up after {} tries over {:.{}f} s", message, tries, seconds, seconds < 10 ? 1 : 0);
}

}  // namespace tulvo::fetch
