// A shared object that makes dataset records on its own, standing in for a plug-in.

#include "datasets/datasets.h"

extern "C" Q_DECL_EXPORT QVariant* makeStateRecord(int state)
{
    StateV1 record;
    record.state = state;
    return new QVariant(QVariant::fromValue(record));
}

extern "C" Q_DECL_EXPORT bool holdsState(const QVariant* value, int state)
{
    return value->userType() == qMetaTypeId<StateV1>() && value->value<StateV1>().state == state;
}
