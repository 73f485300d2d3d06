#pragma once

#include "httpstub.h"

#include <QHash>
#include <QMutex>
#include <QString>

#include <atomic>
#include <cstdint>
#include <memory>
#include <random>
#include <vector>

// The stand-in cloud of the tests (its HTTP server on a thread of its own) with the answers a
// load scenario needs: every PUT answered after a set delay, or not before a set moment (a
// silent cloud that speaks again), a share of PUTs turned away at random (503, or bytes that are
// no HTTP), one machine's permission answered late, a share of the permission questions never
// answered, the rows of some machines or one row refused always, connections refused for a
// while, the PUTs of some machines or the questions about them never answered. Rows of table
// "tmpswver" carry their push time as version text "t<ns>" (those of "cmspindletemp" as their
// profile name), so the cloud measures each row's delay from push to store (its arrival here).
class LoadCloud
{
public:
    explicit LoadCloud(QByteArray key);
    ~LoadCloud();

    bool start();
    QString baseUrl() const;

    void setPutDelayMs(int ms) { m_putDelayMs = ms; }
    // PUTs are answered no earlier than this moment (WallClock ns; 0: at once).
    void setSilentUntilNs(int64_t ns) { m_silentUntilNs = ns; }
    // The permission of machines whose name starts with `prefix` is answered after `ms`.
    void setLatePermission(const QString& prefix, int ms);
    // A share (0..1) of the permission questions, chosen at random from `seed`, is never
    // answered: the connector gives them up at its time limit.
    void setSilentQuestions(double share, quint32 seed);
    // The questions about machines whose name starts with `prefix` are never answered.
    void setUnansweredQuestions(const QString& prefix);
    // The questions about machines whose name starts with `prefix` are answered with garbage:
    // every other one 200 with bytes that are no JSON, the others 500 with 5,000 bytes.
    void setGarbageQuestions(const QString& prefix);
    // Every PUT of the machines whose name starts with `prefix` is never answered: the
    // connector gives it up at its time limit.
    void setSilentMachine(const QString& prefix);
    // Every PUT of the machines whose name starts with `prefix` is answered (201) after a time
    // chosen at random from `seed` between the two: slow but honest.
    void setSlowMachine(const QString& prefix, int fromMs, int toMs, quint32 seed);
    // Whether the first question about the machine was answered; false also when none came.
    bool firstQuestionAnswered(const QString& machine) const;
    // A share (0..1) of the PUTs, chosen at random from `seed`, is answered 503 at once and not
    // stored; with `notHttp`, by bytes that are no HTTP answer, and the connection is closed.
    void setFailShare(double share, quint32 seed, bool notHttp = false);
    // Every PUT of the machines whose name starts with `prefix` is answered `status` at once.
    void setRefusedMachine(const QString& prefix, int status);
    // With a period set, those machines are refused only in every other period: they flap.
    void setRefusedFlapMs(int ms) { m_flapMs = ms; }
    // Every PUT whose version text is `version` is answered `status` at once: a row the cloud
    // keeps refusing.
    void setRefusedVersion(const QString& version, int status);
    // Every PUT of the table is answered `status` at once, whatever its machine: one part of the
    // cloud down.
    void setRefusedTable(const QString& table, int status);
    // PUTs answered with a failure: at random, of the refused machine, row or table.
    int failedPuts() const { return m_failedPuts.load(); }
    // When each of them came (WallClock ns).
    std::vector<int64_t> failedPutTimes() const;
    // Refuses connections (the cloud is down) until `resume`.
    void pause() { m_server->pause(); }
    bool resume() { return m_server->resume(); }

    // One row, stored when the cloud answers it.
    struct Row
    {
        int64_t storedNs;
        int64_t delayNs; // from push to store; -1 when the row carried no push time
        QString machine;
        QString table;
    };
    std::vector<Row> rows() const;
    int rowCount() const { return m_rowCount.load(); }
    // The permission questions asked.
    int questions() const { return m_questionCount.load(); }
    int connections() const { return m_server->connectionCount(); }
    // The most PUTs received and not yet answered at one moment: the uploads in flight as the
    // cloud sees them.
    int mostHeld() const { return m_mostHeld.load(); }
    // When the last row received is answered (WallClock ns).
    int64_t lastAnswerNs() const { return m_lastAnswerNs.load(); }

private:
    HttpStubReply handle(const HttpStubRequest& request);

    QByteArray m_key;
    std::atomic<int> m_putDelayMs{0};
    std::atomic<int64_t> m_silentUntilNs{0};
    std::atomic<int> m_flapMs{0};
    mutable QMutex m_mutex;
    QString m_lateprefix;
    int m_lateMs = 0;
    QString m_unansweredPrefix;
    QString m_garbagePrefix;
    quint64 m_garbageAnswers = 0;
    std::atomic<int> m_questionCount{0};
    QString m_silentMachine;
    QString m_slowMachine;
    int m_slowFromMs = 0;
    int m_slowToMs = 0;
    std::mt19937 m_slowRandom;
    std::vector<Row> m_rows;
    double m_failShare = 0;
    bool m_failNotHttp = false;
    QString m_refusedMachine;
    int m_refusedMachineStatus = 0;
    QString m_refusedVersion;
    int m_refusedVersionStatus = 0;
    QString m_refusedTable;
    int m_refusedTableStatus = 0;
    std::mt19937 m_random;
    std::atomic<int> m_failedPuts{0};
    std::vector<int64_t> m_failedPutTimes;
    double m_silentQuestions = 0;
    std::mt19937 m_questionRandom;
    QHash<QString, bool> m_firstQuestion;
    // The earliest answer times of the PUTs not yet answered.
    std::vector<int64_t> m_answers;
    std::atomic<int> m_rowCount{0};
    std::atomic<int> m_mostHeld{0};
    std::atomic<int64_t> m_lastAnswerNs{0};
    std::unique_ptr<HttpStub> m_server;
};
