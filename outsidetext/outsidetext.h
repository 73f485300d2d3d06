#pragma once

#include <QByteArray>
#include <QString>

// Text that came from outside (a peer, a PLC, the cloud, a file) goes into a log line only
// through these functions. A hostile or broken peer can send megabytes, and writing all of it
// would blow up the log file and push everything else out of it at the next renewal, so each
// outside text takes at most c_maxOutsideCharacters characters of the line as it is written,
// escapes included: a text of 1,000 letters is kept whole, one of control characters, which
// the escaping writes six characters wide, keeps its first 166. What is cut is told by the
// total length after the kept part: "... (N characters)" or "... (N bytes)". A pair of
// surrogates is kept whole or not at all.
//
// Escaped exactly once: Qt's debug stream quotes and escapes a text value itself (double quote,
// backslash and control characters), so a quoted message, or a text streamed as one item among
// others, takes the bounded text as it is. A line written plain (noquote(), or a record of
// KestrumCore's event hub, which no one escapes) takes escapedOutside(), which quotes and
// escapes the bounded text the way the debug stream would. Either way a peer can neither end a
// quote early nor begin a line of its own.
//
// A line's kind for the log guard is the place in the code that wrote it, so what a peer sends
// never makes lines of new kinds.
constexpr int c_maxOutsideCharacters = 1000;
constexpr int c_maxQuotedCharacters = c_maxOutsideCharacters;

// The text, cut where its escaped form would pass the bound, then "... (N characters)".
QString boundedOutside(const QString& text);

// The bytes as UTF-8 text (NUL bytes and invalid sequences kept, as escapes and replacement
// characters), cut the same way, then "... (N bytes)" with the number of bytes received.
QString boundedOutside(const QByteArray& bytes);

// The bytes themselves, for a line that streams them as a byte array: cut where the debug
// stream's form of a byte array (non-printable bytes as \xNN) would pass the bound, then
// "... (N bytes)".
QByteArray boundedOutsideBytes(const QByteArray& bytes);

// For a plain line: the bounded text in double quotes, escaped as the debug stream escapes a
// text value, the cut's note after the closing quote.
QString escapedOutside(const QString& text);
QString escapedOutside(const QByteArray& bytes);

// The name this function had when it also quoted and escaped; it bounds only, like
// boundedOutside(). Kept while other code still calls it by that name.
inline QString quotedOutside(const QString& text)
{
    return boundedOutside(text);
}
inline QString quotedOutside(const QByteArray& bytes)
{
    return boundedOutside(bytes);
}

// A URL with the password of its user information replaced by "****". The user information
// reaches up to the last "@" before the host, so a password holding "/", "@" or ":" is masked
// whole. Text without user information is returned as it is.
QString maskedUrl(const QString& url);
