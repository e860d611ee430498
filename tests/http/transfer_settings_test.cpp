// Transfer settings seen from the servers' side: what a request carries, and
// where it goes (TLS, proxies), for option sets drawn from the option table.
#include "fetch/transfer_settings.h"

#include <curl/curl.h>

#include <filesystem>

#include "core/error.h"
#include "core/text.h"
#include "servers.h"
#include "transfer_fixture.h"

namespace tulvo::test {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Runs transfers against local echo, proxy and stall servers and reads the request back from the
// response body, so the checks are on what reached the server. Most tests walk a table: expand()
// puts ports and paths known only at run time into the row's texts, run() applies the row's
// options and finishes the transfer, and the test compares the result code and the echoed text.
// The remaining tests cover the no-proxy rewriting by itself, the reuse of curl handles, a setting
// that curl refuses, and the import of a browser's cookie database.
class TransferSettingsTest : public CurlTest {
protected:
    // "{A}" and "{B}" stand for the bases of the two echo servers, "{P}" for
    // the proxy's, "{DIR}" for the test's folder.
    std::string expand(std::string text) const
    {
        // Replaces in the order of the list, so a value put in early is itself searched for the
        // later keys. A placeholder without an entry stays in the text as it is.
        for (const auto& [key, value] : places) {
            text = replaceAll(text, key, value);
        }
        return text;
    }

    std::shared_ptr<Recorder> run(const Pairs& pairs, const std::string& url, const std::string& origin)
    {
        // New for each run, so one row's settings cannot reach the next through the options.
        Options options(global);
        for (const auto& [name, value] : pairs) {
            options.set(name, expand(value));
        }
        auto transfer = request(expand(url), &options, expand(origin));
        transfer->start();
        // EXPECT because ASSERT returns without a value, which does not compile in a function that
        // has a result.
        EXPECT_TRUE(runToEnd({transfer}));
        return transfer;
    }

