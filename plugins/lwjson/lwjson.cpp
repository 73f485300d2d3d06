#include "lwjson.h"

#include "datasets/datasets.h"
#include "lwjs.h"
#include "outsidetext/outsidetext.h"
#include "pluginapi/accountlines.h"

#include <QLoggingCategory>

#include <chrono>
#include <limits>

namespace {
Q_LOGGING_CATEGORY(lcLwJson, "lwJson")

constexpr unsigned int c_defaultPort = 1236;
constexpr unsigned int c_defaultTimeoutSeconds = 10;
constexpr unsigned int c_defaultMaxConnections = 256;
// A timer holds its interval in milliseconds as an int.
constexpr unsigned int c_maxTimeoutSeconds = std::numeric_limits<int>::max() / 1000;
} // namespace

LwJson::LwJson(QObject* parent) : QObject(parent), receiver(new Lwjs(this))
{
    receiver->setObjectName(QStringLiteral("receiver"));
    // Called directly: whether a message became datasets decides who keeps a place while
    // machines wait.
    receiver->setDeliver([this](const QHostAddress& source, const QVariantMap& data) {
        return receiveData(source, data);
    });
}

LwJson::~LwJson()
{
    // The program stops: what machines sent, and what the system still holds for them, goes down
    // the chain while this object can still pass it on.
    receiver->finishAll();
}

bool LwJson::init(QMap<QString, QVariant>* configuration, QMap<QString, QVariant>*)
{
    const QVariantMap settings =
        configuration ? configuration->value(QStringLiteral("lwjson")).toMap() : QVariantMap();

    // Anything that is not a boolean word means the default.
    bool isBool = false;
    const bool noEagerTermination =
        stringToBool(settings.value(QStringLiteral("noEagerTermination")).toString(), isBool);

    const QString interfaceText =
        settings.value(QStringLiteral("interface"), QStringLiteral("127.0.0.1")).toString();
    const QHostAddress listenInterface(interfaceText);
    if (listenInterface.isNull()) {
        // A null address would make the server listen on every interface.
        qCWarning(lcLwJson) << QStringLiteral(
                                   "Invalid interface configuration: \"%1\" is not an address. "
                                   "Not listening anywhere.")
                                   .arg(interfaceText);
    }

    bool portOk = true;
    unsigned int port = settings.value(QStringLiteral("port"), c_defaultPort).toUInt(&portOk);
    if (!portOk || port > 65535) {
        qCWarning(lcLwJson)
            << QStringLiteral("Invalid port configuration. Using default: %1").arg(c_defaultPort);
        port = c_defaultPort;
    }

    bool timeoutOk = true;
    unsigned int timeout =
        settings.value(QStringLiteral("timeout"), c_defaultTimeoutSeconds).toUInt(&timeoutOk);
    if (!timeoutOk) {
        qCWarning(lcLwJson) << "Couldn't parse timeout";
        timeout = c_defaultTimeoutSeconds;
    } else if (timeout > c_maxTimeoutSeconds) {
        qCWarning(lcLwJson) << QStringLiteral("Timeout too long. Using the longest possible: %1")
                                   .arg(c_maxTimeoutSeconds);
        timeout = c_maxTimeoutSeconds;
    }

    bool maxConnectionsOk = true;
    unsigned int maxConnections =
        settings.value(QStringLiteral("maxConnections"), c_defaultMaxConnections)
            .toUInt(&maxConnectionsOk);
    // No connection at all would make the datasource useless; a count beyond an int is no bound.
    if (!maxConnectionsOk || maxConnections == 0 ||
        maxConnections > unsigned(std::numeric_limits<int>::max())) {
        qCWarning(lcLwJson) << QStringLiteral(
                                   "Invalid maxConnections configuration. Using default: %1")
                                   .arg(c_defaultMaxConnections);
        maxConnections = c_defaultMaxConnections;
    }

    receiver->setNoEagerTermination(noEagerTermination);
    receiver->setListenInterface(listenInterface);
    receiver->setListenPort(port);
    receiver->setTimeout(std::chrono::seconds(timeout));
    receiver->setMaxConnections(int(maxConnections));
    // What was gathered under the settings before is told before they change.
    receiver->endBursts();
    return true;
}

QString LwJson::getPluginName()
{
    return QStringLiteral("lwJson");
}

void LwJson::start(bool* pOk)
{
    bool ok = false;
    receiver->start(&ok);
    // With port 0 the system chose the port; say which.
    const quint64 port = ok ? receiver->serverPort() : receiver->listenPort();
    const QString address = receiver->listenInterface().toString();
    if (ok)
        qCInfo(lcLwJson)
            << QStringLiteral("server listens on: %1:%2").arg(address, QString::number(port));
    else
        qCWarning(lcLwJson) << QStringLiteral("Couldn't start server on: %1:%2")
                                   .arg(address, QString::number(port));
    if (pOk)
        *pOk = ok;
}

void LwJson::stop()
{
    receiver->stop();
}

bool LwJson::receiveData(const QHostAddress& source, const QVariantMap& data)
{
    bool ok = false;
    const MappedJsonData result = lwJsonToStruct(data, &ok);
    if (!ok) {
        // The error names the table the peer sent. One line per message: the host's guard
        // gathers a flood of them.
        qCAccountWarning(lcLwJson) << source << ": " << result.error;
        return false;
    }
    qCDebug(lcLwJson)
        << QStringLiteral("received data from machine: %1").arg(boundedOutside(result.serial));
    // Equal addresses may still differ in their IPv6 scope, which the text shows.
    if (lastSourceText.isNull() || !(source == lastSource) ||
        source.scopeId() != lastSource.scopeId()) {
        lastSource = source;
        lastSourceText = source.toString();
    }
    emit dataReceived(result.timestamp, result.serial, lastSourceText, result.data);
    return true;
}
