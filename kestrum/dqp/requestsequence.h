#pragma once

#include "kestrum/dqp/request.h"
#include "kestrum/dqp/requesttype.h"
#include "kestrum/dqp/responsesequence.h"
#include "kestrum/kestrum_export.h"

#include <QList>
#include <QMetaType>
#include <QString>

class QObject;
class QXmlStreamReader;
class QXmlStreamWriter;

namespace Kestrum {
namespace DQP {

class RequestSequencePrivate;
class RecordAccess;

// Requests sent and answered together as one message. A value: copies are deep, members
// included. The members keep the ids they were given; the connector numbers them on sending.
class KESTRUM_EXPORT RequestSequence
{
public:
    // The slot, a bare name or one taking a ResponseSequence, receives the whole answer.
    RequestSequence(QObject* receiver = nullptr, const QString& slot = QString());
    RequestSequence(const QString& deviceID, QObject* receiver = nullptr,
                    const QString& slot = QString());
    RequestSequence(const RequestSequence& other);
    RequestSequence& operator=(const RequestSequence& other);
    ~RequestSequence();

    void addRequest(const Request& request);
    bool contains(RequestType type) const;
    QList<Request> requestList() const;
    QList<Request> requestList(RequestType type) const;

    QString id() const;
    QString source() const;
    QString destination() const;
    QString deviceID() const;
    qint64 timeout() const;

    // The answer skeleton with one member answer per request; later calls keep the member
    // answers given since.
    ResponseSequence response() const;

    void write(QXmlStreamWriter& writer) const;
    QString xml() const;
    // Always true: members that fail to read are added all the same.
    bool fromXml(QXmlStreamReader& reader);

private:
    friend class RecordAccess;
    RequestSequencePrivate* d;
};

} // namespace DQP
} // namespace Kestrum

Q_DECLARE_METATYPE(Kestrum::DQP::RequestSequence)
