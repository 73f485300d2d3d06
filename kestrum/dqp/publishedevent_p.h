#pragma once

#include "kestrum/dqp/publishedevent.h"

namespace Kestrum {
namespace DQP {

class PublishedEventPrivate
{
public:
    // Plain count: every handle of one record lives on the connector's thread.
    int shareCount = 1;
    QString type;
    QString subtype;
    qint32 subscriberCount = 0;
};

} // namespace DQP
} // namespace Kestrum
