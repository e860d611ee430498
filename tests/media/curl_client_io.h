// A media client I/O table over plain libcurl for the client's tests: each
// session fetches its URL (and range) into a file of a private directory,
// as the program's own bridge does through its transport. Events and
// manifest updates are recorded; a test can hook the group selection.
#pragma once

#include <curl/curl.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "media/streaming/client_io.h"
#include "media/streaming/media_client.h"
#include "support/temp_dir.h"

namespace tulvo::test {

struct CurlClientIo {
    struct Session {
        std::string url;
        int32_t group = -1;
        int64_t first = 0;
        int64_t last = -1;
        bool fetched = false;
        int32_t status = 0;
        std::string effectiveUrl;
        std::string path;
    };
    struct Event {
        int32_t event;
        int32_t group;
    };

    TempDir dir;
    media::streaming::ClientIo io;
    std::vector<Event> events;
    std::vector<std::string> manifests;  // names in order of their updates
    // When each updated manifest's request went out: the client spaces its
    // requests, and a loaded machine can answer one late and the next fast.
    std::vector<std::chrono::steady_clock::time_point> manifestTimes;
    std::chrono::steady_clock::time_point lastRequest;
    int fetches = 0;
    int failures = 0;  // fetches that failed, at the transfer or with a status
    // Answers event 1; by default every group's default quality is taken.
    std::function<int32_t()> onSelect;
    // Runs before each GET: a test changes what the server holds at the
    // moment a request goes out.
    std::function<void(const std::string& url)> beforeFetch;
    bool live404IsUrlError = true;

    CurlClientIo()
    {
        io.udta = this;
        io.onDashEvent = [](media::streaming::ClientIo* io, int32_t event, int32_t group) -> int32_t {
            auto* self = static_cast<CurlClientIo*>(io->udta);
            self->events.push_back({event, group});
            if (event == 1 && self->onSelect)
                return self->onSelect();
            return 0;
        };
        io.create = [](media::streaming::ClientIo*, const char* url, int32_t group) -> media::streaming::IoSession {
            auto* session = new Session;
            session->url = url ? url : "";
            session->group = group;
            return session;
        };
        io.del = [](media::streaming::ClientIo*, media::streaming::IoSession session) {
            delete static_cast<Session*>(session);
        };
        io.setupFromUrl = [](media::streaming::ClientIo*, media::streaming::IoSession s, const char* url,
                             int32_t group) -> int32_t {
            auto* session = static_cast<Session*>(s);
            *session = Session{};
            session->url = url ? url : "";
            session->group = group;
            return 0;
        };
        io.setRange = [](media::streaming::ClientIo*, media::streaming::IoSession s, int64_t start, int64_t end,
                         bool) -> int32_t {
            if (start < 0 || end < start)
                return -1;
            auto* session = static_cast<Session*>(s);
            session->first = start;
            session->last = end;
            session->fetched = false;
            return 0;
        };
        io.run = [](media::streaming::ClientIo* io, media::streaming::IoSession s) -> int32_t {
            auto* self = static_cast<CurlClientIo*>(io->udta);
            auto* session = static_cast<Session*>(s);
            if (session->fetched)
                return session->status;
            long code = 0;
            session->path = self->dir.file("fetch-" + std::to_string(++self->fetches));
            self->lastRequest = std::chrono::steady_clock::now();
            if (self->beforeFetch)
                self->beforeFetch(session->url);
            if (!self->get(session->url, session->first, session->last, session->path, code,
                           &session->effectiveUrl)) {
                ++self->failures;
                return session->status = -3;
            }
            if (code != 200 && code != 206) {
                ++self->failures;
                return session->status = code == 404 && session->group >= 0 ? -12 : -3;
            }
            session->fetched = true;
            return session->status = 0;
        };
        io.getUrl = [](media::streaming::ClientIo*, media::streaming::IoSession s) -> const char* {
            auto* session = static_cast<Session*>(s);
            return session->effectiveUrl.empty() ? session->url.c_str() : session->effectiveUrl.c_str();
        };
        io.getCacheName = [](media::streaming::ClientIo*, media::streaming::IoSession s) -> const char* {
            auto* session = static_cast<Session*>(s);
            return session->fetched ? session->path.c_str() : nullptr;
        };
        io.manifestUpdated = [](media::streaming::ClientIo* io, const char* name, const char*, int32_t) {
            auto* self = static_cast<CurlClientIo*>(io->udta);
            self->manifests.push_back(name ? name : "");
            self->manifestTimes.push_back(self->lastRequest);
        };
    }

    // GET url (with an inclusive range when last >= 0) into path.
    bool get(const std::string& url, int64_t first, int64_t last, const std::string& path, long& code,
             std::string* effective = nullptr)
    {
        FILE* out = std::fopen(path.c_str(), "wb");
        if (!out)
            return false;
        CURL* curl = curl_easy_init();
        curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
        curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
        curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, out);
        curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
        curl_easy_setopt(curl, CURLOPT_TIMEOUT, 60L);
        const std::string range = std::to_string(first) + "-" + std::to_string(last);
        if (last >= 0)
            curl_easy_setopt(curl, CURLOPT_RANGE, range.c_str());
        const CURLcode result = curl_easy_perform(curl);
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
        if (effective) {
            char* answered = nullptr;
            curl_easy_getinfo(curl, CURLINFO_EFFECTIVE_URL, &answered);
            *effective = answered ? answered : "";
        }
        curl_easy_cleanup(curl);
        std::fclose(out);
        return result == CURLE_OK;
    }

    int count(int32_t event) const
    {
        int n = 0;
        for (const auto& e : events)
            n += e.event == event;
        return n;
    }
};

}  // namespace tulvo::test
