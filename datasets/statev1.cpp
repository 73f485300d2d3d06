/*
 * States are equal when their codes are, whether valid or not.
 */
#include "datasets/statev1.h"

bool operator==(const StateV1& a, const StateV1& b)
{
    return a.state == b.state;
}
