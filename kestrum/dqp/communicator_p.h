#pragma once

#include "kestrum/dqp/communicator.h"

namespace Kestrum {
namespace DQP {

class KESTRUM_EXPORT CommunicatorPrivate
{
public:
    void setState(ConnectionState newState);

    // Plain count: every handle of one record lives on the connector's thread.
    int shareCount = 1;
    QString id;
    qint64 messageID = 0;
    ConnectionState state = ConnectionState::Unconfigured;
    QString group;
    QString host;
    quint16 port = 0;
    Device device;
};

} // namespace DQP
} // namespace Kestrum
