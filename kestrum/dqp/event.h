#pragma once

#include "kestrum/kestrum_export.h"

#include <QByteArray>
#include <QMetaType>
#include <QString>

class QXmlStreamReader;
class QXmlStreamWriter;

namespace Kestrum {
namespace DQP {

class EventPrivate;
class RecordAccess;

// One DQP event, raised here or received from another device. A value: copies are deep and
// independent, so events can be queued between threads.
class KESTRUM_EXPORT Event
{
public:
    Event();
    Event(const QString& content, const QString& type, const QString& subtype);
    Event(const Event& other);
    Event& operator=(const Event& other);
    ~Event();

    // Sets the type and empties the subtype.
    void setType(const QString& type);
    void setType(const QString& type, const QString& subtype);

    QString id() const;
    QString type() const;
    QString subtype() const;
    // Outgoing: the body fragment. Received: the whole "Event" element.
    QString content() const;
    QString deviceID() const;
    // The sender's device path; empty unless group, device type and name are all known.
    QString source() const;

    int dataBlocks() const;
    bool hasDataBlocks() const;
    QByteArray dataBlock(int index) const;
    void addDataBlock(const QByteArray& block);
    void clearDataBlocks();

    // Appends to the content; belongs to this object and is never copied.
    QXmlStreamWriter* writer();

    bool isValid() const;

    void write(QXmlStreamWriter& writer) const;
    QString xml() const;
    static Event fromXml(QXmlStreamReader& reader);

private:
    friend class RecordAccess;
    EventPrivate* d;
};

} // namespace DQP
} // namespace Kestrum

Q_DECLARE_METATYPE(Kestrum::DQP::Event)
