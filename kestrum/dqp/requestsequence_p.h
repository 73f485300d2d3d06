#pragma once

#include "kestrum/dqp/requestsequence.h"

#include <QMap>
#include <QObject>
#include <QPointer>

namespace Kestrum {
namespace DQP {

class KESTRUM_EXPORT RequestSequencePrivate
{
public:
    // Stores the receiver and takes the slot text as the sequence slot when it fits.
    void setReceiver(QObject* object, const QString& slot);

    QString id;
    QString source;
    QString destination;
    ResponseSequence response;
    QPointer<QObject> receiver;
    QString sequenceSlot;
    QString deviceID;
    qint64 timeout = 30000;
    QList<Request> requests;
    QMap<RequestType, QList<int>> typeIndex;
};

} // namespace DQP
} // namespace Kestrum
