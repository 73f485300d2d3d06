#pragma once

#include <QtCore/qglobal.h>

// Symbols of the KestrumCore library; everything else stays hidden.
#if defined(KESTRUMCORE_LIBRARY)
#define KESTRUM_EXPORT Q_DECL_EXPORT
#else
#define KESTRUM_EXPORT Q_DECL_IMPORT
#endif
