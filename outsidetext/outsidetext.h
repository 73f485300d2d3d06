#pragma once

#include <QByteArray>
#include <QString>

// Text that came from outside (a peer, a PLC, the cloud, a file) goes into a log line only
// through quotedOutside(), the one function that quotes it:
// - in double quotes, with a backslash before every double quote and backslash inside it and
//   control characters written as escapes (\n, \r, \t, \u001b), so a peer can neither end the
//   quote early, nor begin a line of its own, nor make a line read as something it is not;
// - at most its first c_maxQuotedCharacters characters, then the total length after the closing
//   quote: a hostile or broken peer can send megabytes, and quoting all of it would blow up the
//   log file and push everything else out of it at the next renewal.
// A line's kind for the log guard is the place in the code that wrote it, so what a peer sends
// never makes lines of new kinds; the quotes only show where its text begins and ends.
constexpr int c_maxQuotedCharacters = 1000;

// "<the first 1,000 characters of the UTF-8 bytes>", then "... (N bytes)" when there were more.
QString quotedOutside(const QByteArray& bytes);

// "<the first 1,000 characters>", then "... (N characters)" when there were more.
QString quotedOutside(const QString& text);

// A URL with the password of its user information replaced by "****". The user information
// reaches up to the last "@" before the host, so a password holding "/", "@" or ":" is masked
// whole. Text without user information is returned as it is.
QString maskedUrl(const QString& url);
