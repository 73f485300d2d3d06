/*
 * Defines the "ostrel" logging category that the header declares.
 */
#include "ostrellogging.h"

Q_LOGGING_CATEGORY(ostrel, "ostrel")
