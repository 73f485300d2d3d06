/*
 * Runs the plug-in pipeline. The constructor installs the log sinks, reads the INI file into a
 * settings map, applies the log filter rules and creates the built-in processors sorted by
 * priority. run() loads datasource and target plug-ins from the plug-in directory, checks the
 * open-files limit, and connects datasources through the processor chain to every target. It then
 * initialises processors, targets and datasources in that order, and starts each datasource. A
 * target or datasource that fails its init is detached and deleted later. The destructor deletes
 * datasources, targets and processors before the log closes.
 */
#include "core.h"

#include "datasetlog.h"
#include "descriptorlimit.h"
#include "host/opcua/opcuatolwmapper.h"
#include "host/processors/limit.h"
#include "host/processors/unitoverwrite.h"
#include "host/processors/validator.h"
#include "host/processors/xmloverwrite.h"
#include "logcli.h"
#include "logfile.h"
#include "messagehandler.h"
#include "settingsmap.h"
#include "stopdeadline.h"

#include "datasets/datasets.h"

#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QJsonObject>
#include <QLoggingCategory>
#include <QMetaEnum>
#include <QPluginLoader>
#include <QSettings>
#include <QTimer>

#include <algorithm>

Q_LOGGING_CATEGORY(lcCore, "core")

#ifndef CORVANE_PLUGIN_DIR
#define CORVANE_PLUGIN_DIR "/usr/local/lib/corvane/plugins"
#endif
#ifndef CORVANE_VERSION
#define CORVANE_VERSION "dev"
#endif

const QString Core::c_configFile = QStringLiteral("/etc/corvane/corvane.ini");

namespace {

// String-based signatures let connect work on components known only as interface pointers cast to
// QObject.
const char* const c_dataReceived = SIGNAL(dataReceived(QDateTime, QString, QString, QVariant));
const char* const c_dataProcessed = SIGNAL(dataProcessed(QDateTime, QString, QString, QVariant));
const char* const c_processData = SLOT(processData(QDateTime, QString, QString, QVariant));
const char* const c_writeConfigSignal = SIGNAL(writeConfig(QString, QVariant));
const char* const c_writeConfigSlot = SLOT(writeConfig(QString, QVariant));
const char* const c_machineRequestSignal = SIGNAL(machineRequest(QString, QVariant));
const char* const c_machineRequestSlot = SLOT(machineRequest(QString, QVariant));
// Normalised signatures without the prefix that SIGNAL and SLOT add, as indexOfSignal,
// indexOfMethod and indexOfSlot expect them.
const char* const c_writeConfigMethod = "writeConfig(QString,QVariant)";
const char* const c_machineRequestMethod = "machineRequest(QString,QVariant)";

const QString c_rightsNotice = QStringLiteral("Copyright (C) Ostrel. All rights reserved.");

template <typename Interface> QObject* objectOf(Interface* component)
{
    // A cross-cast from the interface; it gives null when the object behind the interface is not a
    // QObject.
    return dynamic_cast<QObject*>(component);
}

} // namespace

Core::Core(QObject* parent, const QString& configFile) : QObject(parent)
{
    // The message handler is installed first, so the configuration line logged by loadConfig
    // already passes through it.
    auto* logCli = new LogCli;
    auto* logFile = new LogFile;
    MessageHandler::install(logFile, logCli);

    loadConfig(configFile);

    // Without a rule in the file, debug output is off for every category.
    QString rules = config.value(QStringLiteral("core"))
                        .toMap()
                        .value(QStringLiteral("log"), QStringLiteral("*.debug=false"))
                        .toString();
    // ';' separates rules in the INI value and becomes the newline that setFilterRules expects;
    // for example "core.debug=true;*.info=false" gives two rule lines.
    rules.replace(QLatin1Char(';'), QLatin1Char('\n'));
    QLoggingCategory::setFilterRules(rules);

    logFile->configure(&config);

    qCInfo(lcCore) << QStringLiteral("starting %1 %2 %3")
                          .arg(QStringLiteral("Corvane"), QStringLiteral(CORVANE_VERSION),
                               QStringLiteral("as normal process"));
    qCInfo(lcCore) << c_rightsNotice;
    reportConfigProblem();
    raiseDescriptorLimit();
    // The components read the real values; only this dump hides the secrets. The literal keeps
    // its own trailing blank, so the stream's separator makes two before the map.
    qCDebug(lcCore) << "read configfile: " << SettingsMap::masked(config);

    const QVariant disabled =
        config.value(QStringLiteral("core")).toMap().value(QStringLiteral("disabledPlugins"));
    // Taken when the value is a non-empty string or a string list; a single name becomes a
    // one-element list.
    if (!disabled.toString().isEmpty() || disabled.type() == QVariant::StringList)
        disabledPlugins = disabled.toStringList();

    // Plug-ins and processors find the records by name from the start.
    registerDatasetTypes();
    createProcessors();

    // The log guard tells a burst's end even when no further line comes to tell it.
    auto* bursts = new QTimer(this);
    // The timer is a child of the core, so it goes with it and fires only while the event loop
    // runs.
    bursts->setInterval(1000);
    connect(bursts, &QTimer::timeout, this, [] { MessageHandler::closeEndedBursts(); });
    bursts->start();
}

