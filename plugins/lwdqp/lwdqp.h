#pragma once

#include "pluginapi/plugininterfaces.h"
#include "kestrum/dqp/event.h"
#include "kestrum/dqp/response.h"

#include <QDateTime>
#include <QList>
#include <QMap>
#include <QObject>
#include <QPair>
#include <QString>
#include <QVariant>

class QXmlStreamReader;

namespace Kestrum {
namespace DQP {
class Connector;
}
} // namespace Kestrum

// Datasource for machines that run Lathewatch: every Lathewatch event and every list answer that
// reaches it over DQP becomes one or more dataset records, emitted with the machine's serial as
// the machine and the DQP device id as the source.
//
// The parsers are members of this class; they are spread over source files by topic: the core
// (dispatch, serial bookkeeping) in lwdqp.cpp, the machine data, notification, maintenance,
// condition, workpiece and woodworking parsers in lwdqp<topic>.cpp.
class LwDqp : public QObject, public IDatasource
{
    Q_OBJECT
    Q_PLUGIN_METADATA(IID "com.ostrel.lwdqp" FILE "lwdqp.json")
    Q_INTERFACES(IDatasource)
    Q_DISABLE_COPY(LwDqp)
    // The bounds of the tables the communicator and the machines fill; writable so that tests
    // can reach them without flooding the real sizes.
    Q_PROPERTY(int maxDevices MEMBER maxDevices)
    Q_PROPERTY(int maxConditionTags MEMBER maxConditionTags)
    // The items one workpiece event may turn into records; a workpiece never has thousands.
    Q_PROPERTY(int maxWorkpieceItems MEMBER maxWorkpieceItems)

public:
    // One row of the event dispatch table.
    struct lookupEntry
    {
        QString type;
        // Empty matches any subtype.
        QString subtype;
        void (LwDqp::*parser)(const QString& source, const QString& content);
    };

    // Invokable so that tests can build a fresh object from the loaded plug-in's meta-object.
    Q_INVOKABLE explicit LwDqp(QObject* parent = nullptr);
    ~LwDqp() override;

    bool init(QMap<QString, QVariant>* config, QMap<QString, QVariant>* shared) override;
    QString getPluginName() override;

signals:
    // The hand-over from the event parsers; a null or invalid timestamp and an empty serial are
    // filled in by onDataParsed.
    void dataParsed(const QString& eventSource, const QDateTime& timestamp, const QString& serial,
                    const QVariant& data);
    void dataReceived(const QDateTime& timestamp, const QString& machine, const QString& source,
                      const QVariant& data) override;

public slots:
    void start(bool* ok) override;
    void stop() override;
    // Asks every machine whose serial is known for one of its lists again.
    void machineRequest(QString request, QVariant args);

private slots:
    void onDataParsed(const QString& eventSource, const QDateTime& timestamp, const QString& serial,
                      const QVariant& data);
    // What the DQP connector delivers; `name` (the sender's device id) is not needed, the
    // event's source names the device.
    void receiveEvent(QString name, Kestrum::DQP::Event event);
    void receiveResponse(QString deviceID, Kestrum::DQP::Response response);
    void dqpConnected();
    void dqpDisconnected();
    // Asks a machine that came up for its lists and its woodworking capabilities.
    void machineConnected(QString deviceId);

    // The same roads on texts: an event by its type, subtype, source (the sending device's
    // path) and XML content; an answer by the answering device's id and XML content.
    void receiveEvent(const QString& type, const QString& subtype, const QString& source,
                      const QString& content);
    void receiveResponse(const QString& deviceID, const QString& content);

private:
    // Machine data.
    void parseLathewatchState(const QString& source, const QString& content);
    void parseLathewatchOpdata(const QString& source, const QString& content);
    void parseLathewatchSwver(const QString& source, const QString& content);
    void parseLathewatchOrderdata(const QString& source, const QString& content);
    void parseLathewatchRawdata(const QString& source, const QString& content);

