/*
 * Helpers for sending rows to the cloud with libcurl. newPutTransfer prepares a reusable PUT
 * handle, setBody points it at a new body before each send, and stateRow builds one tmpstatus row.
 * putRows sends a list of bodies with a fixed number of handles in flight, giving each finished
 * handle the next body, and records when the run started and ended.
 */
#include "curlputter.h"

#include "wallclock.h"

#include <curl/curl.h>

#include <cstdio>
#include <ctime>

namespace {

// Response bodies are thrown away; returning the full size tells libcurl that all of it was taken.
size_t discard(char*, size_t size, size_t count, void*)
{
    return size * count;
}

} // namespace

CURL* newPutTransfer(const std::string& url, curl_slist* headers, const std::string& caFile)
{
    CURL* handle = curl_easy_init();
    curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
    // An empty proxy stops libcurl from using a proxy set in the environment.
    curl_easy_setopt(handle, CURLOPT_PROXY, "");
    curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, "PUT");
    curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(handle, CURLOPT_TCP_NODELAY, 1L);
    curl_easy_setopt(handle, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(handle, CURLOPT_TIMEOUT, 30L);
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, &discard);
    if (!caFile.empty())
        curl_easy_setopt(handle, CURLOPT_CAINFO, caFile.c_str());
    return handle;
}

void setBody(CURL* transfer, const std::string& body)
{
    // The size is set explicitly, so the body needs no terminating NUL. libcurl only holds the
    // pointer, so the body must stay alive and unchanged until the transfer ends.
    curl_easy_setopt(transfer, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(body.size()));
    curl_easy_setopt(transfer, CURLOPT_POSTFIELDS, body.data());
}

std::string stateRow(const std::string& machine, int state, const std::string& key)
{
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    tm utc{};
    ::gmtime_r(&now.tv_sec, &utc);
    char stamp[40];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &utc);
    char millis[24];
    std::snprintf(millis, sizeof millis, ".%03ld", now.tv_nsec / 1000000);
    // The keys come in alphabetical order, and the UTC timestamp carries milliseconds: a tv_nsec
    // of 123456789 gives ".123".
    return "{\"data\":[\"" + machine + "\"," + std::to_string(state) + "],\"key\":\"" + key +
           "\",\"table\":\"tmpstatus\",\"timestamp\":\"" + stamp + millis + "\"}";
}

PutResult putRows(const std::string& url, const std::vector<std::string>& bodies, int concurrency,
                  const std::string& caFile)
{
    curl_global_init(CURL_GLOBAL_DEFAULT);
    CURLM* multi = curl_multi_init();
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");

    PutResult result;
    size_t next = 0;
    std::vector<CURL*> handles;
    // The number of handles is the smaller of concurrency and the number of bodies; for example, 3
    // bodies with concurrency 8 use three.
    for (int i = 0; i < concurrency && next < bodies.size(); ++i)
        handles.push_back(newPutTransfer(url, headers, caFile));

    result.startNs = nowNs();
    for (CURL* handle : handles) {
        setBody(handle, bodies[next++]);
        curl_multi_add_handle(multi, handle);
    }
    size_t finished = 0;
    // Each completed transfer is counted once, and its handle gets the next body right away, so
    // the same number stay in flight until the bodies run out. Between rounds, it waits up to 100
    // ms.
    while (finished < bodies.size()) {
        performTransfers(multi, [&](CURL* handle, bool created) {
            ++(created ? result.created : result.failed);
            ++finished;
            curl_multi_remove_handle(multi, handle);
            if (next < bodies.size()) {
                setBody(handle, bodies[next++]);
                curl_multi_add_handle(multi, handle);
            }
        });
        if (finished < bodies.size())
            curl_multi_poll(multi, nullptr, 0, 100, nullptr);
    }
    result.endNs = nowNs();

    for (CURL* handle : handles)
        curl_easy_cleanup(handle);
    curl_multi_cleanup(multi);
    curl_slist_free_all(headers);
    return result;
}
