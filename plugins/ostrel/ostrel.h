#pragma once

#include "pluginapi/plugininterfaces.h"
#include "permissiongate.h"
#include "refuseddatasets.h"

#include <QDateTime>
#include <QHash>
#include <QMap>
#include <QObject>
#include <QTimer>

#include <deque>
#include <functional>

class CloudRequest;
class CurlEasy;
class QUrl;
class UploadQueue;

// The target that uploads every dataset to the cloud as JSON rows, one PUT per row. It needs
// a connector key (configured, or fetched once and stored through writeConfig) and asks the
// cloud once per machine whether that key may upload the machine's data.
class Ostrel : public QObject, public ITarget, public IPendingRows
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID "com.ostrel.cloud" FILE "ostrel.json")
    Q_INTERFACES(ITarget IPendingRows)
    Q_DISABLE_COPY(Ostrel)

public:
    enum E_Permission
    {
        Allowed = 0,
        NotAllowed = 1,
        Undecided = 2
    };

    static const QString c_datetimeFormat;
    // Seconds to wait for the key or a permission answer when "timeout" gives no usable limit.
    static constexpr unsigned c_defaultWaitSeconds = 30;
    // Permission questions open at once: those about new machines (or renewals), and those
    // asked again after a question went unanswered.
    static constexpr int c_maxQuestions = PermissionGate::c_questions;
    static constexpr int c_maxReaskQuestions = PermissionGate::c_reaskQuestions;

    explicit Ostrel(QObject* parent = nullptr);
    ~Ostrel() override;

    bool init(QMap<QString, QVariant>* config, QMap<QString, QVariant>* shared) override;
    QString getPluginName() override;
    // The rows not uploaded yet and the datasets waiting for permission, for the stop's deadline.
    std::shared_ptr<const PendingRows> pendingRows() const override { return m_pending; }

    QString getConnectorId(bool* ok);
    // Asks and waits for the answer, processing events; the target itself asks without waiting.
    bool isEnabled(const QString& machine, bool* ok);
    void sendData(const QString& table, const QList<QVariant>& row, const QString& machine);
    void setCurlOptions(CurlEasy* transfer);
    void getSystemProxy(QString& proxy, QString& proxyUserPassword);

    // Seams for tests and the benchmark: an extra certificate file to trust (also the setting
    // "cafile"), a shorter re-ask
    // interval for permissions, the clock of the hold, the upload queue (back-off and
    // capacity), held datasets, the time after which a silent upload is given up.
    void setCaFile(const QString& file)
    {
        m_caFile = file;
        ++m_optionsVersion;
    }
    void setPermissionRecheckInterval(int ms) { m_gate.setRecheckInterval(ms); }
    void setClock(PermissionGate::Clock now) { m_gate.setClock(std::move(now)); }
    void setUploadStallSeconds(int seconds)
    {
        m_stallSeconds = seconds;
        ++m_optionsVersion;
    }
    UploadQueue* uploadQueue() const { return m_uploads; }
    PermissionGate& permissionGate() { return m_gate; }
    int heldDatasets(const QString& machine) const { return m_gate.heldDatasets(machine); }
    E_Permission permission(const QString& machine) const;
    int openQuestions() const { return m_questions.size(); }
    void setKnownMachines(int machines) { m_gate.setKnownMachines(machines); }
    int knownMachines() const { return m_gate.knownMachines(); }
    RefusedDatasets& refusedDatasets() { return m_refused; }

signals:
    void writeConfig(const QString& key, const QVariant& value);

public slots:
    void processData(const QDateTime& timestamp, const QString& machine, const QString& source,
                     const QVariant& data) override;

private:
    using Sender = void (Ostrel::*)(const QString& machine, const QVariant& data);

    CloudRequest* newRequest(const QString& failurePrefix, const QUrl& url);
    // Asks the cloud about the machine; a question of the gate's tells its end to the gate.
    CloudRequest* startQuestion(const QString& machine, bool forTheGate);
    void onAnswered(const QString& machine, CloudRequest* question);

    // Tells m_pending what is held now.
    void publishPending();
    void dispatch(const QString& machine, const QVariant& data);
    void dispatchHeld(const QString& machine, const HeldDataset& held);
    void askNext();
    void schedulePermissionQuestions();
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
    unsigned m_timeout = c_defaultWaitSeconds;
    QHash<QByteArray, Sender> m_senders;
    QString m_proxy;
    QString m_proxyUserPassword;

    UploadQueue* m_uploads = nullptr;
    std::shared_ptr<PendingRows> m_pending = std::make_shared<PendingRows>();
    QString m_caFile;
    int m_stallSeconds = 60;
    // Counts the changes of the settings an upload transfer is given, so that a transfer used
    // again is set up anew only after one.
    quint64 m_optionsVersion = 1;
    // The machines' answers, the datasets of machines without one yet, and who is asked when.
    PermissionGate m_gate;
    // Datasets dropped because the cloud does not enable their machine.
    RefusedDatasets m_refused;
    // The open questions, by machine.
    QHash<QString, CloudRequest*> m_questions;
    QTimer m_permissionTimer;
    // While held datasets are released: their arrival time for the envelope.
    QDateTime m_rowTime;
    // The key and table names as JSON strings, escaped once for every row.
    QString m_escapedKeyFor;
    QByteArray m_escapedKey;
    QHash<QString, QByteArray> m_escapedTables;
};
