/*
 * Declares the order record as a Qt metatype, with == defined in orderv1.cpp and != as its
 * negation.
 */
#pragma once

#include <QDateTime>
#include <QMetaType>
#include <QString>

// The production order a machine works on.
struct OrderV1
{
    QString machineName;
    QString orderNumber;
    QString description;
    double runningMeters = 0;
    // One byte only. The conversion test expects the source number 308 (0x134) to arrive as 0x34.
    quint8 unit = 0;
    double totalUnits = 0;
    double actualUnits = 0;
    double reproductionUnits = 0;
    QDateTime startTime;
    QDateTime endTime;
    double duration = 0;
    QString user = QStringLiteral("");
    QString identification;
};

bool operator==(const OrderV1& a, const OrderV1& b);
inline bool operator!=(const OrderV1& a, const OrderV1& b)
{
    return !(a == b);
}

Q_DECLARE_METATYPE(OrderV1)