Core::~Core()
{
    qCInfo(lcCore) << "Shutting down";
    // The sinks outlive the plug-ins: what they log while they go (rows or values they could
    // not deliver any more) belongs in the log file, not only on the console. The stop's
    // deadline names the one that holds it.
    const QString deleting = QStringLiteral("deleting %1 %2");
    for (IDatasource* datasource : qAsConst(datasources)) {
        // The name is read before the delete, since the object cannot be asked afterwards.
        const QString name = datasource->getPluginName();
        StopDeadline::setStage(deleting.arg(QStringLiteral("datasource"), name));
        delete datasource;
        // Gone: what it held, it told itself.
        StopDeadline::forgetDatasource(name);
    }
    for (ITarget* target : qAsConst(targets)) {
        const QString name = target->getPluginName();
        StopDeadline::setStage(deleting.arg(QStringLiteral("target"), name));
        delete target;
        // Gone: what it held, it told itself.
        StopDeadline::forgetTarget(name);
    }
    for (IProcessor* processor : qAsConst(processors)) {
        // Processors were never handed to the deadline's watch, so here only the stage is set.
        StopDeadline::setStage(
            deleting.arg(QStringLiteral("processor"), processor->getPluginName()));
        delete processor;
    }
    // The lists now hold pointers to deleted objects; clearing them leaves nothing that could
    // reach those objects.
    datasources.clear();
    targets.clear();
    processors.clear();

    // From here on messages go to standard error.
    StopDeadline::setStage(QStringLiteral("closing the log"));
    MessageHandler::remove();
    // settings was created with new and no parent in loadConfig, so it is freed here.
    delete settings;
}

QString Core::pluginDirectory()
{
    // A non-empty environment variable wins; otherwise the build-time directory is used, with a
    // fixed default path when the build gives none.
    const QString fromEnvironment = QString::fromUtf8(qgetenv("CORVANE_PLUGINPATH").constData());
    if (!fromEnvironment.isEmpty())
        return fromEnvironment;
    return QStringLiteral(CORVANE_PLUGIN_DIR);
}

void Core::loadConfig(const QString& configFile)
{
    // The QSettings object stays for the core's whole life: writeConfig writes through it, and
    // reportConfigProblem reads its status later.
    settings = new QSettings(configFile, QSettings::IniFormat);
    settings->setIniCodec("UTF-8");
    qCInfo(lcCore) << QStringLiteral("Using configfile: %1").arg(settings->fileName());
    SettingsMap::read(*settings, &config);
}

// Told once the log file is open, so that the file explains why settings seem ignored.
void Core::reportConfigProblem() const
{
    const QString fileName = settings->fileName();
    // A missing file still gives NoError, so existence is checked separately to tell that case
    // apart.
    switch (settings->status()) {
    case QSettings::NoError:
        if (!QFileInfo::exists(fileName))
            qCWarning(lcCore) << QStringLiteral("The configuration file %1 does not exist: every "
                                                "setting keeps its default")
                                     .arg(fileName);
        break;
    case QSettings::AccessError:
        qCWarning(lcCore) << QStringLiteral("The configuration file %1 cannot be read: every "
                                            "setting keeps its default")
                                 .arg(fileName);
        break;
    case QSettings::FormatError:
        qCWarning(lcCore) << QStringLiteral("The configuration file %1 holds lines that are not "
                                            "INI: only the settings that could be read are used")
                                 .arg(fileName);
        break;
    }
}

void Core::createProcessors()
{
    // Creation order decides among equal priorities; the sort below gives the chain order.
    processors.append(new Validator(this));
    processors.append(new UnitOverwrite(this));
    processors.append(new XmlOverwrite(this));
    processors.append(new DatasetLog(this));
    processors.append(new Limit(this));
    // The only processor without the core as its parent; the destructor deletes every processor
    // explicitly.
    processors.append(new OpcUaToLWMapper(nullptr));

    // stable_sort keeps creation order among equal priorities, and a lower number runs earlier: if
    // Validator and Limit both had priority 0, Validator would stay in front.
    std::stable_sort(processors.begin(), processors.end(), [](IProcessor* a, IProcessor* b) {
        return a->getPriority() < b->getPriority();
    });
}

