#pragma once

#include "kestrum/dqp/response.h"
#include "kestrum/dqp/responsetype.h"
#include "kestrum/kestrum_export.h"

#include <QList>
#include <QMetaType>
#include <QString>
#include <QStringList>

class QXmlStreamReader;
class QXmlStreamWriter;

namespace Kestrum {
namespace DQP {

class ResponseSequencePrivate;
class RecordAccess;

// The answer to a request sequence: the overall answer and one answer per member request. A
// value: copies are deep, members included; the error writer is never copied.
class KESTRUM_EXPORT ResponseSequence
{
public:
    ResponseSequence();
    ResponseSequence(const QString& deviceID, const QString& id);
    ResponseSequence(const ResponseSequence& other);
    ResponseSequence& operator=(const ResponseSequence& other);
    ~ResponseSequence();

    QString id() const;
    QString source() const;
    QString destination() const;
    QString deviceID() const;
    QString error() const;
    ResponseType type() const;
    bool isValid() const;

    QList<Response> responses() const;
    // Replaces the answer of that member; false for an empty or unknown member id.
    bool respond(const QString& requestID, const Response& response);

    // The overall answer; members still unanswered take the same.
    void ack();
    void nack();
    void nack(const QString& error);
    // Type None, no error, every member answer cleared; the members stay.
    void clear();

    QStringList errorMessages() const;
    bool invokeReceiver();

    void write(QXmlStreamWriter& writer) const;
    QString xml() const;
    // Takes in only answers to members it already holds.
    void fromXml(QXmlStreamReader& reader);

private:
    friend class RecordAccess;
    ResponseSequencePrivate* d;
};

} // namespace DQP
} // namespace Kestrum

Q_DECLARE_METATYPE(Kestrum::DQP::ResponseSequence)
