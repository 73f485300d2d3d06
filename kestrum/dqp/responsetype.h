#pragma once

#include <QMetaType>

namespace Kestrum {
namespace DQP {

// The state of an answer; None is not answered yet and goes out like a negative answer.
enum class ResponseType : int
{
    None = 0,
    Ack = 1,
    Nack = 2
};

} // namespace DQP
} // namespace Kestrum

Q_DECLARE_METATYPE(Kestrum::DQP::ResponseType)
