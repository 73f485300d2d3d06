#include "ostreltestsupport.h"

#include "datasets/datasets.h"
#include "ostrel.h"
#include "standincloud.h"
#include "tests/support/testdeadline.h"
#include "uploadqueue.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>

#include <QLoggingCategory>

const QByteArray c_testKey = "K3y-of/the connector";
const QString c_testLogRules = QStringLiteral("*.debug=true\nqt.*.debug=false");

QVariantMap section(std::initializer_list<std::pair<QString, QVariant>> entries)
{
    QVariantMap map;
    for (const auto& entry : entries)
        map.insert(entry.first, entry.second);
    return map;
}

QVariant state(int code)
{
    return QVariant::fromValue(StateV1{code});
}

namespace {

QSet<int> states(const QList<QByteArray>& bodies, const QString& machine = QString())
{
    QSet<int> states;
    for (const QByteArray& body : bodies) {
        const QJsonArray data = QJsonDocument::fromJson(body).object().value("data").toArray();
        if (machine.isNull() || data.at(0).toString() == machine)
            states.insert(data.at(1).toInt());
    }
    return states;
}

} // namespace

// The state codes of every row the cloud received, each once.
QSet<int> uploadedStates(const StandInCloud& cloud)
{
    return states(cloud.rows());
}

QSet<int> storedStates(const StandInCloud& cloud)
{
    return states(cloud.storedRows());
}

QSet<int> storedStates(const StandInCloud& cloud, const QString& machine)
{
    return states(cloud.storedRows(), machine);
}

QSet<int> range(int from, int to)
{
    QSet<int> values;
    for (int i = from; i <= to; ++i)
        values.insert(i);
    return values;
}

OstrelFixture::OstrelFixture()
{
    QLoggingCategory::setFilterRules(c_testLogRules);
}

OstrelFixture::~OstrelFixture() = default;

void OstrelFixture::initTestCase()
{
    registerDatasetTypes();
}

void OstrelFixture::init()
{
    // Captures end in the order they began, so one a failed test left goes first.
    m_log.reset();
    m_log = std::make_unique<LogCapture>(nullptr, LogCapture::PassOn::AllButDebug);
    m_cloud = std::make_unique<StandInCloud>();
    m_cloud->setConnectorKey(c_testKey);
    QVERIFY(m_cloud->start());
    // The key also in the form it takes in a question's URL.
    m_secrets = QStringList{QString::fromUtf8(c_testKey),
                            QString::fromLatin1(c_testKey.toPercentEncoding()),
                            QStringLiteral("pa55:word"), QStringLiteral("s3/cr@t:pw")};
}

void OstrelFixture::cleanup()
{
    m_target.reset();
    m_cloud.reset();
    QVERIFY(m_log);
    const QList<LogCapture::Entry> logged = m_log->entries();
    m_log.reset();
    for (const LogCapture::Entry& line : logged) {
        for (const QString& secret : qAsConst(m_secrets))
            QVERIFY2(!line.message.contains(secret), qPrintable("secret logged: " + line.message));
        // So that the target's filter rules reach every line of it.
        QVERIFY2(line.category == QLatin1String("ostrel"),
                 qPrintable(
                     QStringLiteral("logged in category %1: %2").arg(line.category, line.message)));
    }
}

Ostrel* OstrelFixture::makeTarget(const QVariantMap& ostrel, const QVariantMap& proxy, bool* initOk)
{
    m_target = std::make_unique<Ostrel>();
    m_target->uploadQueue()->setBackoff(50, 400);
    QVariantMap config{{"ostrel", ostrel}};
    if (!proxy.isEmpty())
        config.insert("proxy", proxy);
    const bool ok = m_target->init(&config, nullptr);
    if (initOk)
        *initOk = ok;
    return m_target.get();
}

// A target with a configured key that the stand-in cloud knows.
Ostrel* OstrelFixture::readyTarget(int timeoutSeconds)
{
    bool ok = false;
    Ostrel* target = makeTarget(section({{"baseurl", m_cloud->baseUrl()},
                                         {"key", QString::fromUtf8(c_testKey)},
                                         {"timeout", QString::number(timeoutSeconds)}}),
                                section({{"useSystemProvided", "false"}}), &ok);
    return ok ? target : nullptr;
}

void OstrelFixture::send(Ostrel* target, const QString& machine, const QVariant& data)
{
    target->processData(QDateTime::currentDateTime(), machine, QStringLiteral("test"), data);
}

bool OstrelFixture::allow(Ostrel* target, const QString& machine)
{
    const int before = m_cloud->count("PUT");
    send(target, machine, state(0));
    return QTest::qWaitFor([&] { return target->permission(machine) == Ostrel::Allowed; },
                           CorvaneTest::deadline()) &&
           QTest::qWaitFor([&] { return m_cloud->count("PUT") == before + 1; },
                           CorvaneTest::deadline()) &&
           QTest::qWaitFor([&] { return target->uploadQueue()->running() == 0; },
                           CorvaneTest::deadline());
}
