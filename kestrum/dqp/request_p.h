#pragma once

#include "kestrum/dqp/request.h"

#include <QList>
#include <QObject>
#include <QPointer>
#include <QScopedPointer>
#include <QXmlStreamWriter>

namespace Kestrum {
namespace DQP {

class KESTRUM_EXPORT RequestPrivate
{
public:
    RequestPrivate() = default;
    // Every field but the writer, which writes into the object it was made for.
    RequestPrivate(const RequestPrivate& other);
    RequestPrivate& operator=(const RequestPrivate& other);

    QXmlStreamWriter* streamWriter();
    // Stores the receiver and sorts the slot text into the response or the content slot.
    void setReceiver(QObject* object, const QString& slot);

    static QString actionText(RequestType type);

    QString id;
    QString source;
    QString destination;
    QString deviceID;
    RequestType type = RequestType::None;
    QString content;
    QPointer<QObject> receiver;
    QString responseSlot;
    QString contentSlot;
    QScopedPointer<QXmlStreamWriter> writer;
    QList<QByteArray> dataBlocks;
    Response response;
    qint64 timeout = 30000;
};

} // namespace DQP
} // namespace Kestrum
