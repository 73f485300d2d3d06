#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QMap>
#include <QObject>
#include <QPair>
#include <QString>
#include <QThread>

#include <functional>

// One HTTP request as a stand-in server received it. Header names are lower case.
struct HttpStubRequest
{
    QByteArray method;
    QByteArray target;
    QMap<QByteArray, QByteArray> headers;
    // The request line and header lines as sent, for checks of order and spelling.
    QByteArray head;
    QByteArray body;
};

// What a stand-in server answers. `raw`, when set, is written verbatim instead of a response
// built from status, headers and body.
struct HttpStubReply
{
    int status = 200;
    QByteArray body;
    QList<QPair<QByteArray, QByteArray>> headers;
    int delayMs = 0;
    // Close the connection without answering.
    bool drop = false;
    // Send the head and half of the body, then close: a server dying mid-transfer.
    bool truncate = false;
    QByteArray raw;
    // Close the connection once the answer is written: with `raw`, a peer that is not HTTP.
    bool close = false;
    // Answer only once HttpStub::releaseHeld() was called (then after delayMs): a test that must
    // act while the code under test waits for this answer need not race a delay.
    bool held = false;
};

class HttpStubWorker;

// A small HTTP/1.1 server on 127.0.0.1 that runs on a thread of its own, so it answers while
// the code under test blocks or spins its own event loop. Keep-alive, "Expect: 100-continue"
// and TLS (certificate and key files in PEM) are supported. The handler runs on the server's
// thread and must be thread-safe.
class HttpStub : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY(HttpStub)

public:
    using Handler = std::function<HttpStubReply(const HttpStubRequest&)>;

    explicit HttpStub(Handler handler, QObject* parent = nullptr);
    ~HttpStub() override;

    // Listens on the address with the port (0: any free port). Empty files: plain HTTP.
    bool start(const QHostAddress& address = QHostAddress::LocalHost, quint16 port = 0,
               const QString& certificateFile = QString(), const QString& keyFile = QString());
    // Stops listening and drops every open connection; `resume` listens on the same port again.
    void pause();
    bool resume();

    quint16 port() const { return m_port; }
    bool isTls() const { return !m_certificateFile.isEmpty(); }
    // "http://127.0.0.1:<port>" or its https form.
    QString origin() const;
    // Number of connections accepted so far.
    int connectionCount() const;
    // Connections accepted and not yet closed and let go.
    int openConnections() const;
    // Lets every held answer go, and every later one at once.
    void releaseHeld();

private:
    QThread m_thread;
    HttpStubWorker* m_worker = nullptr;
    QHostAddress m_address;
    quint16 m_port = 0;
    QString m_certificateFile;
    QString m_keyFile;
};
