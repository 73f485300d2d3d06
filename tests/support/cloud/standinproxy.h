#pragma once

#include "httpstub.h"

#include <QMutex>

#include <memory>

// A forwarding HTTP proxy on 127.0.0.1 that asks for Basic credentials first: a request
// without the right "Proxy-Authorization" gets 407 with a Basic challenge; with them, the
// request is passed to its origin and the origin's answer comes back. Plain http only.
class StandInProxy
{
public:
    StandInProxy(const QByteArray& user, const QByteArray& password);
    ~StandInProxy();

    bool start();
    quint16 port() const;

    QList<HttpStubRequest> requests() const;
    // Requests that carried the right credentials and were forwarded.
    int forwardedCount() const;

private:
    HttpStubReply handle(const HttpStubRequest& request);

    QByteArray m_expectedAuthorization;
    mutable QMutex m_mutex;
    QList<HttpStubRequest> m_requests;
    int m_forwarded = 0;
    std::unique_ptr<HttpStub> m_server;
};
