#pragma once

#include <QDateTime>
#include <QList>
#include <QMetaType>
#include <QString>
#include <QVariant>

// Data type of a condition value, stored in 32 bits.
enum E_ConditionDatatypeV1 : qint32
{
    STRING = 0,
    INTEGER = 1,
    FLOAT = 2,
    BOOLEAN = 3
};

// Machines spell the type in any case; an unknown spelling is a text value.
E_ConditionDatatypeV1 conditionDatatypeFromString(const QString& text);

// One condition of a machine: a monitored value with limits. The list carries the time.
struct ConditionDefinitionV2
{
    QString id;
    QString groupId = QStringLiteral("");
    QString name;
    QString description;
    E_ConditionDatatypeV1 datatype = STRING;
    QString unitCode = QStringLiteral("");
    QString unitDisplay = QStringLiteral("");
    QString unitString = QStringLiteral("");
    double reference = 0;
    // Empty, one number, or a low and a high number joined by ":".
    QString warning = QStringLiteral("");
    QString critical = QStringLiteral("");
    QString warningMsgId = QStringLiteral("");
    QString criticalMsgId = QStringLiteral("");
    bool referencePercentage = false;
};

struct ConditionDefinitionsV2
{
    QDateTime timestamp;
    QList<ConditionDefinitionV2> definitions;
};

// Current value of one condition.
struct ConditionDataV2
{
    QString id;
    QVariant value;
};

struct ConditionDatasV2
{
    QDateTime timestamp;
    QList<ConditionDataV2> values;
};

// One group of conditions; travels only inside its list.
struct ConditionGroupDefinitionV1
{
    QString id;
    QString name;
    QString description;
    // Empty for a top group.
    QString parent = QStringLiteral("");
};

struct ConditionGroupDefinitionsV1
{
    QDateTime timestamp;
    QList<ConditionGroupDefinitionV1> groups;
};

// Closes a complete condition-definition list of a machine.
struct ConditionDefinitionList
{
};

bool operator==(const ConditionDefinitionV2& a, const ConditionDefinitionV2& b);
bool operator==(const ConditionDefinitionsV2& a, const ConditionDefinitionsV2& b);
bool operator==(const ConditionDataV2& a, const ConditionDataV2& b);
bool operator==(const ConditionDatasV2& a, const ConditionDatasV2& b);
bool operator==(const ConditionGroupDefinitionV1& a, const ConditionGroupDefinitionV1& b);
bool operator==(const ConditionGroupDefinitionsV1& a, const ConditionGroupDefinitionsV1& b);
inline bool operator==(const ConditionDefinitionList&, const ConditionDefinitionList&)
{
    return true;
}

inline bool operator!=(const ConditionDefinitionV2& a, const ConditionDefinitionV2& b)
{
    return !(a == b);
}
inline bool operator!=(const ConditionDefinitionsV2& a, const ConditionDefinitionsV2& b)
{
    return !(a == b);
}
inline bool operator!=(const ConditionDataV2& a, const ConditionDataV2& b)
{
    return !(a == b);
}
inline bool operator!=(const ConditionDatasV2& a, const ConditionDatasV2& b)
{
    return !(a == b);
}
inline bool operator!=(const ConditionGroupDefinitionV1& a, const ConditionGroupDefinitionV1& b)
{
    return !(a == b);
}
inline bool operator!=(const ConditionGroupDefinitionsV1& a, const ConditionGroupDefinitionsV1& b)
{
    return !(a == b);
}
inline bool operator!=(const ConditionDefinitionList&, const ConditionDefinitionList&)
{
    return false;
}

Q_DECLARE_METATYPE(ConditionDefinitionV2)
Q_DECLARE_METATYPE(ConditionDefinitionsV2)
Q_DECLARE_METATYPE(ConditionDataV2)
Q_DECLARE_METATYPE(ConditionDatasV2)
Q_DECLARE_METATYPE(ConditionGroupDefinitionsV1)
Q_DECLARE_METATYPE(ConditionDefinitionList)
