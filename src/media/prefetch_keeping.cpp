// What a stop or a crash leaves of the prefetches: a prefetched segment that
// arrived whole is published under its content address as soon as the run
// looks up from the transfer it waits for, not only when its turn comes; the
// pipeline records it, and a later run verifies it against the digest its
// name promises before using it.
#include <string>
#include <utility>
#include <vector>

#include "core/log.h"
#include "core/uri.h"
#include "media/segment_check.h"
#include "media/transport_impl.h"

namespace tulvo::media {

void Transport::setBetweenPasses(std::function<void()> call)
{
    impl_->betweenPasses = std::move(call);
}

std::vector<std::string> Transport::keepFinishedPrefetches()
{
    Impl& t = *impl_;
    std::vector<std::string> kept;
    if (t.prefetches.empty())
        return kept;
    // Collects what ended since the transfer loop last looked; starts nothing.
    int running = 0;
    if (curl_multi_perform(t.multi, &running) == CURLM_OK) {
        int left = 0;
        while (CURLMsg* message = curl_multi_info_read(t.multi, &left)) {
            if (message->msg == CURLMSG_DONE)
                t.finished[message->easy_handle] = message->data.result;
        }
    }
    for (auto it = t.prefetches.begin(); it != t.prefetches.end();) {
        if (!t.finished.contains(it->second->easy)) {
            ++it;
            continue;
        }
        const std::string key = it->first;
        std::unique_ptr<Request> request = std::move(it->second);
        it = t.prefetches.erase(it);
        const std::string base = t.pathInCache(key);
        try {
            request->perform();  // ended already: closes its file and checks the answer
            const long status = request->status();
            if (status >= 300 && status <= 399)
                continue;  // its fetch follows the redirect
            Resource resource = readResponse(*request, request->url, request->first, request->last, base + ".partial");
            // A page is no segment: its own fetch asks again and judges it.
            if (isPageContentType(resource.contentType))
                continue;
            keepFetched(resource, base, base + ".partial");
            kept.push_back(resource.path);
            t.keptPrefetches.insert_or_assign(key, std::move(resource));
        } catch (const std::exception& error) {
            log::debug("media: prefetch of {} discarded: {}", redactUri(request->url), error.what());
        }
    }
    return kept;
}

}  // namespace tulvo::media
