#pragma once

#include "datasets/datasets.h"
#include "pluginapi/plugininterfaces.h"
#include "tests/support/logcapture.h"

#include <QDir>
#include <QPluginLoader>
#include <QSignalSpy>
#include <QTest>

#include <memory>

// One fresh LwDqp object made from the plug-in as the build's plug-in folder holds it, started,
// with spies on what it hands over. Events and answers go in through the slots the DQP
// connector is wired to.
class LwDqpUnderTest
{
public:
    static constexpr const char* c_source = "Plant.Lathewatch.M7";

    // The plug-in's own instance, loaded once per test program; its meta-object builds the
    // fresh objects, so every case starts with empty tables.
    static QObject* pluginInstance()
    {
        static QPluginLoader loader(
            QDir(qEnvironmentVariable("CORVANE_BUILD_DIR") + QStringLiteral("/plugins"))
                .filePath(QStringLiteral("liblwdqp.so")));
        QObject* instance = loader.instance();
        if (!instance)
            qWarning("%s", qPrintable(loader.errorString()));
        return instance;
    }

    // Its connector goes to a loopback address of its own where nothing listens, so the
    // parsers are tested without a communicator and nothing on a real port is reached.
    LwDqpUnderTest()
        : LwDqpUnderTest(QVariantMap{
              {QStringLiteral("dqp"),
               QVariantMap{{QStringLiteral("host"), "127.0.23.2"}, {QStringLiteral("port"), 9}}}})
    {
    }

    // Configured with the settings first, so that its connector goes to the communicator they
    // name.
    explicit LwDqpUnderTest(const QVariantMap& settings)
        : object(pluginInstance()->metaObject()->newInstance()),
          received(object.get(), SIGNAL(dataReceived(QDateTime, QString, QString, QVariant))),
          parsed(object.get(), SIGNAL(dataParsed(QString, QDateTime, QString, QVariant)))
    {
        registerDatasetTypes();
        QVariantMap config = settings;
        QVariantMap shared;
        datasource()->init(&config, &shared);
        bool ok = false;
        datasource()->start(&ok);
    }

    IDatasource* datasource() const { return qobject_cast<IDatasource*>(object.get()); }

    void event(const QString& type, const QString& subtype, const QString& content,
               const QString& source = QLatin1String(c_source))
    {
        QMetaObject::invokeMethod(object.get(), "receiveEvent", Qt::DirectConnection,
                                  Q_ARG(QString, type), Q_ARG(QString, subtype),
                                  Q_ARG(QString, source), Q_ARG(QString, content));
    }

    void response(const QString& content, const QString& deviceID = QLatin1String(c_source))
    {
        QMetaObject::invokeMethod(object.get(), "receiveResponse", Qt::DirectConnection,
                                  Q_ARG(QString, deviceID), Q_ARG(QString, content));
    }

    // Records a serial for the device the way a machine does: through a state event.
    void knowSerial(const QString& serial, const QString& source = QLatin1String(c_source))
    {
        event(
            QStringLiteral("LATHEWATCH_STATE"), QString(),
            QStringLiteral("<Event><SERIALNO>%1</SERIALNO><STATUS>1</STATUS></Event>").arg(serial),
            source);
        received.clear();
        parsed.clear();
    }

    QVariantList records() const { return column(received, 3); }
    QVariantList machines() const { return column(received, 1); }
    QVariantList sources() const { return column(received, 2); }
    QVariantList times() const { return column(received, 0); }

    std::unique_ptr<QObject> object;
    QSignalSpy received;
    QSignalSpy parsed;

private:
    static QVariantList column(const QSignalSpy& spy, int index)
    {
        QVariantList values;
        for (const QVariantList& arguments : spy)
            values << arguments.at(index);
        return values;
    }
};

// The time the recorded contents carry: "2026-03-01T10:00:00".
inline QDateTime t0()
{
    return QDateTime(QDate(2026, 3, 1), QTime(10, 0));
}

template <typename T> QVariant v(const T& record)
{
    return QVariant::fromValue(record);
}

// A time the plug-in filled in itself, between the two clock readings around the call. The
// plug-in's clock may read a millisecond behind the test's.
inline bool isRecent(const QDateTime& time, const QDateTime& before, const QDateTime& after)
{
    return time >= before.addMSecs(-1) && time <= after;
}

// Record by record with the dataset model's own comparison; says which one differs.
inline bool sameRecords(const QVariantList& actual, const QVariantList& expected, QString* why)
{
    if (actual.size() != expected.size()) {
        QStringList names;
        for (const QVariant& record : actual)
            names << QString::fromLatin1(record.typeName());
        *why = QStringLiteral("%1 records came (%2), %3 expected")
                   .arg(actual.size())
                   .arg(names.join(QLatin1String(", ")))
                   .arg(expected.size());
        return false;
    }
    for (int i = 0; i < actual.size(); ++i) {
        if (!datasetsEqual(actual.at(i), expected.at(i))) {
            *why = QStringLiteral("record %1 (%2) differs from the expected %3")
                       .arg(i)
                       .arg(QString::fromLatin1(actual.at(i).typeName()))
                       .arg(QString::fromLatin1(expected.at(i).typeName()));
            return false;
        }
    }
    return true;
}

// The warnings as the log shows them: each message quoted by the logging stream.
inline QStringList quotedLines(const QStringList& lines)
{
    QStringList quoted;
    for (const QString& line : lines)
        quoted << LogCapture::quoted(line);
    return quoted;
}

#define COMPARE_RECORDS(actual, expected)                                                          \
    do {                                                                                           \
        QString why;                                                                               \
        QVERIFY2(sameRecords(actual, expected, &why), qPrintable(why));                            \
    } while (false)

// The list answer of the current test row ("content", "records", "warnings") from device
// "dev-1": the records it gave, the warnings, every record under machine "S1" at the time of
// arrival.
inline void checkListAnswer()
{
    QFETCH(QString, content);
    QFETCH(QVariantList, records);
    QFETCH(QStringList, warnings);

    LwDqpUnderTest lwdqp;
    LogCapture log("lwdqp");
    const QDateTime before = QDateTime::currentDateTime();
    lwdqp.response(content, QStringLiteral("dev-1"));
    const QDateTime after = QDateTime::currentDateTime();

    COMPARE_RECORDS(lwdqp.records(), records);
    QCOMPARE(log.lines(QtWarningMsg), quotedLines(warnings));
    for (const QVariant& name : lwdqp.machines())
        QCOMPARE(name.toString(), QStringLiteral("S1"));
    for (const QVariant& time : lwdqp.times())
        QVERIFY(isRecent(time.toDateTime(), before, after));
}

// The event of the current test row ("content", "records", "warnings") from the device known as
// "KNOWN": the records it gave and the warnings, and unless `machine` is null, every record
// under that machine.
inline void checkEvent(const char* type, const char* subtype, const QString& machine = QString())
{
    QFETCH(QString, content);
    QFETCH(QVariantList, records);
    QFETCH(QStringList, warnings);

    LwDqpUnderTest lwdqp;
    lwdqp.knowSerial(QStringLiteral("KNOWN"));
    LogCapture log("lwdqp");
    lwdqp.event(QLatin1String(type), QLatin1String(subtype), content);
    COMPARE_RECORDS(lwdqp.records(), records);
    QCOMPARE(log.lines(QtWarningMsg), quotedLines(warnings));
    if (machine.isNull())
        return;
    for (const QVariant& name : lwdqp.machines())
        QCOMPARE(name.toString(), machine);
}
