#pragma once

#include <QMetaType>

namespace Kestrum {
namespace DQP {

// Connection state of the communicator record and of device records; only ever compared for
// equality.
enum class ConnectionState : int
{
    Disconnected = 0,
    Connected = 4,
    Identified = 8,
    Unconfigured = 0x10,
    Error = 0x80
};

} // namespace DQP
} // namespace Kestrum

Q_DECLARE_METATYPE(Kestrum::DQP::ConnectionState)
