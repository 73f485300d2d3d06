#pragma once

#include "kestrum/dqp/communicator.h"
#include "kestrum/dqp/device.h"
#include "kestrum/dqp/event.h"
#include "kestrum/dqp/publishedevent.h"
#include "kestrum/dqp/request.h"
#include "kestrum/dqp/requestsequence.h"
#include "kestrum/dqp/response.h"
#include "kestrum/dqp/responsesequence.h"
#include "kestrum/dqp/subscribedevent.h"

namespace Kestrum {
namespace DQP {

// The way in for the transport and the connector: ids, addresses, device ids, answer states and
// subscriber counts have no public setters and are written straight into the records' private
// data, also into a record the caller handed over by constant reference, so the caller sees what
// was assigned.
class RecordAccess
{
public:
    static EventPrivate* d(const Event& record) { return record.d; }
    static PublishedEventPrivate* d(const PublishedEvent& record) { return record.d; }
    static SubscribedEventPrivate* d(const SubscribedEvent& record) { return record.d; }
    static RequestPrivate* d(const Request& record) { return record.d; }
    static ResponsePrivate* d(const Response& record) { return record.d; }
    static RequestSequencePrivate* d(const RequestSequence& record) { return record.d; }
    static ResponseSequencePrivate* d(const ResponseSequence& record) { return record.d; }
    static DevicePrivate* d(const Device& record) { return record.d; }
    static CommunicatorPrivate* d(const Communicator& record) { return record.d; }
};

} // namespace DQP
} // namespace Kestrum
