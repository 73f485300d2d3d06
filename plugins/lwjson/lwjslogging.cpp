/*
 * Defines the "lwjs" logging category that the receiver, its connections and the parser log under.
 */
#include "lwjslogging.h"

Q_LOGGING_CATEGORY(lcLwjs, "lwjs")
