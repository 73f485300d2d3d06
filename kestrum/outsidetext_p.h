#pragma once

#include "kestrum/kestrum_export.h"

#include <QString>

namespace Kestrum {

// Text from outside (a file, a peer, a caller's map) about to be quoted in a record: at most the
// first 1,000 characters, then "... (N characters)" when it was longer, so one huge value cannot
// flood the log.
KESTRUM_EXPORT QString quotedOutside(const QString& text);

} // namespace Kestrum