void Core::writeConfig(QString key, QVariant value)
{
    // Without a settings object the value is dropped without a message.
    if (!settings)
        return;
    settings->setValue(key, value);
    // sync writes at once, so an access error shows in the status right away rather than at
    // destruction.
    settings->sync();
    const QString fileName = settings->fileName();
    if (settings->status() == QSettings::AccessError) {
        qCWarning(lcCore) << QStringLiteral("Writing %1 to %2 failed").arg(key, fileName);
        return;
    }
    // The file holds the cloud connector key: other users must not read it.
    const QFile::Permissions others = QFile::ReadOther | QFile::WriteOther | QFile::ExeOther;
    const QFile::Permissions permissions = QFile::permissions(fileName);
    // Only the bits for others are cleared, so mode 0644 becomes 0640 and owner and group keep
    // their rights; a file that already lacks those bits is left alone.
    if ((permissions & others) && !QFile::setPermissions(fileName, permissions & ~others))
        qCWarning(lcCore)
            << QStringLiteral("Restricting the permissions of %1 failed").arg(fileName);
}

void Core::run()
{
    // The order matters: the limit check and the wiring need the loaded lists, and processors and
    // targets are initialised before datasources start producing.
    loadPlugins();
    checkDescriptorLimit();
    wireChain();
    initProcessors();
    initTargets();
    initDatasources();

    // Checked after init, so a datasource or target dropped for a failed init no longer counts.
    if (datasources.isEmpty())
        qCWarning(lcCore) << QStringLiteral("At least one datasource plugin has to be used.");
    if (targets.isEmpty())
        qCWarning(lcCore) << QStringLiteral("At least one target plugin has to be used.");
}

void Core::raiseDescriptorLimit()
{
    const DescriptorLimit::Raise raise = DescriptorLimit::raise();
    // An error takes precedence; without one, only a change of the limit is reported.
    if (!raise.error.isEmpty())
        qCWarning(lcCore) << QStringLiteral("Raising the open-files limit from %1 failed: %2")
                                 .arg(QString::number(raise.before), raise.error);
    else if (raise.now != raise.before)
        qCInfo(lcCore) << QStringLiteral("Open-files limit raised from %1 to %2")
                              .arg(QString::number(raise.before), QString::number(raise.now));
}

void Core::checkDescriptorLimit()
{
    QStringList taking;
    for (IDatasource* datasource : qAsConst(datasources))
        taking.append(datasource->getPluginName());
    for (ITarget* target : qAsConst(targets))
        taking.append(target->getPluginName());
    // Disabled names are removed; removeAll also drops any duplicates of such a name.
    for (const QString& name : qAsConst(disabledPlugins))
        taking.removeAll(name);

    const quint64 limit = DescriptorLimit::current();
    const DescriptorLimit::Need need = DescriptorLimit::needed(config, taking);
    // Equality suffices: a limit of 1024 against a need of 1024 gives no warning, while 1023 does.
    if (limit >= need.total)
        return;
    qCWarning(lcCore) << QStringLiteral("The open-files limit of %1 is below the %2 descriptors "
                                        "that the configured bounds need (%3); raise the hard "
                                        "limit (LimitNOFILE= of a systemd service)")
                             .arg(QString::number(limit), QString::number(need.total),
                                  need.parts.join(QStringLiteral("; ")));
}

bool Core::isLoaded(QObject* instance) const
{
    for (IDatasource* datasource : datasources) {
        // Identity is the QObject pointer, which stays the same whichever interface the instance
        // was stored under.
        if (objectOf(datasource) == instance)
            return true;
    }
    for (ITarget* target : targets) {
        if (objectOf(target) == instance)
            return true;
    }
    return false;
}

