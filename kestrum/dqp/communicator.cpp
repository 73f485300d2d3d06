/*
 * Implements the Communicator handle, whose copies share one CommunicatorPrivate record through
 * SharedRecord, and the state change that keeps that record and the own device in step.
 * Unconfigured, Disconnected, Error and Connected each clear the group and put the own device into
 * Disconnected or Connected.
 */
#include "kestrum/dqp/communicator.h"

#include "kestrum/dqp/communicator_p.h"
#include "kestrum/dqp/device_p.h"
#include "kestrum/dqp/recordaccess_p.h"
#include "kestrum/dqp/sharedrecord_p.h"

namespace Kestrum {
namespace DQP {

void CommunicatorPrivate::setState(ConnectionState newState)
{
    state = newState;
    DevicePrivate* own = RecordAccess::d(device);
    // Any other state, Identified included, only replaces the stored state and leaves the fields
    // and the device as they were.
    switch (newState) {
    case ConnectionState::Unconfigured:
        host.clear();
        port = 0;
        messageID = 0;
        group.clear();
        own->setState(ConnectionState::Disconnected);
        break;
    case ConnectionState::Disconnected:
    case ConnectionState::Error:
        group.clear();
        own->setState(ConnectionState::Disconnected);
        break;
    case ConnectionState::Connected:
        // Each new connection restarts the message counter at 0, while Disconnected and Error keep
        // it.
        messageID = 0;
        group.clear();
        own->setState(ConnectionState::Connected);
        break;
    default:
        break;
    }
}

Communicator::Communicator() : d(new CommunicatorPrivate)
{
    // Starting Unconfigured clears host, port, counter and group and marks the own device
    // Disconnected.
    d->setState(ConnectionState::Unconfigured);
}

Communicator::Communicator(const Communicator& other) : d(other.d)
{
    SharedRecord::attach(d);
}

Communicator& Communicator::operator=(const Communicator& other)
{
    SharedRecord::assign(d, other.d);
    return *this;
}

Communicator::~Communicator()
{
    SharedRecord::release(d);
}

QString Communicator::id() const
{
    return d->id;
}

QString Communicator::group() const
{
    return d->group;
}

QString Communicator::host() const
{
    return d->host;
}

quint16 Communicator::port() const
{
    return d->port;
}

qint64 Communicator::messageID() const
{
    return d->messageID;
}

ConnectionState Communicator::state() const
{
    return d->state;
}

Device Communicator::device() const
{
    return d->device;
}

bool Communicator::isConnected() const
{
    return d->state == ConnectionState::Connected;
}

bool Communicator::isIdentified() const
{
    // Identification is read from the own device's state, so a Connected communicator may or may
    // not be identified.
    return d->device.state() == ConnectionState::Identified;
}

} // namespace DQP
} // namespace Kestrum
