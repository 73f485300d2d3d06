#pragma once

#include <QMetaType>

namespace Kestrum {
namespace DQP {

// The action of a request, written as its "ACTION" attribute (none for None).
enum class RequestType : int
{
    None = 0,
    Get = 1,
    Set = 2,
    Add = 3,
    Modify = 4,
    Remove = 5,
    Command = 6
};

} // namespace DQP
} // namespace Kestrum

Q_DECLARE_METATYPE(Kestrum::DQP::RequestType)
