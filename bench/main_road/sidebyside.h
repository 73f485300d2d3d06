#pragma once

#include "machinepush.h"
#include "roadrun.h"

// Two builds of the program side by side on the same road over plain http: `pairs` pairs, the
// builds in turn within each pair and the order alternating from pair to pair, so that a load of
// the machine that changes meanwhile meets both alike. Prints each pair's CPU per 1,000 rows and
// rows a second, the medians, and the median of the pairs' ratios. Returns 0, or 1 when a run
// could not take place, 3 when one lost or duplicated rows.
int runSideBySide(const MessagePlan& plan, const RoadProgram& mine, const RoadProgram& other,
                  int pairs, bool keep);
