#pragma once

#include "kestrum/dqp/requesttype.h"
#include "kestrum/dqp/response.h"
#include "kestrum/kestrum_export.h"

#include <QByteArray>
#include <QMetaType>
#include <QString>

class QObject;
class QXmlStreamReader;
class QXmlStreamWriter;

namespace Kestrum {
namespace DQP {

class RequestPrivate;
class RecordAccess;

// One request to a device or to the communicator. A value: copies are deep and independent;
// the XML writer is never copied.
class KESTRUM_EXPORT Request
{
public:
    Request();
    // The slot names the receiver's method for the answer: a bare name or one taking a
    // Response gets the whole answer, one taking a QString gets the answer's content.
    Request(RequestType type, QObject* receiver, const QString& slot);
    Request(const QString& deviceID, RequestType type, QObject* receiver = nullptr,
            const QString& slot = QString());
    Request(const QString& deviceID, const QString& content, RequestType type,
            QObject* receiver = nullptr, const QString& slot = QString());
    Request(RequestType type, const QString& content);
    Request(const Request& other);
    Request& operator=(const Request& other);
    ~Request();

    QString id() const;
    QString source() const;
    QString destination() const;
    QString deviceID() const;
    // Outgoing: the body fragment. Received: the whole "Request" element.
    QString content() const;
    RequestType type() const;
    qint64 timeout() const;

    int dataBlocks() const;
    bool hasDataBlocks() const;
    QByteArray dataBlock(int index) const;
    void addDataBlock(const QByteArray& block);
    void clearDataBlocks();

    // Appends to the content; belongs to this object and is never copied.
    QXmlStreamWriter* writer();

    // The answer skeleton: id, device id, receiver and slots of this request, source and
    // destination swapped.
    Response response() const;
    Response ack(const QString& content) const;
    Response nack(const QString& error) const;

    void write(QXmlStreamWriter& writer) const;
    QString xml() const;
    // False for an action that is not one of the six.
    bool fromXml(QXmlStreamReader& reader);

private:
    friend class RecordAccess;
    RequestPrivate* d;
};

} // namespace DQP
} // namespace Kestrum

Q_DECLARE_METATYPE(Kestrum::DQP::Request)
