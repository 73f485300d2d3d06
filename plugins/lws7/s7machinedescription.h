#pragma once

// The static description of one PLC, read once from its data-block map and kept for the
// poller's whole life.

#include <QList>
#include <QMap>
#include <QString>
#include <QtGlobal>

// Texts per language: language code (the "LANG" value, exact) to text.
using lwS7Texts = QMap<QString, QString>;

// PLC data types of a condition value; the numbers are the PLC's own type ids.
enum E_S7Datatype : qint32
{
    E_S7None = 0,
    E_S7Bool = 1,
    E_S7Int = 7,
    E_S7DInt = 8,
    E_S7LInt = 9,
    E_S7UInt = 11,
    E_S7UDInt = 12,
    E_S7ULInt = 13,
    E_S7Real = 14,
    E_S7LReal = 15,
    E_S7Char = 16,
    E_S7String = 18
};

// The word of a "DATATYPE" attribute; E_S7None for any other word.
E_S7Datatype parseDatatype(const QString& word);

struct lwS7TypeInfo
{
    qint32 size = 0;
};

// Bytes a value of each type occupies; STRING has no fixed size (-1).
QMap<E_S7Datatype, lwS7TypeInfo> lwS7TypeSizes();

// An S7 data block is addressed with 16-bit byte offsets.
constexpr qint64 c_maxDataBlockBytes = 65535;
// Data blocks are numbered from 1; a read request holds the number in 16 bits.
constexpr qint32 c_maxDataBlockNumber = 65535;

// One maintenance record: unit code (INT), warning, critical, unused, actual, total (UDINT each).
constexpr qint32 c_maintenanceRecordBytes = 22;

struct lwS7StaticNotificationText
{
    qint32 type = 0;
    QString code;
    QString text;
};

struct lwS7StaticNotifications
{
    qint32 db = -1;
    qint32 offset = 0;
    // Bytes to read; 0 when the block has no texts, and such a block is never read.
    qint32 size = 0;
    qint32 refresh = -1;
    qint32 hmiOffset = 0;
    // Language, then bit index relative to the block's first byte (bit n%8 of byte n/8).
    QMap<QString, QMap<qint32, lwS7StaticNotificationText>> texts;
};

struct lwS7StaticMaintenanceDefinition
{
    QString id;
    lwS7Texts names;
    QString unit;
    QString unitCode;
    lwS7Texts affectedMachineParts;
    lwS7Texts instructions;
    lwS7Texts comments;
    lwS7Texts operatingMaterials;
    quint32 warning = 0;
    quint32 critical = 0;
    QString msgCodeWarning = QStringLiteral("");
    QString msgCodeCritical = QStringLiteral("");
};

struct lwS7StaticMaintenances
{
    qint32 db = -1;
    qint32 offset = 0;
    qint32 size = 0;
    qint32 refresh = -1;
    QList<lwS7StaticMaintenanceDefinition> definitions;
};

struct lwS7StaticConditionDefinition
{
    E_S7Datatype datatype = E_S7None;
    qint32 offset = 0;
    qint32 bit = 0;
    qint32 size = 0;
    QString id;
    lwS7Texts names;
    lwS7Texts descriptions;
    QString unit;
    QString displayUnit = QStringLiteral("");
    lwS7Texts textUnits;
    double reference = 0;
    double warningLow = 0;
    double warningHigh = 0;
    double criticalLow = 0;
    double criticalHigh = 0;
    QString warningMsgId = QStringLiteral("");
    QString criticalMsgId = QStringLiteral("");
};

struct lwS7StaticConditions
{
    qint32 db = -1;
    qint32 offset = 0;
    qint32 size = 0;
    qint32 refresh = -1;
    QList<lwS7StaticConditionDefinition> definitions;
};

struct lwS7StaticMachine
{
    qint32 stateDb = -1;
    qint32 stateOffset = 0;
    qint32 stateRefresh = -1;
    qint32 opDataDb = -1;
    qint32 opDataOffset = 0;
    qint32 opDataRefresh = -1;
    QList<lwS7StaticNotifications> notifications;
    QList<lwS7StaticMaintenances> maintenances;
    QList<lwS7StaticConditions> conditions;
};
