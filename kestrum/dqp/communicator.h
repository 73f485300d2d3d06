#pragma once

#include "kestrum/dqp/connectionstate.h"
#include "kestrum/dqp/device.h"
#include "kestrum/kestrum_export.h"

#include <QString>

namespace Kestrum {
namespace DQP {

class CommunicatorPrivate;
class RecordAccess;

// The connection to the communicator, with this endpoint's own device and the message counter.
// A handle: copies share one record. Used on the connector's thread only.
class KESTRUM_EXPORT Communicator
{
public:
    Communicator();
    Communicator(const Communicator& other);
    Communicator& operator=(const Communicator& other);
    ~Communicator();

    QString id() const;
    QString group() const;
    QString host() const;
    quint16 port() const;
    qint64 messageID() const;
    ConnectionState state() const;
    // The own device held in the record, not a new one.
    Device device() const;

    // Only the bare connection counts here; identification is asked separately.
    bool isConnected() const;
    bool isIdentified() const;

private:
    friend class RecordAccess;
    CommunicatorPrivate* d;
};

} // namespace DQP
} // namespace Kestrum
