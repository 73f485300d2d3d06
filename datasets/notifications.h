#pragma once

#include <QDateTime>
#include <QMetaType>
#include <QString>

// One machine notification that appeared (or is active).
struct NotificationsAddV1
{
    QString id;
    QDateTime time;
    bool hidden = false;
    // 1 information, 2 warning, 3 error, 0 none of these.
    qint32 type = 0;
    QString message;
    QString messageCode;
    QString contextInfo;
    // Machine part that raised it, parts separated by "/".
    QString familyPath;
};

// One notification went away.
struct NotificationsRemoveV1
{
    QString id;
    QDateTime time;
};

// Every notification of the machine went away.
struct NotificationsRemoveAllV1
{
    QDateTime time;
};

// Closes a complete notification list of a machine.
struct NotificationList
{
};

bool operator==(const NotificationsAddV1& a, const NotificationsAddV1& b);
bool operator==(const NotificationsRemoveV1& a, const NotificationsRemoveV1& b);
bool operator==(const NotificationsRemoveAllV1& a, const NotificationsRemoveAllV1& b);
inline bool operator==(const NotificationList&, const NotificationList&)
{
    return true;
}

inline bool operator!=(const NotificationsAddV1& a, const NotificationsAddV1& b)
{
    return !(a == b);
}
inline bool operator!=(const NotificationsRemoveV1& a, const NotificationsRemoveV1& b)
{
    return !(a == b);
}
inline bool operator!=(const NotificationsRemoveAllV1& a, const NotificationsRemoveAllV1& b)
{
    return !(a == b);
}
inline bool operator!=(const NotificationList&, const NotificationList&)
{
    return false;
}

Q_DECLARE_METATYPE(NotificationsAddV1)
Q_DECLARE_METATYPE(NotificationsRemoveV1)
Q_DECLARE_METATYPE(NotificationsRemoveAllV1)
Q_DECLARE_METATYPE(NotificationList)