    std::vector<std::pair<std::string, std::string>> places;
};

TEST(NoProxy, GlobsBecomeTheHostOrDisappear)
{
    struct Case {
        const char* noProxy;
        const char* host;
        const char* result;
    };
    // An entry containing '*' is a glob: if it matches the host, the host itself takes its place,
    // otherwise it is dropped. So "*.lan" turns into "nas.LAN" for that host, matched without
    // regard to case and spelled as the host was given, and vanishes for "printer.home". Entries
    // without '*' are kept whether they match or not, and a lone "*" stays. Semicolons, commas and
    // spaces all separate entries; the result is joined by single commas, and empty entries leave
    // nothing behind.
    const Case cases[] = {
        {"localhost;*.lan, 10.0.0.1", "nas.LAN", "localhost,nas.LAN,10.0.0.1"},
        {"localhost;*.lan, 10.0.0.1", "printer.home", "localhost,10.0.0.1"},
        {"*", "anything.example", "*"},
        {"a.b*", "axb.c", ""},  // the dot is a dot, not any character
        {"*.example.(com)", "x.example.(com)", "x.example.(com)"},
        {"h?st*", "host.lan", ""},  // only '*' is a wildcard
        {"[ab]*", "a.lan", ""},
        {"[ab]*", "[ab].lan", "[ab].lan"},
        {" ; ,", "x", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(fetch::noProxyFor(c.noProxy, c.host), c.result) << c.noProxy << " for " << c.host;
    }
}

TEST_F(TransferSettingsTest, RequestHeadersAndCredentialsAsTheServerSeesThem)
{
    PythonServer a("echo");
    PythonServer b("echo");
    TempDir dir;
    // A cookie file line has seven fields separated by tabs: domain, whether subdomains count,
    // path, secure only, expiry, name and value. Expiry 0 marks a session cookie, so the entry
    // does not go stale.
    writeFile(dir.file("cookies.txt"), "127.0.0.1\tFALSE\t/\tFALSE\t0\tflavour\toat\n");
    writeFile(dir.file("netrc"), "machine 127.0.0.1 login bob password pw\n");
    std::string baseA = a.url("");
    places = {{"{A}", baseA}, {"{B}", b.url("")}, {"{DIR}", dir.path()}, {"{PORT}", std::to_string(a.port())}};
    // One option value carries several headers, one per line. The spaces around the second header
    // and the empty line are there on purpose: the server must see "Authorization: Bearer t"
    // directly followed by the line end.
    const Pairs extra = {{"header", "X-One: 1\n  Authorization: Bearer t  \n\nCookie: c=1"}};
    const Pairs alice = {{"http-user", "alice"}, {"http-passwd", "s3cret"}};

    struct Case {
        const char* name;
        Pairs options;
        const char* url;
        const char* origin;  // empty: the url itself
        int code;
        std::vector<const char*> present;
        std::vector<const char*> absent;
    };
    // The third column is the URL fetched, the fourth the origin the credentials belong to. Where
    // these differ, or a redirect leads from {A} to {B}, credentials must stay behind: an /auth/
    // path then ends in CURLE_HTTP_RETURNED_ERROR, while the same login sent to {A} succeeds. The
    // referer row starts from an origin with a login and a fragment and expects just {A}/page?q=1.
    // All rows share one client, and imported cookies can outlast their transfer, so the cookie
    // file row comes after those that expect no Cookie header.
    const Case cases[] = {
        {"the default user agent", {}, "{A}/x", "", 0, {"GET /x HTTP/1.1", "User-Agent: tulvex\n"},
         {"Referer:", "Authorization:", "Cache-Control:", "Cookie:"}},
        {"a user agent and extra headers", [&] { Pairs p = extra; p.push_back({"user-agent", "probe/1.0"}); return p; }(),
         "{A}/x", "", 0, {"User-Agent: probe/1.0\n", "X-One: 1\n", "Authorization: Bearer t\n", "Cookie: c=1\n"}, {}},
        {"credential headers stay with their origin", extra, "{B}/x", "{A}/", 0, {"X-One: 1\n"},
         {"Authorization:", "Cookie:"}},
        {"credential headers are not carried over a redirect to another origin", extra,
         "{A}/redirect?to={B}/y", "", 0, {"GET /y", "X-One: 1\n"}, {"Authorization:"}},
        {"referer * is the origin without user, password and fragment", {{"referer", "*"}}, "{A}/x",
         "http://user:pw@127.0.0.1:{PORT}/page?q=1#frag", 0, {"Referer: {A}/page?q=1\n"}, {"pw", "frag"}},
        {"a plain referer", {{"referer", "http://ref.example/"}}, "{A}/x", "", 0,
         {"Referer: http://ref.example/\n"}, {}},
        {"no cache", {{"http-no-cache", "true"}}, "{A}/x", "", 0,
         {"Cache-Control: no-cache\n", "Pragma: no-cache\n"}, {}},
        {"credentials for their origin", alice, "{A}/auth/x", "", 0,
         {"Authorization: Basic YWxpY2U6czNjcmV0\n"}, {}},
        {"no credentials for another origin", alice, "{B}/auth/x", "{A}/", CURLE_HTTP_RETURNED_ERROR, {}, {}},
        {"no credentials after a redirect to another origin", alice, "{A}/redirect?to={B}/auth/x", "",
         CURLE_HTTP_RETURNED_ERROR, {}, {}},
        {"redirects never lead to sftp", alice, "{A}/redirect?to=sftp://127.0.0.1:1/x", "",
         CURLE_UNSUPPORTED_PROTOCOL, {}, {}},
        {"a login from a netrc file", {{"netrc-path", "{DIR}/netrc"}}, "{A}/auth/x", "", 0,
         {"Authorization: Basic Ym9iOnB3\n"}, {}},
        {"a login in the URL", {}, "http://bob:pw@127.0.0.1:{PORT}/auth/x", "", 0,
         {"Authorization: Basic Ym9iOnB3\n"}, {}},
        {"cookies from a cookie file", {{"load-cookies", "{DIR}/cookies.txt"}}, "{A}/x", "", 0,
         {"Cookie: flavour=oat\n"}, {}},
    };
    for (const Case& c : cases) {
        auto transfer = run(c.options, c.url, c.origin[0] != '\0' ? c.origin : c.url);
        EXPECT_EQ(transfer->code, c.code) << c.name << ": " << transfer->errorBuffer();
        for (const char* text : c.present) {
            // Expected texts may contain placeholders and are expanded; the absent ones below are
            // searched for literally, so a placeholder there would never match and the check would
            // prove nothing.
            EXPECT_NE(transfer->body.find(expand(text)), std::string::npos) << c.name << ": no " << text << " in\n"
                                                                             << transfer->body;
        }
        for (const char* text : c.absent) {
            EXPECT_EQ(transfer->body.find(text), std::string::npos) << c.name << ": " << text << " in\n"
                                                                    << transfer->body;
        }
    }
}

// Handles of ended transfers serve the next ones: nothing that one download
// set may reach the next download's request.
TEST_F(TransferSettingsTest, AReusedHandleCarriesNothingOverFromTheTransfersBefore)
{
    PythonServer server("echo");
    Options loaded(global);
    for (const auto& [name, value] : Pairs{{"header", "X-One: 1"},
                                           {"user-agent", "probe/1.0"},
                                           {"referer", "http://ref.example/"},
                                           {"http-no-cache", "true"},
                                           {"http-user", "alice"},
                                           {"http-passwd", "s3cret"}}) {
        loaded.set(name, value);
    }
    // Kept only to compare identities; the handle itself belongs to the client and its transfers.
    void* handle = nullptr;
    {
        // Options, and what a download sets beyond them: a range, a validator.
        auto first = request(server.url("/auth/first"), &loaded);
        // Set directly on the handle after request() has configured it, so these values are not
        // part of the options, and a reset that only undid options would miss them.
        curl_easy_setopt(first->handle(), CURLOPT_RANGE, "0-9");
        curl_easy_setopt(first->handle(), CURLOPT_IPRESOLVE, CURL_IPRESOLVE_V4);
        first->addHeader("If-Range: \"abc\"");
        first->start();
        ASSERT_TRUE(runToEnd({first}));
        ASSERT_EQ(first->code, 0) << first->errorBuffer();
        // Proves that the first request really carried all this; without it, the absence checks on
        // the third request could pass for the wrong reason.
        for (const char* text : {"X-One: 1\n", "Authorization: Basic YWxpY2U6czNjcmV0\n", "User-Agent: probe/1.0\n",
                                 "Referer: http://ref.example/\n", "Pragma: no-cache\n", "Range: bytes=0-9\n",
                                 "If-Range: \"abc\"\n"}) {
            EXPECT_NE(first->body.find(text), std::string::npos) << text << " not in\n" << first->body;
        }
        // The transfer ends with this block, and its destruction is what frees the handle for the
        // next request.
        handle = first->handle();
    }
    {
        // Headers only, over IPv6 only: the IPv4 server is out of its reach.
        auto second = request(server.url("/second"));
        EXPECT_EQ(second->handle(), handle) << "the ended transfer's handle is taken again";
        // Leaves two more traces for the third request to trip over: no body, and IPv6 only. The
        // failure is intended, and shows that the handle of a failed transfer is used again as
        // well.
        curl_easy_setopt(second->handle(), CURLOPT_NOBODY, 1L);
        curl_easy_setopt(second->handle(), CURLOPT_IPRESOLVE, CURL_IPRESOLVE_V6);
        second->start();
        ASSERT_TRUE(runToEnd({second}));
        EXPECT_NE(second->code, 0);
    }
    // One spare, not two, since both transfers used the same handle. The third request takes it,
    // and the count drops to 0.
    EXPECT_EQ(client->spareHandles(), 1u);
    auto third = request(server.url("/x"));
    EXPECT_EQ(third->handle(), handle);
    EXPECT_EQ(client->spareHandles(), 0u);
    third->start();
    ASSERT_TRUE(runToEnd({third}));
    ASSERT_EQ(third->code, 0) << third->errorBuffer();
    // rfind with position 0 is a test for "begins with". A GET with an echoed body shows that the
    // second transfer's headers-only setting is gone, and reaching the server at all shows the
    // same for IPv6 only.
    EXPECT_EQ(third->body.rfind("GET /x HTTP/1.1\n", 0), 0u) << third->body;
    EXPECT_NE(third->body.find("User-Agent: tulvex\n"), std::string::npos) << third->body;
    // Names without colon or value, so a leftover is caught whatever it contains.
    for (const char* text : {"X-One", "Authorization", "probe", "Referer", "Cache-Control", "Pragma", "Range",
                             "If-Range"}) {
        EXPECT_EQ(third->body.find(text), std::string::npos) << text << " in\n" << third->body;
    }
    EXPECT_EQ(third->responseCode(), 200);
    EXPECT_EQ(third->effectiveUrl(), server.url("/x"));
}

TEST_F(TransferSettingsTest, CertificatesAreCheckedUnlessTurnedOff)
{
    TempDir dir;
    Certificate certificate = makeCertificate(dir);
    PythonServer server("echo", {"--cert", certificate.cert, "--key", certificate.key});
    // Replaces the whole list, so {CA} is the one placeholder this test can use.
    places = {{"{CA}", certificate.cert}};
    struct Case {
        const char* name;
        Pairs options;
        int code;
    };
    const Case cases[] = {
        {"a self-signed server fails by default", {}, CURLE_PEER_FAILED_VERIFICATION},
        {"its certificate as the CA", {{"ca-certificate", "{CA}"}}, 0},
        {"TLS 1.3 at least", {{"ca-certificate", "{CA}"}, {"min-tls-version", "TLSv1.3"}}, 0},
        {"checking turned off", {{"check-certificate", "false"}}, 0},
    };
    for (const Case& c : cases) {
        auto transfer = run(c.options, server.url("/x"), server.url("/x"));
        EXPECT_EQ(transfer->code, c.code) << c.name << ": " << transfer->errorBuffer();
        // A refused handshake brings no response, so there is an echoed request to look at only on
        // success.
        if (c.code == 0) {
            EXPECT_NE(transfer->body.find("GET /x HTTP/1.1"), std::string::npos) << c.name;
        }
    }
}

TEST_F(TransferSettingsTest, ProxiesAndTheirExceptions)
{
    PythonServer origin("echo");
    PythonServer proxy("proxy");
    places = {{"{P}", proxy.url("")}};
    struct Case {
        const char* name;
        Pairs options;
        bool proxied;
        std::vector<const char*> present;
    };
    const Case cases[] = {
        {"http-proxy for http", {{"http-proxy", "{P}"}}, true, {}},
        {"all-proxy when no http-proxy", {{"all-proxy", "{P}"}}, true, {}},
        {"https-proxy is not for http", {{"https-proxy", "{P}"}}, false, {}},
        {"no-proxy by address", {{"http-proxy", "{P}"}, {"no-proxy", "localhost;127.0.0.1"}}, false, {}},
        {"no-proxy *", {{"http-proxy", "{P}"}, {"no-proxy", "*"}}, false, {}},
        {"no-proxy glob matching the host", {{"http-proxy", "{P}"}, {"no-proxy", "10.*, 127.0.*"}}, false, {}},
        {"no-proxy glob for other hosts", {{"http-proxy", "{P}"}, {"no-proxy", "10.*"}}, true, {}},
        {"proxy credentials of the proxy used",
         {{"http-proxy", "{P}"}, {"http-proxy-user", "bob"}, {"http-proxy-passwd", "pw"}, {"all-proxy-user", "eve"}},
         true, {"Proxy-Authorization: Basic Ym9iOnB3\n"}},
    };
    for (const Case& c : cases) {
        auto transfer = run(c.options, origin.url("/x"), origin.url("/x"));
        EXPECT_EQ(transfer->code, 0) << c.name << ": " << transfer->errorBuffer();
        std::string expected = c.proxied ? "proxied GET " + origin.url("/x") + " HTTP/1.1" : "GET /x HTTP/1.1";
        EXPECT_EQ(transfer->body.rfind(expected, 0), 0u) << c.name << ":\n" << transfer->body;
        for (const char* text : c.present) {
            EXPECT_NE(transfer->body.find(text), std::string::npos) << c.name << ":\n" << transfer->body;
        }
    }
}

TEST_F(TransferSettingsTest, ASilentServerFailsAfterTheTimeout)
{
    // lowest-speed-limit 0 still means at least a byte a second.
    PythonServer server("stall");
    // The 1 second timeout is far below the 30 in the query, so the end has to come from the
    // client's own limit. A 0 handed to curl as the low speed limit would turn that check off.
    auto transfer = run({{"timeout", "1"}, {"lowest-speed-limit", "0"}},
                        server.url("/stall?size=100000&first=10&seconds=30"), server.url("/"));
    EXPECT_EQ(transfer->code, CURLE_OPERATION_TIMEDOUT) << transfer->errorBuffer();
}

TEST_F(TransferSettingsTest, ARefusedSettingNamesTheCurlOption)
{
    Options options(global);
    // Made by hand, because request() would call configure() itself, outside the try block below.
    auto transfer = std::make_shared<Recorder>(*client);
    // curl refuses a URL longer than its limit when it is set.
    std::string tooLong = "http://127.0.0.1/" + std::string(9000000, 'a');
    try {
        client->configure(*transfer, options, tooLong, tooLong);
        FAIL() << "a refused setting must throw";
    } catch (const Error& e) {
        EXPECT_EQ(e.code, ErrorCode::Generic);
        // The option is named by its number: CURLOPT_URL is 10002, so the text ends in "setting
        // 10002".
        EXPECT_EQ(std::string(e.what()), "Unsupported transfer setting " + std::to_string(CURLOPT_URL));
    }
}

}  // namespace
}  // namespace tulvo::test

