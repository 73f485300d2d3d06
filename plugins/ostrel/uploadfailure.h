#pragma once

#include <QString>

#include <curl/curl.h>

// Sorts the end of an upload that did not store its row: worth another try later, or final.
class UploadFailure
{
public:
    // A failure that a network, a proxy or a cloud restarting can cause once and not the next
    // time. `status`: the HTTP status of the last answer read, 0 when none was;
    // `reachedPeer`: the transfer had a connection to the cloud or the proxy.
    static bool isPassing(CURLcode result, long status, bool reachedPeer);
    // No connection to the cloud (or the proxy) could be made at all: nothing about the row.
    static bool isUnreachable(CURLcode result);
    // The try heard nothing (or too little) until its time limit.
    static bool isSilence(CURLcode result) { return result == CURLE_OPERATION_TIMEDOUT; }
    // Why the process cannot open a socket now (no descriptor left); empty when it can. libcurl
    // reports that as a connection that failed, like a cloud that is away.
    static QString socketShortage();
};
