#pragma once

#include <QString>

// The listing of the open-source libraries the program uses, each with its licence text,
// as printed for the option "-l".
QString licenceListing();
