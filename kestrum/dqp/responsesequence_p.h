#pragma once

#include "kestrum/dqp/responsesequence.h"

#include <QMap>
#include <QObject>
#include <QPointer>
#include <QScopedPointer>
#include <QXmlStreamWriter>

namespace Kestrum {
namespace DQP {

class KESTRUM_EXPORT ResponseSequencePrivate
{
public:
    ResponseSequencePrivate() = default;
    // Every field but the error writer, which writes into the object it was made for.
    ResponseSequencePrivate(const ResponseSequencePrivate& other);
    ResponseSequencePrivate& operator=(const ResponseSequencePrivate& other);

    QXmlStreamWriter* errorStreamWriter();
    bool isValid() const;
    // The type for the sequence and for every member still unanswered.
    void answer(ResponseType answer);

    QString id;
    QString source;
    QString destination;
    QString deviceID;
    ResponseType type = ResponseType::None;
    QString error;
    QScopedPointer<QXmlStreamWriter> errorWriter;
    QList<Response> responses;
    QMap<QString, int> idIndex;
    QPointer<QObject> receiver;
    QString sequenceSlot;
};

} // namespace DQP
} // namespace Kestrum