void Core::loadPlugins()
{
    const QString directory = pluginDirectory();
    qCDebug(lcCore) << QStringLiteral("Loading plugins from %1").arg(directory);

    const QMetaEnum pluginTypes = QMetaEnum::fromType<PluginType>();
    // Subdirectories are searched as well, hidden and system entries included.
    QDirIterator entries(directory,
                         QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                         QDirIterator::Subdirectories);
    while (entries.hasNext()) {
        const QString path = entries.next();
        // Only entries whose path ends in "so", in any case, are tried.
        if (!path.endsWith(QLatin1String("so"), Qt::CaseInsensitive))
            continue;
        qCDebug(lcCore) << QStringLiteral("Trying to load plugin: %1").arg(path);

        // The loader is not kept: a loaded library stays loaded.
        QPluginLoader loader(path);
        // The type comes from the TYPE key of the plug-in metadata, which Qt reads without loading
        // the library.
        const QString type = loader.metaData()
                                 .value(QStringLiteral("MetaData"))
                                 .toObject()
                                 .value(QStringLiteral("TYPE"))
                                 .toString();
        bool known = false;
        // An empty TYPE is never looked up and stays unknown; any other TYPE must match a
        // PluginType enumerator name exactly.
        const int pluginType =
            type.isEmpty() ? -1 : pluginTypes.keyToValue(type.toUtf8().constData(), &known);
        if (!known) {
            qCWarning(lcCore)
                << QStringLiteral("PluginType \"%1\" not valid for %2").arg(type, path);
            continue;
        }

        QObject* instance = loader.instance();
        if (!instance) {
            qCWarning(lcCore) << QStringLiteral("Can't get instance of %1. Error: %2")
                                     .arg(path, loader.errorString());
            continue;
        }
        qCDebug(lcCore) << QStringLiteral("Successfully loaded: %1").arg(path);

        // A symbolic link or a second path to the same library yields the same instance, which
        // must not be initialised, started and deleted twice.
        if (isLoaded(instance)) {
            qCWarning(lcCore)
                << QStringLiteral("Skipping %1, its plugin is already loaded").arg(path);
            continue;
        }

        // Every known type other than DATASOURCE is handled as a target.
        if (pluginType == DATASOURCE) {
            if (auto* datasource = qobject_cast<IDatasource*>(instance))
                datasources.append(datasource);
            else
                qCWarning(lcCore) << QStringLiteral("%1 is no datasource").arg(path);
        } else {
            if (auto* target = qobject_cast<ITarget*>(instance))
                targets.append(target);
            else
                qCWarning(lcCore) << QStringLiteral("%1 is no target").arg(path);
        }
    }
}

void Core::wireChain()
{
    for (IDatasource* datasource : qAsConst(datasources)) {
        // With no processors, each datasource feeds every target directly; otherwise it feeds only
        // the first processor.
        if (processors.isEmpty()) {
            for (ITarget* target : qAsConst(targets)) {
                qCDebug(lcCore) << QStringLiteral("Connect %1 to %2")
                                       .arg(datasource->getPluginName(), target->getPluginName());
                // UniqueConnection keeps a repeated wiring from delivering one dataset twice.
                connect(objectOf(datasource), c_dataReceived, objectOf(target), c_processData,
                        Qt::UniqueConnection);
            }
        } else {
            IProcessor* first = processors.first();
            qCDebug(lcCore) << QStringLiteral("Connect %1 to %2")
                                   .arg(datasource->getPluginName(), first->getPluginName());
            connect(objectOf(datasource), c_dataReceived, objectOf(first), c_processData,
                    Qt::UniqueConnection);
        }
    }

    for (int i = 0; i < processors.size(); ++i) {
        IProcessor* processor = processors.at(i);
        // The last processor feeds every target and each earlier one feeds the next, so data
        // passes the whole chain in priority order.
        if (i == processors.size() - 1) {
            for (ITarget* target : qAsConst(targets)) {
                qCDebug(lcCore) << QStringLiteral("Connect %1 to %2")
                                       .arg(processor->getPluginName(), target->getPluginName());
                connect(objectOf(processor), c_dataProcessed, objectOf(target), c_processData,
                        Qt::UniqueConnection);
            }
        } else {
            IProcessor* next = processors.at(i + 1);
            qCDebug(lcCore) << QStringLiteral("Connect %1 to %2")
                                   .arg(processor->getPluginName(), next->getPluginName());
            connect(objectOf(processor), c_dataProcessed, objectOf(next), c_processData,
                    Qt::UniqueConnection);
        }
    }
}

void Core::connectWriteConfig(QObject* component, const QString& name, bool signalOnly)
{
    const QMetaObject* meta = component->metaObject();
    // With signalOnly set, writeConfig must be a signal; otherwise any method with that signature
    // passes this check.
    const int index = signalOnly ? meta->indexOfSignal(c_writeConfigMethod)
                                 : meta->indexOfMethod(c_writeConfigMethod);
    if (index < 0)
        return;
    connect(component, c_writeConfigSignal, this, c_writeConfigSlot);
    qCDebug(lcCore) << QStringLiteral("%1 provides writeConfig").arg(name);
}

