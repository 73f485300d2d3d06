#pragma once

#include <QString>

namespace Kestrum {

// The text with every character that XML 1.0 cannot hold replaced by U+FFFD. The hub's records
// and the editor's documents go through it, so neither ever writes what its own reader refuses.
QString xmlSafeText(const QString& text);

// Whether the text is one XML name (letters, digits, "_", "-", ".", ":" and the other name
// characters of XML 1.0, not starting with a digit, "-" or ".").
bool isXmlName(const QString& name);

} // namespace Kestrum
