#pragma once

#include <curl/curl.h>

#include <cstdint>
#include <string>
#include <vector>

struct PutResult
{
    int64_t startNs = 0;
    int64_t endNs = 0;
    uint64_t created = 0;
    uint64_t failed = 0;
};

// The raw limit of the sending side: a bare libcurl multi client that PUTs the rows to the URL
// with `concurrency` transfers in flight, each easy handle and its kept-alive connection reused
// for the next row.
// caFile, when not empty, is trusted as the cloud's certificate authority (https).
PutResult putRows(const std::string& url, const std::vector<std::string>& bodies, int concurrency,
                  const std::string& caFile);

// An easy handle that PUTs JSON to the URL as the upload target does, over kept-alive
// connections; the body is set per row (setBody).
CURL* newPutTransfer(const std::string& url, curl_slist* headers, const std::string& caFile);
void setBody(CURL* transfer, const std::string& body);
// Runs the transfers that can go on and calls finished(handle, created) for every one that
// ended, created telling whether the cloud answered 201.
template <typename Finished> void performTransfers(CURLM* multi, Finished finished)
{
    int running = 0;
    curl_multi_perform(multi, &running);
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
        if (message->msg != CURLMSG_DONE)
            continue;
        long status = 0;
        curl_easy_getinfo(message->easy_handle, CURLINFO_RESPONSE_CODE, &status);
        finished(message->easy_handle, message->data.result == CURLE_OK && status == 201);
    }
}

// The row the upload target makes of a "tmpstatus" message: the same envelope, the same bytes.
std::string stateRow(const std::string& machine, int state, const std::string& key);