bool Core::ignoreIfDisabled(QObject* component, const QString& kind, const QString& name)
{
    // A disabled component stays in its list and is deleted by the destructor, but it is cut off
    // from all others and never initialised.
    if (!disabledPlugins.contains(name))
        return false;
    qCInfo(lcCore)
        << QStringLiteral("Ignoring %1 %2, because it's disabled in the config.").arg(kind, name);
    detach(component);
    return true;
}

void Core::drop(QObject* component, const QString& kind, const QString& name)
{
    qCWarning(lcCore) << QStringLiteral("Disabling %1 %2").arg(kind, name);
    // Cut it off at once, so nothing reaches it before its deferred deletion.
    detach(component);
    // The object is deleted once control returns to the event loop, not during the init loop that
    // is running over the plug-ins.
    component->deleteLater();
}

void Core::initProcessors()
{
    for (IProcessor* processor : qAsConst(processors)) {
        // Processors are initialised in chain order and get the same config map and shared object
        // as the plug-ins.
        connectWriteConfig(objectOf(processor), processor->getPluginName(), true);
        // A processor that cannot work with its configuration still stays in the chain.
        processor->init(&config, &shared);
    }
}

void Core::initTargets()
{
    const QString kind = QStringLiteral("target");
    // The loop walks a copy, because a failed target is removed from targets inside it.
    const QList<ITarget*> loaded = targets;
    for (ITarget* target : loaded) {
        QObject* object = objectOf(target);
        const QString name = target->getPluginName();
        if (ignoreIfDisabled(object, kind, name))
            continue;
        qCDebug(lcCore) << QStringLiteral("Initializing target %1").arg(name);

        connectWriteConfig(object, name, false);
        // Datasources are loaded but not yet initialised here, so a disabled or later failing
        // datasource is connected too and then cut off by detach.
        if (object->metaObject()->indexOfMethod(c_machineRequestMethod) >= 0) {
            for (IDatasource* datasource : qAsConst(datasources)) {
                QObject* receiver = objectOf(datasource);
                if (receiver->metaObject()->indexOfSlot(c_machineRequestMethod) < 0)
                    continue;
                connect(object, c_machineRequestSignal, receiver, c_machineRequestSlot);
                qCDebug(lcCore) << QStringLiteral("Connect %1 machineRequest to %2")
                                       .arg(name, datasource->getPluginName());
            }
        }

        // On failure the target is detached, scheduled for deletion and removed from the list, so
        // later steps and the destructor no longer see it.
        if (!target->init(&config, &shared)) {
            drop(object, kind, name);
            targets.removeAll(target);
            continue;
        }
        // What it holds is told at the stop's deadline, should a stop hang.
        auto* pending = qobject_cast<IPendingRows*>(object);
        // Only a target that implements IPendingRows hands over its pending rows; for any other
        // target null is passed.
        StopDeadline::watchTarget(name, pending ? pending->pendingRows() : nullptr);
    }
}

void Core::initDatasources()
{
    const QString kind = QStringLiteral("datasource");
    // A copy again, since a failed datasource leaves datasources during the loop.
    const QList<IDatasource*> loaded = datasources;
    for (IDatasource* datasource : loaded) {
        QObject* object = objectOf(datasource);
        const QString name = datasource->getPluginName();
        if (ignoreIfDisabled(object, kind, name))
            continue;
        qCDebug(lcCore) << QStringLiteral("Initializing datasource %1").arg(name);

        connectWriteConfig(object, name, true);
        if (!datasource->init(&config, &shared)) {
            drop(object, kind, name);
            datasources.removeAll(datasource);
            continue;
        }
        bool ok = false;
        // Each datasource starts right after its own init, so it may already emit while later ones
        // initialise; all processors and targets are ready by then.
        datasource->start(&ok);
        // Should a stop hang before its deletion, the deadline tells what it may still hold.
        StopDeadline::watchDatasource(name);
    }
}

void Core::detach(QObject* component)
{
    // The core itself is included, so writeConfig connections to it are cut as well.
    QList<QObject*> others{this};
    for (IDatasource* datasource : qAsConst(datasources))
        others.append(objectOf(datasource));
    for (IProcessor* processor : qAsConst(processors))
        others.append(objectOf(processor));
    for (ITarget* target : qAsConst(targets))
        others.append(objectOf(target));

    for (QObject* other : qAsConst(others)) {
        if (other == component)
            continue;
        // Both directions are cut, every signal and slot between the pair; connections to objects
        // outside these lists stay.
        disconnect(other, nullptr, component, nullptr);
        disconnect(component, nullptr, other, nullptr);
    }
}
