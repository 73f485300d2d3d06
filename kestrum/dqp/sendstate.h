#pragma once

#include <QMetaType>

namespace Kestrum {
namespace DQP {

// The outcome of every send operation of the connector.
enum class SendState : int
{
    Queued = 0,      // handed to the transport thread without waiting
    SendFailed = 1,  // refused or not written; the reason is in the log
    Sent = 2,        // written by the transport thread (requests are always handed over so)
    NoSubscriber = 3 // a published event nobody subscribed to; nothing sent
};

} // namespace DQP
} // namespace Kestrum

Q_DECLARE_METATYPE(Kestrum::DQP::SendState)
