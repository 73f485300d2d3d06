/*
 * Equality for the three notification records. Every member must match, and times match when both
 * are null or when both are valid and denote the same instant.
 */
#include "datasets/notifications.h"

#include "datasets/recordequality_p.h"

using DatasetEquality::sameTime;

bool operator==(const NotificationsAddV1& a, const NotificationsAddV1& b)
{
    return a.id == b.id && sameTime(a.time, b.time) && a.hidden == b.hidden && a.type == b.type &&
           a.message == b.message && a.messageCode == b.messageCode &&
           a.contextInfo == b.contextInfo && a.familyPath == b.familyPath;
}

bool operator==(const NotificationsRemoveV1& a, const NotificationsRemoveV1& b)
{
    return a.id == b.id && sameTime(a.time, b.time);
}

bool operator==(const NotificationsRemoveAllV1& a, const NotificationsRemoveAllV1& b)
{
    return sameTime(a.time, b.time);
}