    // Notifications.
    void parseNotificationChangedAdd(const QString& source, const QString& content);
    void parseNotificationChangedRemove(const QString& source, const QString& content);
    void parseNotificationChangedRemoveAll(const QString& source, const QString& content);
    void parseNotificationList(const QString& deviceID, QXmlStreamReader& reader);

    // Maintenance.
    void parseMaintenanceChanged(const QString& source, const QString& content);
    void parseMaintenanceActualvaluesChanged(const QString& source, const QString& content);
    void parseMaintenanceDefinitionList(const QString& deviceID, QXmlStreamReader& reader);

    // Conditions.
    void parseConditionGroupsChangedFull(const QString& source, const QString& content);
    void parseConditionDefinitionsChangedFull(const QString& source, const QString& content);
    void parseConditionActualvaluesChangedAdd(const QString& source, const QString& content);
    void parseConditionDefinitionList(const QString& deviceID, QXmlStreamReader& reader);
    // The serial under which a content's condition tags are kept: its own, else the one known
    // for the device; empty when neither exists, and then no tags are kept.
    QString tagSerial(const QString& contentSerial, const QString& source) const;
    void storeConditionTag(const QString& serial, const QString& id, const QString& tag);

    // Workpieces.
    void parseWorkpieceChanged(const QString& source, const QString& content);

    // Woodworking identification, state and capabilities. The element parsers leave the outputs
    // to the caller, which emits them on true.
    void parseWwCapabilities(const QString& source, QXmlStreamReader& reader, QString deviceID);
    bool parseWwIdentification(QXmlStreamReader& reader, QVariant* data, QString* serial,
                               QDateTime* timestamp);
    bool parseWwState(QXmlStreamReader& reader, QVariant* data, QString* serial,
                      QDateTime* timestamp);
    void parseWwIdentificationChanged(const QString& source, const QString& content);
    void parseWwStateChanged(const QString& source, const QString& content);

    // Hands an identification or state answer to the host.
    void emitWwAnswer(const QDateTime& timestamp, const QString& serial, const QString& deviceID,
                      const QVariant& data);
    // Asks a machine for one of its records; the answer comes back through receiveResponse.
    void sendGetRequest(const QString& deviceID, const QString& content);

    // `responseDeviceID` is the device id the answer itself carries: the one the follow-up
    // requests of a capabilities answer go to.
    void dispatchResponse(const QString& deviceID, const QString& content,
                          const QString& responseDeviceID);
    void readDeviceReady(const QString& source, const QString& content);
    void rememberSerial(const QString& deviceID, const QString& serial);
    // The end of a definition list answer: the definitions, the marker that closes the list,
    // the values the list carried (when any), and the machine's serial remembered.
    template <typename Marker, typename Definitions, typename Values>
    void emitListAnswer(const QString& deviceID, const QString& serial,
                        const Definitions& definitions, const Values& values);

    Kestrum::DQP::Connector* connector = nullptr;
    bool connected = false;
    QString host;
    quint16 port = 0;
    QList<lookupEntry> lookupTable;
    bool running = false;
    // DQP device id to machine serial.
    QMap<QString, QString> deviceSerials;
    // Machine serial to condition id to tag.
    QMap<QString, QMap<QString, QString>> conditionTags;
    // Insertion order of deviceSerials and of the (serial, id) pairs of conditionTags, so that
    // the oldest entries go first when a peer floods them; the tags are bounded over all machines
    // together, as a machine's content chooses both the serial and the ids.
    QList<QString> deviceSerialOrder;
    QList<QPair<QString, QString>> conditionTagOrder;
    int conditionTagCount = 0;
    int maxDevices;
    int maxConditionTags;
    int maxWorkpieceItems;
    // Entries dropped since the table last took one without dropping.
    int forgottenDevices = 0;
    int forgottenConditionTags = 0;
};
