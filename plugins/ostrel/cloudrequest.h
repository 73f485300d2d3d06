#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QObject>
#include <QString>
#include <QTimer>

class CurlEasy;
class QUrl;

// One question to the cloud whose answer is a JSON object (the connector key, whether a
// machine's data may be uploaded): a GET with a time limit of its own, ended once by `finished`
// on the event loop. Questions run side by side; one that waits for its answer holds up no
// other. A failure is told as a warning that begins with the given prefix; the caller reads the
// answer's members and tells the rest. `finished` comes while the transfer tells its end, so a
// handler of it deletes the request with deleteLater.
class CloudRequest : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY(CloudRequest)

public:
    explicit CloudRequest(const QString& failurePrefix, QObject* parent = nullptr);
    ~CloudRequest() override;

    // Failures are kept for the caller to tell (failure()) instead of being warned about.
    void keepFailures() { m_keepFailures = true; }
    // Why the question failed, without the prefix; empty while it did not.
    QString failure() const { return m_failure; }
    // For the caller's options (proxy, trust) before start; one question, one start.
    CurlEasy* transfer() const { return m_transfer; }
    // `transferSeconds` is libcurl's own limit (0: none); `waitSeconds` the longest wait for an
    // answer, after which the question is given up.
    void start(const QUrl& url, unsigned transferSeconds, unsigned waitSeconds);
    bool isRunning() const { return m_running; }
    // The cloud answered with status 200 and a JSON object, which `answer` holds.
    bool ok() const { return m_ok; }
    QJsonObject answer() const { return m_answer; }
    // Ends the question without an answer and without a line (a stop).
    void abandon();
    // Waits, processing events, until the question ended. False when the application ended
    // every event loop meanwhile (it stops): the question is then abandoned.
    bool wait();

signals:
    void finished();

private:
    void onDone(int result);
    void onTimeout();
    void finish(bool ok);
    void fail(const QString& why);
    void dropTransfer();

    QString m_prefix;
    CurlEasy* m_transfer = nullptr;
    QTimer m_deadline;
    QByteArray m_body;
    QJsonObject m_answer;
    bool m_running = false;
    bool m_ok = false;
    bool m_keepFailures = false;
    QString m_failure;
};
