#pragma once

#include "kestrum/dqp/responsetype.h"
#include "kestrum/kestrum_export.h"

#include <QByteArray>
#include <QMetaType>
#include <QString>
#include <QStringList>

class QXmlStreamReader;
class QXmlStreamWriter;

namespace Kestrum {
namespace DQP {

class ResponsePrivate;
class RecordAccess;

// The answer to one request. A value: copies are deep and independent; the XML writers are
// never copied.
class KESTRUM_EXPORT Response
{
public:
    Response();
    Response(const QString& deviceID, const QString& id, const QString& destination);
    Response(const Response& other);
    Response& operator=(const Response& other);
    ~Response();

    QString id() const;
    QString source() const;
    QString destination() const;
    QString deviceID() const;
    // Received: a "Response" element holding the answer's body elements.
    QString content() const;
    // Received: a "Response" element holding what the "Nack" held.
    QString error() const;
    ResponseType type() const;
    bool isValid() const;

    int dataBlocks() const;
    bool hasDataBlocks() const;
    QByteArray dataBlock(int index) const;
    void addDataBlock(const QByteArray& block);
    void clearDataBlocks();

    // Set the type only.
    void ack();
    void nack();
    // Clear, then the type and the body or the error.
    void ack(const QString& content);
    void nack(const QString& error);
    // Type None, content, error, data blocks and writers gone; addresses and receiver stay.
    void clear();

    QXmlStreamWriter* writer();
    QXmlStreamWriter* errorWriter();

    // Every child element of the error's root; one empty text when there is none.
    QStringList errorMessages() const;

    // Queues the answer to the receiver's response slot, or its content to the content slot;
    // false without a live receiver, without a slot, or when the invocation is refused.
    bool invokeReceiver();

    void write(QXmlStreamWriter& writer) const;
    QString xml() const;
    void fromXml(QXmlStreamReader& reader);

private:
    friend class RecordAccess;
    ResponsePrivate* d;
};

} // namespace DQP
} // namespace Kestrum

Q_DECLARE_METATYPE(Kestrum::DQP::Response)
