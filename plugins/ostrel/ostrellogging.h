#pragma once

#include <QLoggingCategory>

// Everything the cloud target logs, except the upload answer line, goes through "ostrel".
Q_DECLARE_LOGGING_CATEGORY(ostrel)
