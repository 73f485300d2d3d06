/*
 * Declares the maintenance records a machine sends: one definition per item, a timestamped list of
 * definitions, the current figures per item with their timestamped list, and an empty
 * MaintenanceDefinitionList marker. Each is a Qt metatype, so it can travel inside a QVariant.
 * Each gets == and !=: the four data types define == in maintenance.cpp, and the marker's
 * operators are inline.
 */
#pragma once

#include <QDateTime>
#include <QList>
#include <QMetaType>
#include <QString>

// One maintenance item of a machine: something that is due after an interval.
struct MaintenanceDefinitionV1
{
    QString id;
    QDateTime time;
    QString name;
    QString unit;
    // Starts as an empty text rather than a null one. QString == treats null and empty as equal,
    // so the difference shows only to code that asks isNull.
    QString unitCode = QStringLiteral("");
    QString unitDisplay = QStringLiteral("");
    double warning = 0;
    double critical = 0;
    QString code = QStringLiteral("");
    bool isUser = false;
    bool once = false;
    bool disabled = false;
    bool warningRelative = false;
    QString affectedMachineParts = QStringLiteral("");
    QString instructions = QStringLiteral("");
    QString operatingMaterials = QStringLiteral("");
    QString comment = QStringLiteral("");
    // One byte, 0 to 255. The conversion test expects the source number 260 to arrive here as 4,
    // its low byte.
    quint8 pictogram = 0;
    QString msgCodeWarning = QStringLiteral("");
    QString msgCodeCritical = QStringLiteral("");
};

// The time belongs to the whole list.
struct MaintenanceDefinitionsV1
{
    // Stamps the list as a whole; each definition keeps its own time as well.
    QDateTime timestamp;
    QList<MaintenanceDefinitionV1> definitions;
};

// Current figures of one maintenance item.
struct MaintenanceDataV1
{
    QString id;
    double actual = 0;
    // Stays 0 when the source row carries no total, as the conversion test expects.
    double total = 0;
};

struct MaintenanceDatasV1
{
    QDateTime timestamp;
    QList<MaintenanceDataV1> values;
};

// Closes a complete maintenance-definition list of a machine.
struct MaintenanceDefinitionList
{
};

bool operator==(const MaintenanceDefinitionV1& a, const MaintenanceDefinitionV1& b);
bool operator==(const MaintenanceDefinitionsV1& a, const MaintenanceDefinitionsV1& b);
bool operator==(const MaintenanceDataV1& a, const MaintenanceDataV1& b);
bool operator==(const MaintenanceDatasV1& a, const MaintenanceDatasV1& b);
// Markers carry no data, so any two are equal and their != is always false.
inline bool operator==(const MaintenanceDefinitionList&, const MaintenanceDefinitionList&)
{
    return true;
}

inline bool operator!=(const MaintenanceDefinitionV1& a, const MaintenanceDefinitionV1& b)
{
    return !(a == b);
}
inline bool operator!=(const MaintenanceDefinitionsV1& a, const MaintenanceDefinitionsV1& b)
{
    return !(a == b);
}
inline bool operator!=(const MaintenanceDataV1& a, const MaintenanceDataV1& b)
{
    return !(a == b);
}
inline bool operator!=(const MaintenanceDatasV1& a, const MaintenanceDatasV1& b)
{
    return !(a == b);
}
inline bool operator!=(const MaintenanceDefinitionList&, const MaintenanceDefinitionList&)
{
    return false;
}

Q_DECLARE_METATYPE(MaintenanceDefinitionV1)
Q_DECLARE_METATYPE(MaintenanceDefinitionsV1)
Q_DECLARE_METATYPE(MaintenanceDataV1)
Q_DECLARE_METATYPE(MaintenanceDatasV1)
Q_DECLARE_METATYPE(MaintenanceDefinitionList)
