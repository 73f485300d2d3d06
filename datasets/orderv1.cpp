/*
 * OrderV1 equality requires all thirteen members to match. Start and end times compare as instants
 * through sameTime, so two orders that both have no end time compare equal.
 */
#include "datasets/orderv1.h"

#include "datasets/recordequality_p.h"

using DatasetEquality::sameTime;

bool operator==(const OrderV1& a, const OrderV1& b)
{
    return a.machineName == b.machineName && a.orderNumber == b.orderNumber &&
           a.description == b.description && a.runningMeters == b.runningMeters &&
           a.unit == b.unit && a.totalUnits == b.totalUnits && a.actualUnits == b.actualUnits &&
           a.reproductionUnits == b.reproductionUnits && sameTime(a.startTime, b.startTime) &&
           sameTime(a.endTime, b.endTime) && a.duration == b.duration && a.user == b.user &&
           a.identification == b.identification;
}
