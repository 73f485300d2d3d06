#pragma once

#include <QLoggingCategory>

#include <cstring>

// Account lines: the lines that report data lost, held, dropped or counted, a hold that begins or
// ends, a peer lost or back, and the stop's accounting. The log guard never hides them behind
// other lines: no flood of any other kind, nor of the whole category, holds one back; at worst a
// flood of the very same line is gathered, with its own count and its first text.
//
// A line is one by the macro that writes it, used like Qt's own:
//
//     qCAccountWarning(ostrel) << QStringLiteral("Upload queue dropped %1 rows").arg(dropped);
//
// qCAccountInfo, qCAccountWarning and qCAccountCritical stand in for qCInfo, qCWarning and
// qCCritical; the category's filter rules apply as they do there. Every call of them is the list
// of account lines: grep for "qCAccount", and for "accountLine" and "E_Account" where a helper
// writes the line on the caller's behalf (LwDqp's warnOutside, an S7 poller's lines, which keep
// their mark on the way to LwS7::receivedLog).
namespace AccountLines {

// Stands in the message context's function: the place (file and line) is kept, and the mark
// reaches the message handler whether or not a plug-in was built with the message context. A
// line written for a peer the configuration names carries the peer after the mark
// (LogPlaces::peerFunction).
inline constexpr char c_mark[] = "corvane account line";

inline bool isAccountLine(const QMessageLogContext& context)
{
    return context.function && std::strncmp(context.function, c_mark, sizeof c_mark - 1) == 0;
}

} // namespace AccountLines

#define CORVANE_ACCOUNT_LOGGER(category)                                                           \
    QMessageLogger(QT_MESSAGELOG_FILE, QT_MESSAGELOG_LINE, AccountLines::c_mark,                   \
                   category().categoryName())

#define qCAccountInfo(category, ...)                                                               \
    for (bool corvaneAccountLine = category().isInfoEnabled(); corvaneAccountLine;                 \
         corvaneAccountLine = false)                                                               \
    CORVANE_ACCOUNT_LOGGER(category).info(__VA_ARGS__)

#define qCAccountWarning(category, ...)                                                            \
    for (bool corvaneAccountLine = category().isWarningEnabled(); corvaneAccountLine;              \
         corvaneAccountLine = false)                                                               \
    CORVANE_ACCOUNT_LOGGER(category).warning(__VA_ARGS__)

#define qCAccountCritical(category, ...)                                                           \
    for (bool corvaneAccountLine = category().isCriticalEnabled(); corvaneAccountLine;             \
         corvaneAccountLine = false)                                                               \
    CORVANE_ACCOUNT_LOGGER(category).critical(__VA_ARGS__)
