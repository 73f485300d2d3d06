#pragma once

#include "pluginapi/accountlines.h"

#include <QByteArray>
#include <QLoggingCategory>
#include <QMetaType>
#include <QString>

// The place in the code where a line was made, for a line that is written elsewhere on its
// behalf: an S7 poller's lines cross to the main thread before they are written, LwDqp's helpers
// write the warnings of many parsers. Written at its own place, the line is of that place's kind
// for the log guard (logguard.h), not of one kind with every other line the writer passes on, so
// a flood at one place never holds back the lines of another.
struct LogPlace
{
    // As the compiler names the file: it lives as long as the program.
    const char* file = nullptr;
    int line = 0;
    // The message context's function: null, or the account mark for an account line.
    const char* function = nullptr;

    // The place of the call; as a default argument, the place of the caller's call.
    static constexpr LogPlace here(const char* file = __builtin_FILE(), int line = __builtin_LINE())
    {
        return {file, line, nullptr};
    }
    // The same for an account line (accountlines.h).
    static constexpr LogPlace accountLine(const char* file = __builtin_FILE(),
                                          int line = __builtin_LINE())
    {
        return {file, line, AccountLines::c_mark};
    }
};
Q_DECLARE_METATYPE(LogPlace)

namespace LogPlaces {

// The function in the message context of a line written for a peer that the configuration names
// (a PLC): the log guard counts each such peer's lines of one place as a kind of their own, so
// one PLC's flood never holds back another PLC's line of the same place. Only names from the
// configuration: they are few and fixed, while names a peer sends would make kinds at its will.
inline QByteArray peerFunction(const QString& peer, bool account)
{
    return (account ? QByteArray(AccountLines::c_mark) : QByteArrayLiteral("corvane line")) +
           " for " + peer.toUtf8();
}

// Writes text, one text value (in quotes), at the level type in category, as the line of place
// with function in its message context: null, the account mark or a peer's function.
inline void write(QtMsgType type, const QLoggingCategory& category, const LogPlace& place,
                  const char* function, const QString& text)
{
    if (!category.isEnabled(type))
        return;
    const QMessageLogger logger(place.file, place.line, function, category.categoryName());
    switch (type) {
    case QtDebugMsg:
        logger.debug() << text;
        break;
    case QtInfoMsg:
        logger.info() << text;
        break;
    case QtWarningMsg:
        logger.warning() << text;
        break;
    case QtCriticalMsg:
    case QtFatalMsg:
        logger.critical() << text;
        break;
    }
}

} // namespace LogPlaces
