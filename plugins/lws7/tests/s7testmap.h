#pragma once

// Shared pieces of the PLC datasource's tests: data-block maps written into a temporary folder,
// the simulated PLC on a private loopback address, and a recorder for what a poller emits.

#include "plugins/lws7/s7machine.h"

#include "datasets/datasets.h"

#include "s7simulatedplc.h"
#include "tests/support/testdeadline.h"

#include <QFile>
#include <QHostAddress>
#include <QObject>
#include <QTemporaryDir>
#include <QThread>
#include <QVariant>

inline bool startSimulatedPlc(S7SimulatedPlc* plc, int n)
{
    return plc->start(QHostAddress(s7TestAddress(n)), 102);
}

inline QString writeMap(const QTemporaryDir& dir, const QString& name, const QByteArray& body)
{
    const QString path = dir.filePath(name);
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return QString();
    file.write("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<S7>\n" + body + "\n</S7>\n");
    return path;
}

// Lives in the test's thread: a poller on another thread reaches it by queued calls.
class S7Recorder : public QObject
{
    Q_OBJECT

public:
    explicit S7Recorder(S7Machine* machine)
    {
        connect(machine, &S7Machine::publishDataset, this, &S7Recorder::onDataset);
        connect(machine, &S7Machine::sendLog, this, &S7Recorder::onLog);
    }

    QStringList typeNames() const
    {
        QStringList names;
        for (const QVariant& dataset : datasets)
            names.append(QString::fromLatin1(dataset.typeName()));
        return names;
    }

    template <typename Record> QList<Record> all() const
    {
        QList<Record> records;
        for (const QVariant& dataset : datasets)
            if (dataset.userType() == qMetaTypeId<Record>())
                records.append(dataset.value<Record>());
        return records;
    }

    int count(const char* typeName) const { return typeNames().count(QLatin1String(typeName)); }

    QStringList logsOfType(int type) const
    {
        QStringList texts;
        // Account lines carry a mark besides their level.
        for (const auto& line : logs)
            if ((line.first & ~S7Machine::E_Account) == type)
                texts.append(line.second);
        return texts;
    }

    QList<QVariant> datasets;
    QList<QPair<int, QString>> logs;

private slots:
    void onDataset(const QVariant& dataset) { datasets.append(dataset); }
    void onLog(int type, const QString& message) { logs.append({type, message}); }
};

// A poller with its recorder on a thread of its own, as the plug-in runs it.
class S7PollerThread
{
public:
    explicit S7PollerThread(const QString& address, const QStringList& languages = {"DE"})
        : machine(new S7Machine(address, 0, 1, languages)), recorder(machine)
    {
    }
    ~S7PollerThread()
    {
        if (thread.isRunning())
            stop();
        if (!started)
            delete machine;
    }
    S7PollerThread(const S7PollerThread&) = delete;
    S7PollerThread& operator=(const S7PollerThread&) = delete;

    // Reads the map, starts the thread and initialises the poller there.
    bool start(const QString& map)
    {
        if (!machine->loadConfig(map))
            return false;
        machine->moveToThread(&thread);
        QObject::connect(&thread, &QThread::finished, machine, &QObject::deleteLater);
        thread.start();
        started = true;
        return QMetaObject::invokeMethod(machine, "init", Qt::QueuedConnection);
    }
    // Stops the poller as the plug-in does; true when its thread ended.
    bool stop()
    {
        thread.requestInterruption();
        thread.quit();
        return thread.wait(CorvaneTest::deadline());
    }
    // The failed reads in a row of a part, asked on the poller's thread, which owns the schedule.
    qint64 failuresInARow(int part)
    {
        qint64 failures = 0;
        QMetaObject::invokeMethod(
            machine, [&] { failures = machine->partReader().schedule().failuresInARow(part); },
            Qt::BlockingQueuedConnection);
        return failures;
    }

    S7Machine* machine;
    S7Recorder recorder;
    QThread thread;

private:
    bool started = false;
};
