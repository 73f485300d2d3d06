#pragma once

#include "httpstub.h"

#include <QMutex>
#include <QSet>

#include <memory>
#include <random>

// The cloud service as the upload target sees it, on 127.0.0.1 and its own thread:
//   GET  <base>/connectorId                 -> 200 {"connectorId": key}
//   GET  <base>/isEnabled/<key>/<machine>   -> 200 {"enabled": true|false}
//   PUT  <base>                             -> 201, the body is one uploaded row
// Tests script other answers (status, body, delay, dropped connection) per method and path,
// and read back every request it received.
class StandInCloud
{
public:
    StandInCloud();
    ~StandInCloud();

    bool start(quint16 port = 0, const QString& certificateFile = QString(),
               const QString& keyFile = QString(),
               const QHostAddress& address = QHostAddress::LocalHost);
    // Refuse connections for a while (the cloud is down), then come back on the same port.
    void goDown();
    bool comeBack();

    quint16 port() const;
    // The base URL to configure: origin plus "/api".
    QString baseUrl() const;
    HttpStub& server() { return *m_server; }

    void setConnectorKey(const QByteArray& key);
    QByteArray connectorKey() const;
    void setMachineEnabled(const QString& machine, bool enabled);

    // The next `times` requests whose method matches and whose target contains `pathPart`
    // get `reply` instead of the default answer (times < 0: until cleared).
    void script(const QByteArray& method, const QByteArray& pathPart, const HttpStubReply& reply,
                int times = 1);
    // The same for the requests whose body contains `bodyPart`: one row, or one machine's rows.
    void scriptBody(const QByteArray& method, const QByteArray& bodyPart,
                    const HttpStubReply& reply, int times = 1);
    // Answers a share (0..1) of those requests with `reply`, chosen at random by the generator
    // of failAtRandom (seeded there); until cleared.
    void scriptBodyAtRandom(const QByteArray& method, const QByteArray& bodyPart, double share,
                            const HttpStubReply& reply);
    void clearScripts();
    // Answers a share (0..1) of the later requests whose method matches with `reply`, chosen at
    // random by a generator seeded with `seed`: the same seed fails the same requests in the
    // order they come. Scripted answers go first.
    void failAtRandom(const QByteArray& method, double share, const HttpStubReply& reply,
                      quint32 seed);
    // Requests answered so far by failAtRandom's reply.
    int randomFailures() const;

    QList<HttpStubRequest> requests() const;
    QList<HttpStubRequest> requests(const QByteArray& method) const;
    // The bodies of every PUT received, in order of arrival.
    QList<QByteArray> rows() const;
    // The bodies of the PUTs answered with a 2xx status: the rows the cloud stored.
    QList<QByteArray> storedRows() const;
    int count(const QByteArray& method) const;
    // Hands over what was received since the last call and forgets it (the stored rows too),
    // so a long-running stand-in keeps no more than it has not yet shown.
    QList<HttpStubRequest> takeRequests();

private:
    struct Rule
    {
        QByteArray method;
        QByteArray pathPart;
        QByteArray bodyPart;
        HttpStubReply reply;
        int remaining;
        double share = 1;
    };

    HttpStubReply handle(const HttpStubRequest& request);
    // The answer to one request; called with the mutex held.
    HttpStubReply answer(const HttpStubRequest& request);
    // True for the given share of the calls, from the generator; called with the mutex held.
    bool atRandom(double share);

    mutable QMutex m_mutex;
    QList<HttpStubRequest> m_requests;
    QList<Rule> m_rules;
    QByteArray m_randomMethod;
    double m_randomShare = 0;
    HttpStubReply m_randomReply;
    std::mt19937 m_random;
    int m_randomFailures = 0;
    QList<QByteArray> m_stored;
    QByteArray m_key = "standin-connector-key";
    QMap<QString, bool> m_enabled;
    std::unique_ptr<HttpStub> m_server;
};
