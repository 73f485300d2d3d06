#pragma once

#include <QMetaType>
#include <QString>

#include <array>

// A machine description in 64 figures, 16 component ids and one integer. The machine gives the
// positions their meaning; this system passes them on by position.
struct SensorDefinitionsV1
{
    std::array<double, 64> values{};
    QString component1Id;
    QString component2Id = QStringLiteral("");
    QString component3Id = QStringLiteral("");
    QString component4Id = QStringLiteral("");
    QString component5Id = QStringLiteral("");
    QString component6Id = QStringLiteral("");
    QString component7Id = QStringLiteral("");
    QString component8Id = QStringLiteral("");
    QString component9Id = QStringLiteral("");
    QString component10Id = QStringLiteral("");
    QString component11Id = QStringLiteral("");
    QString component12Id = QStringLiteral("");
    QString component13Id = QStringLiteral("");
    QString component14Id = QStringLiteral("");
    QString component15Id = QStringLiteral("");
    QString component16Id = QStringLiteral("");
    qint32 item81 = 0;
};

// One record of spindle and component measurements, passed on by position.
struct SensorDataV1
{
    double item1 = 0;
    bool item2 = false;
    QString profileName = QStringLiteral("");
    // Figures 4 to 36.
    std::array<double, 33> values{};
    // Counts 37 to 52.
    std::array<qint64, 16> integerValues{};
    QString component1Configuration;
    QString component2Configuration = QStringLiteral("");
    QString component3Configuration = QStringLiteral("");
    QString component4Configuration = QStringLiteral("");
    QString component5Configuration = QStringLiteral("");
    QString component6Configuration = QStringLiteral("");
    QString component7Configuration = QStringLiteral("");
    QString component8Configuration = QStringLiteral("");
    QString component9Configuration = QStringLiteral("");
    QString component10Configuration = QStringLiteral("");
    QString component11Configuration = QStringLiteral("");
    QString component12Configuration = QStringLiteral("");
    QString component13Configuration = QStringLiteral("");
    QString component14Configuration = QStringLiteral("");
    QString component15Configuration = QStringLiteral("");
    QString component16Configuration = QStringLiteral("");
};

// The component texts by number (1 to 16), for code that fills or reads them in a loop.
QString* sensorComponentId(SensorDefinitionsV1& record, int number);
const QString* sensorComponentId(const SensorDefinitionsV1& record, int number);
QString* sensorComponentConfiguration(SensorDataV1& record, int number);
const QString* sensorComponentConfiguration(const SensorDataV1& record, int number);

bool operator==(const SensorDefinitionsV1& a, const SensorDefinitionsV1& b);
bool operator==(const SensorDataV1& a, const SensorDataV1& b);
inline bool operator!=(const SensorDefinitionsV1& a, const SensorDefinitionsV1& b)
{
    return !(a == b);
}
inline bool operator!=(const SensorDataV1& a, const SensorDataV1& b)
{
    return !(a == b);
}

Q_DECLARE_METATYPE(SensorDefinitionsV1)
Q_DECLARE_METATYPE(SensorDataV1)
