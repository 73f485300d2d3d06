#pragma once

#include "kestrum/dqp/subscribedevent.h"

namespace Kestrum {
namespace DQP {

class SubscribedEventPrivate
{
public:
    // Plain count: every handle of one record lives on the connector's thread.
    int shareCount = 1;
    QString type;
    QString subtype;
    QString deviceName;
    QString deviceType;
};

} // namespace DQP
} // namespace Kestrum
