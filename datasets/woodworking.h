#pragma once

// Records of the OPC UA woodworking companion model. Optional members tell a member the machine
// left out apart from one it sent with a zero or empty value.

#include <QDateTime>
#include <QHash>
#include <QMap>
#include <QMetaType>
#include <QString>
#include <QStringList>
#include <QVariant>

#include <optional>

// Identification of one machine.
struct WwIdentification
{
    // Language of the identification texts, also the key of the machine's event texts.
    QString locale;
    QString productInstanceUri;
    QString manufacturer;
    std::optional<QString> manufacturerUri;
    QString model;
    std::optional<QString> productCode;
    std::optional<QString> hardwareRevision;
    std::optional<QString> softwareRevision;
    QString deviceClass;
    QString serialNumber;
    quint16 yearOfConstruction = 0;
    std::optional<quint8> monthOfConstruction;
    std::optional<QDateTime> initialOperationDate;
    std::optional<QString> assetId;
    std::optional<QString> componentName;
    std::optional<QString> location;
    std::optional<QString> locationPlant;
    std::optional<QString> locationGPS;
    std::optional<QString> customerCompanyName;
};

// What a machine supplies about itself.
struct WwCapabilities
{
    static constexpr quint32 c_identification = 1;
    static constexpr quint32 c_state = 2;

    quint32 flags = 0;
};

// Manufacturer-specific state data.
struct WwManufacturerSpecific
{
    std::optional<QString> lastProgramName;
};

// The state flags of a machine: eight plain flags, the rest may be absent.
struct WwFlags
{
    bool machineOn = false;
    bool machineInitialized = false;
    bool powerPresent = false;
    std::optional<bool> airPresent;
    std::optional<bool> dustChipSuction;
    bool emergency = false;
    std::optional<bool> safety;
    bool calibrated = false;
    std::optional<bool> remote;
    std::optional<bool> workpiecePresent;
    std::optional<bool> moving;
    std::optional<bool> loadingEnabled;
    bool alarm = false;
    bool warning = false;
    bool error = false;
    std::optional<bool> hold;
    std::optional<bool> recipeInRun;
    std::optional<bool> recipeInSetup;
    std::optional<bool> recipeInHold;
    std::optional<bool> manualActivityRequired;
    std::optional<bool> waitUnload;
    std::optional<bool> waitLoad;
    std::optional<bool> energySaving;
    std::optional<bool> externalEmergency;
    std::optional<bool> maintenanceRequired;
    std::optional<bool> feedRuns;
};

// Counters and figures of a machine, every one optional. Times in milliseconds, lengths in
// millimetres; absolute and relative members come in pairs as the machine delivers them.
struct WwValues
{
    std::optional<quint32> axisOverride;
    std::optional<quint32> spindleOverride;
    std::optional<double> feedSpeed;
    std::optional<double> actualCycle;
    std::optional<quint64> absoluteMachineOffTime;
    std::optional<quint64> absoluteStandbyTime;
    std::optional<quint64> relativeStandbyTime;
    std::optional<quint64> absoluteReadyTime;
    std::optional<quint64> relativeReadyTime;
    std::optional<quint64> absoluteWorkingTime;
    std::optional<quint64> relativeWorkingTime;
    std::optional<quint64> absoluteErrorTime;
    std::optional<quint64> relativeErrorTime;
    std::optional<quint64> absoluteMachineOnTime;
    std::optional<quint64> relativeMachineOnTime;
    std::optional<quint64> absolutePowerPresentTime;
    std::optional<quint64> relativePowerPresentTime;
    std::optional<quint64> absoluteProductionTime;
    std::optional<quint64> relativeProductionTime;
    std::optional<quint64> absoluteProductionWithoutWorkpieceTime;
    std::optional<quint64> relativeProductionWithoutWorkpieceTime;
    std::optional<quint64> absoluteProductionWaitWorkpieceTime;
    std::optional<quint64> relativeProductionWaitWorkpieceTime;
    std::optional<quint64> absoluteRunsGood;
    std::optional<quint64> relativeRunsGood;
    std::optional<quint64> absoluteRunsTotal;
    std::optional<quint64> relativeRunsTotal;
    std::optional<quint64> absoluteRunsAborted;
    std::optional<quint64> relativeRunsAborted;
    std::optional<quint64> absoluteLength;
    std::optional<quint64> relativeLength;
    std::optional<quint64> absolutePiecesIn;
    std::optional<quint64> relativePiecesIn;
    std::optional<quint64> absolutePiecesOut;
    std::optional<quint64> relativePiecesOut;
};

// State of a machine or of one unit of it.
struct WwBaseState
{
    // 0 to 4, the woodworking model's machine state enumeration.
    quint32 currentState = 0;
    // 0 to 5, the woodworking model's machine mode enumeration.
    quint32 currentMode = 0;
    std::optional<WwFlags> flags;
    std::optional<WwValues> values;
    std::optional<WwManufacturerSpecific> manufacturerSpecific;
};

// The state record of a machine.
struct WwState
{
    WwBaseState machine;
    // States of named units; carried along, read by nobody here.
    QMap<QString, WwBaseState> subStates;
};

// One base event of a machine. It has no time of its own: the dataset's timestamp gives it.
struct WwBaseEventType
{
    // A text beginning with "{OFF" marks a clearing event.
    QString message;
    // Id of the notification the event stands for.
    QString messageId;
    // 0 none, 2 information, 3 warning, 5 error.
    quint32 category = 0;
    QHash<QString, QString> localizedMessages;
    QString messageCode;
    QVariant contextInfo;
    // Outermost first; a part may be empty where the source path had two slashes in a row.
    QStringList pathParts;
};

bool operator==(const WwIdentification& a, const WwIdentification& b);
bool operator==(const WwCapabilities& a, const WwCapabilities& b);
bool operator==(const WwManufacturerSpecific& a, const WwManufacturerSpecific& b);
bool operator==(const WwFlags& a, const WwFlags& b);
bool operator==(const WwValues& a, const WwValues& b);
bool operator==(const WwBaseState& a, const WwBaseState& b);
bool operator==(const WwState& a, const WwState& b);
bool operator==(const WwBaseEventType& a, const WwBaseEventType& b);

inline bool operator!=(const WwIdentification& a, const WwIdentification& b)
{
    return !(a == b);
}
inline bool operator!=(const WwCapabilities& a, const WwCapabilities& b)
{
    return !(a == b);
}
inline bool operator!=(const WwManufacturerSpecific& a, const WwManufacturerSpecific& b)
{
    return !(a == b);
}
inline bool operator!=(const WwFlags& a, const WwFlags& b)
{
    return !(a == b);
}
inline bool operator!=(const WwValues& a, const WwValues& b)
{
    return !(a == b);
}
inline bool operator!=(const WwBaseState& a, const WwBaseState& b)
{
    return !(a == b);
}
inline bool operator!=(const WwState& a, const WwState& b)
{
    return !(a == b);
}
inline bool operator!=(const WwBaseEventType& a, const WwBaseEventType& b)
{
    return !(a == b);
}

Q_DECLARE_METATYPE(WwIdentification)
Q_DECLARE_METATYPE(WwState)
Q_DECLARE_METATYPE(WwCapabilities)
Q_DECLARE_METATYPE(WwManufacturerSpecific)
Q_DECLARE_METATYPE(WwBaseEventType)
