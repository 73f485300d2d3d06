#pragma once

#include "kestrum/kestrum_export.h"

#include <QList>
#include <QString>

class QXmlStreamWriter;

namespace Kestrum {
namespace DQP {

class PublishedEventPrivate;
class RecordAccess;

// An event kind this endpoint or another device raises. A handle: copies share one record, so
// the subscriber count the connector keeps shows through every copy. Used on one thread only.
class KESTRUM_EXPORT PublishedEvent
{
public:
    PublishedEvent();
    PublishedEvent(const char* type);
    PublishedEvent(const QString& type, const QString& subtype);
    PublishedEvent(const PublishedEvent& other);
    PublishedEvent& operator=(const PublishedEvent& other);
    ~PublishedEvent();

    QString type() const;
    QString subtype() const;

    // Nothing without a type.
    void write(QXmlStreamWriter& writer) const;
    QString xml() const;

private:
    friend class RecordAccess;
    PublishedEventPrivate* d;
};

using PublishedEvents = QList<PublishedEvent>;

} // namespace DQP
} // namespace Kestrum
