#include "plugins/lws7/lws7.h"

#include "plugins/lws7/s7machine.h"

#include "datasets/datasets.h"

#include <QCoreApplication>
#include <QDir>
#include <QThread>
#include <QTimer>

Q_LOGGING_CATEGORY(lws7, "lwS7")

namespace {
// A thread that has finished its work ends within moments; this only bounds a stop that would
// otherwise wait for good.
const int c_threadEndTimeoutMs = 10000;
} // namespace

LwS7::LwS7(QObject* parent) : QObject(parent), startTimer(new QTimer(this))
{
    startTimer->setObjectName(QStringLiteral("startTimer"));
    startTimer->setInterval(1000);
    connect(startTimer, &QTimer::timeout, this, &LwS7::doNextStart);
}

LwS7::~LwS7()
{
    startTimer->stop();
    // A poller whose thread never ran gets no finished signal to delete it. Found now, while
    // every poller still exists: the others are deleted as their threads end.
    QList<QObject*> idle;
    for (auto it = machines.cbegin(); it != machines.cend(); ++it) {
        const QThread* thread = it.key()->thread();
        if (!thread->isRunning() && !thread->isFinished())
            idle.append(it.key());
    }
    // Interruption keeps a poller from starting another PLC call, so each thread ends within
    // the client's time-outs of the one call in flight, even with a PLC that never answers.
    for (QThread* thread : qAsConst(threads))
        thread->requestInterruption();
    for (QThread* thread : qAsConst(threads)) {
        thread->quit();
        thread->wait();
    }
    qDeleteAll(idle);
    // Every thread has finished, so nothing can still reach them.
    qDeleteAll(threads);
    // The threads' own ends still run: the process may end as soon as this returns, and a thread
    // still ending then would keep Qt's data of it for good.
    if (!threadEnds.waitForEnds(c_threadEndTimeoutMs)) {
        qCWarning(lws7) << QStringLiteral("Poller threads had not ended %1 s after their stop")
                               .arg(c_threadEndTimeoutMs / 1000);
    }
}

bool LwS7::init(QMap<QString, QVariant>* config, QMap<QString, QVariant>*)
{
    registerDatasetTypes();
    const QVariantMap section =
        config ? config->value(QStringLiteral("s7")).toMap() : QVariantMap();
    for (auto it = section.cbegin(); it != section.cend(); ++it)
        initMachine(it.key(), it.value().toMap());
    return true;
}

void LwS7::initMachine(const QString& name, const QVariantMap& settings)
{
    QString xml = settings.value(QStringLiteral("xml")).toString();
    if (xml.isEmpty()) {
        qCWarning(lws7) << QStringLiteral("xml config is missing for S7Machine: %1").arg(name);
        return;
    }
    if (QDir::isRelativePath(xml))
        xml = QStringLiteral("%1/%2").arg(QCoreApplication::applicationDirPath(), xml);

    const QString ip = settings.value(QStringLiteral("ip")).toString();
    if (ip.isEmpty()) {
        qCWarning(lws7) << QStringLiteral("ip config is missing for S7Machine: %1").arg(name);
        return;
    }
    bool ok = true;
    const int rack = settings.contains(QStringLiteral("rack"))
                         ? settings.value(QStringLiteral("rack")).toInt(&ok)
                         : 0;
    if (!ok) {
        qCWarning(lws7)
            << QStringLiteral("rack config couldn't be read for S7Machine: %1").arg(name);
        return;
    }
    const int slot = settings.contains(QStringLiteral("slot"))
                         ? settings.value(QStringLiteral("slot")).toInt(&ok)
                         : 0;
    if (!ok) {
        qCWarning(lws7)
            << QStringLiteral("slot config couldn't be read for S7Machine: %1").arg(name);
        return;
    }
    const QStringList languages = settings.contains(QStringLiteral("language"))
                                      ? settings.value(QStringLiteral("language")).toStringList()
                                      : QStringList{QStringLiteral("DE")};

    qCInfo(lws7) << QStringLiteral("Initializing S7Machine %1").arg(name);
    auto* machine = new S7Machine(ip, rack, slot, languages);
    // Known before the map is read, so the map's warnings name the machine too.
    machines.insert(machine, {ip, name, LogPlaces::peerFunction(name, false),
                              LogPlaces::peerFunction(name, true)});
    connect(machine, &S7Machine::sendLog, this, &LwS7::receivedLog);
    if (!machine->loadConfig(xml)) {
        qCWarning(lws7) << QStringLiteral("Couldn't enable S7Machine: %1").arg(name);
        // Nothing is queued for it yet: its lines so far were delivered directly.
        machines.remove(machine);
        delete machine;
        return;
    }
    auto* thread = new QThread();
    machine->moveToThread(thread);
    connect(thread, &QThread::finished, machine, &QObject::deleteLater);
    Kestrum::ThreadEndWatch* const ends = &threadEnds;
    connect(
        thread, &QThread::started, this, [ends] { ends->watchCurrentThread(); },
        Qt::DirectConnection);
    threads.append(thread);
    connect(machine, &S7Machine::publishDataset, this, &LwS7::receivedData);
    connect(this, &LwS7::startS7Machine, machine, &S7Machine::init);
}

void LwS7::start(bool* pOk)
{
    startTimer->start();
    if (pOk)
        *pOk = true;
}

void LwS7::stop() {}

void LwS7::doNextStart()
{
    for (QThread* thread : qAsConst(threads)) {
        if (!thread->isRunning()) {
            thread->start();
            emit startS7Machine();
            return;
        }
    }
    startTimer->stop();
}

void LwS7::receivedData(QVariant packedStruct)
{
    const s7Metadata metadata = machines.value(sender());
    emit dataReceived(QDateTime::currentDateTime(), metadata.name, metadata.ip, packedStruct);
}

void LwS7::receivedLog(int type, QString msg, LogPlace place)
{
    const s7Metadata machine = machines.value(sender());
    const QString text = QStringLiteral("%1: %2").arg(machine.name, msg);
    const bool account = type & S7Machine::E_Account;
    // Written at the place in the poller that made it, for the PLC that it is about.
    const char* const function =
        account ? machine.accountFunction.constData() : machine.function.constData();
    switch (type & ~S7Machine::E_Account) {
    case S7Machine::E_Warning:
        LogPlaces::write(QtWarningMsg, lws7(), place, function, text);
        break;
    case S7Machine::E_Critical:
        LogPlaces::write(QtCriticalMsg, lws7(), place, function, text);
        break;
    case S7Machine::E_Info:
        LogPlaces::write(QtInfoMsg, lws7(), place, function, text);
        break;
    default:
        LogPlaces::write(QtDebugMsg, lws7(), place, function, text);
        break;
    }
}
