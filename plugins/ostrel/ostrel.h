#pragma once

#include "host/plugininterfaces.h"

#include <QDateTime>
#include <QHash>
#include <QMap>
#include <QObject>
#include <QTimer>

#include <deque>
#include <functional>

class CurlEasy;
class UploadQueue;

// The target that uploads every dataset to the cloud as JSON rows, one PUT per row. It needs
// a connector key (configured, or fetched once and stored through writeConfig) and asks the
// cloud once per machine whether that key may upload the machine's data.
class Ostrel : public QObject, public ITarget
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID "com.ostrel.cloud" FILE "ostrel.json")
    Q_INTERFACES(ITarget)
    Q_DISABLE_COPY(Ostrel)

public:
    enum E_Permission
    {
        Allowed = 0,
        NotAllowed = 1,
        Undecided = 2
    };

    static const QString c_datetimeFormat;
    // Datasets held per machine, and in all, while their machine's permission is unknown.
    static constexpr int c_heldPerMachine = 1000;
    static constexpr int c_heldTotal = 10000;
    // Seconds to wait for the key or a permission answer when "timeout" gives no usable limit.
    static constexpr unsigned c_defaultWaitSeconds = 30;

    explicit Ostrel(QObject* parent = nullptr);
    ~Ostrel() override;

    bool init(QMap<QString, QVariant>* config, QMap<QString, QVariant>* shared) override;
    QString getPluginName() override;

    QString getConnectorId(bool* ok);
    bool isEnabled(const QString& machine, bool* ok);
    void sendData(const QString& table, const QList<QVariant>& row, const QString& machine);
    void setCurlOptions(CurlEasy* transfer);
    void getSystemProxy(QString& proxy, QString& proxyUserPassword);

    // Seams for tests: an extra certificate file to trust, a shorter re-ask interval for
    // permissions, the upload queue (back-off and capacity), held datasets.
    void setCaFile(const QString& file) { m_caFile = file; }
    void setPermissionRecheckInterval(int ms) { m_recheckMs = ms; }
    void setClock(std::function<QDateTime()> now) { m_now = std::move(now); }
    UploadQueue* uploadQueue() const { return m_uploads; }
    int heldDatasets(const QString& machine) const;
    E_Permission permission(const QString& machine) const;

signals:
    void writeConfig(const QString& key, const QVariant& value);

public slots:
    void processData(const QDateTime& timestamp, const QString& machine, const QString& source,
                     const QVariant& data) override;

private:
    using Sender = void (Ostrel::*)(const QString& machine, const QVariant& data);

    // A request waited for synchronously: the key fetch and the permission question.
    struct Question
    {
        bool running = false;
        bool ok = false;
        QByteArray answer;
    };
    bool ask(const QUrl& url, Question& question, const QString& failurePrefix);
    bool wait(CurlEasy* transfer, Question& question);

    void dispatch(const QString& machine, const QVariant& data);
    bool recentlyAsked(const QString& machine) const;
    void askPermission(const QString& machine);
    void hold(const QString& machine, const QVariant& data);
    void schedulePermissionQuestions();
    void onPermissionTimer();
    unsigned waitSeconds() const;
    static QByteArray jsonString(const QString& text);
    static QByteArray timestampText(const QDateTime& utc);

    void sendState(const QString& machine, const QVariant& data);
    void sendSwver(const QString& machine, const QVariant& data);
    void sendGeneral(const QString& machine, const QVariant& data);
    void sendOrder(const QString& machine, const QVariant& data);
    void sendNotificationAdd(const QString& machine, const QVariant& data);
    void sendNotificationRemove(const QString& machine, const QVariant& data);
    void sendNotificationRemoveAll(const QString& machine, const QVariant& data);
    void sendMaintenanceDefinition(const QString& machine, const QVariant& data);
    void sendMaintenanceDefinitions(const QString& machine, const QVariant& data);
    void sendMaintenanceData(const QString& machine, const QVariant& data);
    void sendMaintenanceDatas(const QString& machine, const QVariant& data);
    void sendConditionGroupDefinitions(const QString& machine, const QVariant& data);
    void sendConditionDefinitions(const QString& machine, const QVariant& data);
    void sendConditionActualvalues(const QString& machine, const QVariant& data);
    void sendSensorDefinition(const QString& machine, const QVariant& data);
    void sendSensorData(const QString& machine, const QVariant& data);

    QString m_baseUrl;
    QString m_key;
    bool m_keyIsNew = false;
    QMap<QString, QDateTime> m_lastPermissionCheck;
    unsigned m_timeout = c_defaultWaitSeconds;
    QHash<QByteArray, Sender> m_senders;
    QString m_proxy;
    QString m_proxyUserPassword;
    QMap<QString, E_Permission> m_permissions;

    UploadQueue* m_uploads = nullptr;
    QString m_caFile;
    int m_recheckMs = 10000;
    std::function<QDateTime()> m_now;
    // The machine whose permission question is open; empty when none is.
    QString m_asking;
    QMap<QString, std::deque<QVariant>> m_held;
    int m_heldTotal = 0;
    QTimer m_permissionTimer;
    // The key and table names as JSON strings, escaped once for every row.
    QString m_escapedKeyFor;
    QByteArray m_escapedKey;
    QHash<QString, QByteArray> m_escapedTables;
};
