#pragma once

#include "httpstub.h"
#include "tests/support/logcapture.h"

#include <QList>
#include <QObject>
#include <QSet>
#include <QStringList>
#include <QVariant>

#include <memory>

class Ostrel;
class StandInCloud;

// The key the stand-in cloud hands out and expects in these tests.
extern const QByteArray c_testKey;
// The log rules of these tests: the target's debug lines are counted too.
extern const QString c_testLogRules;

QVariantMap section(std::initializer_list<std::pair<QString, QVariant>> entries);
QVariant state(int code);
// The state codes of every row the cloud received, each once.
QSet<int> uploadedStates(const StandInCloud& cloud);
// The state codes of the rows the cloud stored (answered with 2xx), each once.
QSet<int> storedStates(const StandInCloud& cloud);
// The same for the rows of one machine.
QSet<int> storedStates(const StandInCloud& cloud, const QString& machine);
QSet<int> range(int from, int to);

Q_DECLARE_METATYPE(HttpStubReply)

// The base of the target's test classes: a stand-in cloud per test and the target under test;
// after each test no log line may hold the connector key or the proxy password. QtTest finds
// the slots below in the test class's meta-object and runs them around every test.
class OstrelFixture : public QObject
{
    Q_OBJECT

protected:
    OstrelFixture();
    ~OstrelFixture() override;

    Ostrel* makeTarget(const QVariantMap& ostrel, const QVariantMap& proxy, bool* initOk = nullptr);
    // A target with a configured key that the stand-in cloud knows; a timeout of 0 puts no
    // limit on an upload.
    Ostrel* readyTarget(int timeoutSeconds = 5);
    void send(Ostrel* target, const QString& machine, const QVariant& data);
    // A first dataset of the machine, so its permission is known and its rows go straight to
    // the upload queue; true once the answer came, its row is stored and no upload runs.
    bool allow(Ostrel* target, const QString& machine);

    // Every message of the test, debug included; the rest also goes to the test's output.
    std::unique_ptr<LogCapture> m_log;
    std::unique_ptr<StandInCloud> m_cloud;
    std::unique_ptr<Ostrel> m_target;
    QStringList m_secrets;

private slots:
    void initTestCase();
    // Starts the stand-in cloud.
    void init();
    // Ends the target and the cloud, then checks the log.
    void cleanup();
};
