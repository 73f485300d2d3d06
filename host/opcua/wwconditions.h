#pragma once

#include "datasets/conditions.h"
#include "datasets/woodworking.h"

#include <QList>
#include <QString>
#include <QVariant>

// One state flag, state value or identification item of a woodworking machine in the form of a
// condition: the definition announced for it and its current value.
struct WwCondition
{
    ConditionDefinitionV2 definition;
    QVariant value;
};

// The present flags of the state, then its present values, in the fixed item order.
QList<WwCondition> wwStateConditions(const QString& machine, const WwBaseState& state);

// The six plain identification items and the optional ones that are present, in the fixed item
// order.
QList<WwCondition> wwIdentificationConditions(const QString& machine,
                                              const WwIdentification& identification);
