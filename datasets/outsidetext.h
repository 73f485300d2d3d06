#pragma once

#include <QByteArray>
#include <QString>

// Text that came from outside (a peer, a PLC, a file) and is about to be quoted in a log line.
// A hostile or broken peer can send megabytes; quoting all of it would blow up the log file and
// push everything else out of it at the next renewal. So a quote holds at most the first
// c_maxQuotedCharacters characters, followed by the total length when it was cut.
constexpr int c_maxQuotedCharacters = 1000;

// The first 1,000 characters of the UTF-8 bytes, then "... (N bytes)" when there were more.
QString quotedOutside(const QByteArray& bytes);

// The first 1,000 characters, then "... (N characters)" when there were more.
QString quotedOutside(const QString& text);

// A URL with the password of its user information replaced by "****". The user information
// reaches up to the last "@" before the host, so a password holding "/", "@" or ":" is masked
// whole. Text without user information is returned as it is.
QString maskedUrl(const QString& url);
