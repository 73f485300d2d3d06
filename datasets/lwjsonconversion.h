#pragma once

#include <QDateTime>
#include <QJsonObject>
#include <QMap>
#include <QString>
#include <QVariant>

// The table names of the machine JSON message, numbered in this order.
struct TargetTable
{
    enum Names
    {
        tmpstatus = 0,
        tmpopdata,
        tmpswver,
        orderdata,
        servicenotes,
        machinedescription,
        cmspindletemp,
        notifications,
        maintenance_data,
        maintenance_actualvalues,
        condition_definitions,
        condition_actualvalues
    };

    // Exact, case-sensitive match; an unknown name gives 0 and *ok false. ok may be null.
    static Names FromQString(const QString& name, bool* ok);
};

// Result of converting one machine JSON message.
struct MappedJsonData
{
    // Only meaningful when the conversion succeeded.
    TargetTable::Names table = TargetTable::tmpstatus;
    QString serial;
    // The dataset record; invalid for "servicenotes" and on failure.
    QVariant data;
    // Null unless the conversion failed.
    QString error;
    QDateTime timestamp;
};

// Item 0 of "data", item 1 for "servicenotes"; empty when there is no such item.
QString getSerialNumberFromJsonData(TargetTable::Names table,
                                    const QMap<QString, QVariant>& message);

// Turns a machine JSON message (a JSON object as a variant map: "table" and a positional "data"
// array) into a dataset record. *ok is false only for an unknown table; missing or short data
// reads as defaults. Stateless, callable from any thread.
MappedJsonData lwJsonToStruct(const QMap<QString, QVariant>& message, bool* ok);

// The same conversion straight from a parsed message. Only the items of "data" that the table
// reads are converted, so a message whose array holds far more items costs no variant for each.
MappedJsonData lwJsonToStruct(const QJsonObject& message, bool* ok);