namespace tulvo::test {
namespace {

TEST_F(TransferSettingsTest, ABrowserCookieDatabaseIsImportedOncePerVersion)
{
    PythonServer server("echo");
    TempDir dir;
    std::string database = dir.file("cookies.sqlite");
    auto writeDatabase = [&](const std::string& value) {
        // CREATE TABLE would fail on a database that already has the table, so each version starts
        // from a new file.
        std::filesystem::remove(database);
        // The value ends up inside single quotes in SQL and double quotes in the shell, so it must
        // not contain quotes, dollar signs or backticks.
        std::string sql =
            "CREATE TABLE moz_cookies(host TEXT, path TEXT, isSecure INTEGER, isHttpOnly INTEGER, expiry INTEGER,"
            " name TEXT, value TEXT); INSERT INTO moz_cookies VALUES('127.0.0.1', '/', 0, 0, 0, 'flavour', '" +
            value + "');";
        ASSERT_EQ(std::system(("sqlite3 " + database + " \"" + sql + "\"").c_str()), 0);
    };
    auto clearStore = [&] {
        auto cleaner = request(server.url("/"));
        // "ALL" erases the cookies as soon as the option is set; the transfer serves only to get
        // at a handle and is never started.
        curl_easy_setopt(cleaner->handle(), CURLOPT_COOKIELIST, "ALL");
    };
    auto cookieSent = [&]() -> std::string {
        auto transfer = run({{"load-cookies", database}}, server.url("/x"), server.url("/x"));
        size_t at = transfer->body.find("Cookie: ");
        // Cuts out what stands between "Cookie: " (8 characters) and the line end. With the header
        // at 100 and the line feed at 119, the length is 119 - 100 - 8 = 11, which is
        // "flavour=oat". Without a Cookie header the result is empty.
        return at == std::string::npos ? "" : transfer->body.substr(at + 8, transfer->body.find('\n', at) - at - 8);
    };

    writeDatabase("oat");
    EXPECT_EQ(cookieSent(), "flavour=oat");
    std::string key = client->cookieImportKey();
    // The key begins with the path and a bar; what follows is left open here and only has to
    // change along with the database.
    EXPECT_EQ(key.rfind(database + "|", 0), 0u) << key;

    // Without this the cookie of the first import would still be sent, and nobody could tell
    // whether the database had been read again.
    clearStore();
    EXPECT_EQ(cookieSent(), "") << "an unchanged database is not imported again";
    EXPECT_EQ(client->cookieImportKey(), key);

    writeDatabase("rye, longer");  // a new size: a new version
    // The store was emptied above and the last run imported nothing, so this cookie can only come
    // from a second import.
    EXPECT_EQ(cookieSent(), "flavour=rye, longer");
    EXPECT_NE(client->cookieImportKey(), key);
}

}  // namespace
}  // namespace tulvo::test
