#include "datasets/generalv1.h"

// Plain double comparison: a NaN equals nothing, so a NaN figure always counts as a change.
bool operator==(const GeneralV1& a, const GeneralV1& b)
{
    return a.opHours == b.opHours && a.feedHours == b.feedHours && a.opPerfQ == b.opPerfQ &&
           a.opPerfF == b.opPerfF && a.opPerfA == b.opPerfA && a.opPerfV == b.opPerfV;
}
