#pragma once

#include "datasets/datasets.h"
#include "host/plugininterfaces.h"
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

    LwDqpUnderTest()
        : object(pluginInstance()->metaObject()->newInstance()),
          received(object.get(), SIGNAL(dataReceived(QDateTime, QString, QString, QVariant))),
          parsed(object.get(), SIGNAL(dataParsed(QString, QDateTime, QString, QVariant)))
    {
        registerDatasetTypes();
        bool ok = false;
        datasource()->start(&ok);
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
