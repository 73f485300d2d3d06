/*
 * Implements a test datasource whose behaviour after start is set by its configuration section,
 * which init copies from the entry named like the plug-in. start queues emitConfigured and
 * holdLoop on zero-delay timers, so both run on the event loop after start has returned.
 * emitConfigured sends count datasets through dataReceived, and holdLoop blocks that loop while a
 * named file exists. The destructor also blocks while the holdStopWhile file exists. init must
 * come before start, because the timers and the destructor read m_section.
 */
#include "fakedatasource.h"

#include "datasets/statev1.h"

#include <QFileInfo>
#include <QLoggingCategory>
#include <QMetaType>
#include <QThread>
#include <QTimer>

Q_LOGGING_CATEGORY(lcFakeDatasource, "fakeplugin")

FakeDatasource::FakeDatasource(const QString& name, bool initSucceeds)
    : m_name(name), m_initSucceeds(initSucceeds)
{
}

FakeDatasource::~FakeDatasource()
{
    // If init never ran, m_section is empty, the path is empty, and deletion goes ahead without
    // waiting.
    const QString holdStopWhile = m_section.value(QStringLiteral("holdStopWhile")).toString();
    if (!holdStopWhile.isEmpty() && QFileInfo::exists(holdStopWhile)) {
        qCInfo(lcFakeDatasource).noquote() << m_name << "holds the stop";
        // Polls every 20 ms. The wait ends only when the test deletes the file.
        while (QFileInfo::exists(holdStopWhile))
            QThread::msleep(20);
    }
    qCInfo(lcFakeDatasource).noquote() << m_name << "destroyed";
}

bool FakeDatasource::init(QMap<QString, QVariant>* configuration, QMap<QString, QVariant>*)
{
    ++m_initCount;
    // A missing or non-map entry gives an empty section, which turns off emitting and both holds.
    m_section = configuration->value(m_name).toMap();
    qCInfo(lcFakeDatasource).noquote() << m_name << "init";
    return m_initSucceeds;
}

QString FakeDatasource::getPluginName()
{
    return m_name;
}

void FakeDatasource::start(bool* pOk)
{
    ++m_startCount;
    qCInfo(lcFakeDatasource).noquote() << m_name << "start";
    *pOk = true;
    // The work is deferred to the event loop, so *pOk is already set and start has returned before
    // any dataset goes out.
    if (m_section.contains(QStringLiteral("emit")))
        QTimer::singleShot(0, this, &FakeDatasource::emitConfigured);
    if (m_section.contains(QStringLiteral("holdLoopWhile")))
        QTimer::singleShot(0, this, &FakeDatasource::holdLoop);
}

void FakeDatasource::holdLoop()
{
    const QString file = m_section.value(QStringLiteral("holdLoopWhile")).toString();
    qCInfo(lcFakeDatasource).noquote() << m_name << "holds the event loop";
    while (QFileInfo::exists(file))
        QThread::msleep(20);
}

void FakeDatasource::stop() {}

void FakeDatasource::emitDataset(const QDateTime& timestamp, const QString& machine,
                                 const QString& source, const QVariant& data)
{
    emit dataReceived(timestamp, machine, source, data);
}

void FakeDatasource::emitConfigured()
{
    const QString machine = m_section.value(QStringLiteral("emit")).toString();
    const QByteArray record = m_section.value(QStringLiteral("record")).toString().toLatin1();
    const int count = m_section.value(QStringLiteral("count"), 1).toInt();
    // An empty or unregistered name gives UnknownType, and each dataset falls back to the text.
    const int type =
        record.isEmpty() ? QMetaType::UnknownType : QMetaType::type(record.constData());
    for (int i = 0; i < count; ++i) {
        QVariant data = type != QMetaType::UnknownType ? QVariant(type, nullptr)
                                                       : QVariant(QStringLiteral("fake dataset"));
        if (m_section.contains(QStringLiteral("state"))) {
            StateV1 state;
            // state replaces whatever record type was chosen. For example, state 5 with count 3
            // emits StateV1 codes 5, 6 and 7.
            state.state = m_section.value(QStringLiteral("state")).toInt() + i;
            data = QVariant::fromValue(state);
        }
        qCInfo(lcFakeDatasource).noquote()
            << m_name << "emits" << data.typeName() << "for" << machine;
        emit dataReceived(QDateTime::currentDateTime(), machine, m_name, data);
    }
}
