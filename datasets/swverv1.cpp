/*
 * Versions are equal when their texts match case-sensitively.
 */
#include "datasets/swverv1.h"

bool operator==(const SwVerV1& a, const SwVerV1& b)
{
    return a.version == b.version;
}
