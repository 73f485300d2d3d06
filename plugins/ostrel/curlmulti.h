#pragma once

#include <QHash>
#include <QObject>
#include <QSet>

#include <curl/curl.h>

class CurlEasy;
struct CurlMultiSocket;
class QTimer;

// Drives libcurl's multi socket interface from the event loop of one thread: libcurl's wishes
// about sockets and time-outs become socket notifiers and one single-shot timer.
class CurlMulti : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY(CurlMulti)

public:
    // The calling thread's instance, made on first use and kept until the thread ends.
    static CurlMulti* threadInstance();
    // Ends the calling thread's instance now, aborting its transfers, as thread end would.
    static void releaseThreadInstance();
    // libcurl's process-wide set-up, done once before the first handle is made.
    static void globalInit();

    explicit CurlMulti(QObject* parent = nullptr);
    ~CurlMulti() override;

    void addTransfer(CurlEasy* transfer);
    void removeTransfer(CurlEasy* transfer);
    int transferCount() const { return m_transfers.size(); }
    // Idle connections kept for later transfers (libcurl's default follows the number of
    // transfers running, so connections close whenever that number falls).
    void setConnectionCache(long connections);
    // For tests: whether the single-shot timer standing for libcurl's time-out is armed.
    int timerInterval() const;
    bool timerActive() const;

protected slots:
    void curlMultiTimeout();
    void socketReadyRead(int socketDescriptor);
    void socketReadyWrite(int socketDescriptor);
    void socketException(int socketDescriptor);

private:
    friend class tst_CurlEasy;

    void socketAction(curl_socket_t socket, int eventBits);
    static int socketCallback(CURL* easy, curl_socket_t socket, int what, void* self,
                              void* socketRecord);
    static int timerCallback(CURLM* multi, long timeoutMs, void* self);

    QTimer* m_timer = nullptr;
    CURLM* m_handle = nullptr;
    QSet<CurlEasy*> m_transfers;
    QSet<CurlMultiSocket*> m_sockets;
    // Sockets libcurl let go of, by descriptor, with their notifiers switched off.
    QHash<int, CurlMultiSocket*> m_spareSockets;
    bool m_destroying = false;
};
