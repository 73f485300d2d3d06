#pragma once

#include "kestrum/dqp/event.h"

#include <QList>
#include <QScopedPointer>
#include <QXmlStreamWriter>

namespace Kestrum {
namespace DQP {

class KESTRUM_EXPORT EventPrivate
{
public:
    EventPrivate() = default;
    // Every field but the writer, which writes into the object it was made for.
    EventPrivate(const EventPrivate& other);
    EventPrivate& operator=(const EventPrivate& other);

    QXmlStreamWriter* streamWriter();
    bool isValid() const;

    QString id;
    QString group;
    QString deviceType;
    QString deviceName;
    QString deviceID;
    QString type;
    QString subtype;
    QString content;
    QList<QByteArray> dataBlocks;
    QScopedPointer<QXmlStreamWriter> writer;
};

} // namespace DQP
} // namespace Kestrum
