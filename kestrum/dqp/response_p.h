#pragma once

#include "kestrum/dqp/response.h"

#include <QList>
#include <QObject>
#include <QPointer>
#include <QScopedPointer>
#include <QXmlStreamWriter>

namespace Kestrum {
namespace DQP {

class KESTRUM_EXPORT ResponsePrivate
{
public:
    ResponsePrivate() = default;
    // Every field but the writers, which write into the object they were made for.
    ResponsePrivate(const ResponsePrivate& other);
    ResponsePrivate& operator=(const ResponsePrivate& other);

    QXmlStreamWriter* streamWriter();
    QXmlStreamWriter* errorStreamWriter();
    bool isValid() const;

    QString id;
    QString source;
    QString destination;
    QString deviceID;
    ResponseType type = ResponseType::None;
    QString content;
    QString error;
    QList<QByteArray> dataBlocks;
    QScopedPointer<QXmlStreamWriter> writer;
    QScopedPointer<QXmlStreamWriter> errorWriter;
    QPointer<QObject> receiver;
    QString responseSlot;
    QString contentSlot;
};

} // namespace DQP
} // namespace Kestrum
