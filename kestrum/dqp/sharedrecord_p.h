#pragma once

namespace Kestrum {
namespace DQP {

// The counting behind the handle records (devices, the communicator, published and subscribed
// event kinds): copies share one private record that carries a plain `shareCount`, as every
// handle of one record lives on one thread. The last handle to let go deletes the record.
class SharedRecord
{
public:
    // For a new handle that has just taken over the record.
    template <typename Private> static void attach(Private* record) { ++record->shareCount; }

    template <typename Private> static void release(Private* record)
    {
        if (--record->shareCount == 0)
            delete record;
    }

    // Lets go of what `own` held and shares `other` instead; assigning a record to itself is a
    // no-op, so the count never drops to zero on the way.
    template <typename Private> static void assign(Private*& own, Private* other)
    {
        if (own == other)
            return;
        attach(other);
        release(own);
        own = other;
    }
};

} // namespace DQP
} // namespace Kestrum
