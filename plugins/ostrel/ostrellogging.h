#pragma once

#include <QLoggingCategory>

// Everything the cloud target logs goes through "ostrel", the cloud's answers to uploads too,
// so the filter rules of the category reach every line of it.
Q_DECLARE_LOGGING_CATEGORY(ostrel)
