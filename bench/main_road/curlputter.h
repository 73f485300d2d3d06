#pragma once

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
PutResult putRows(const std::string& url, const std::vector<std::string>& bodies, int concurrency);

// The row the upload target makes of a "tmpstatus" message: the same envelope, the same bytes.
std::string stateRow(const std::string& machine, int state, const std::string& key);
