#pragma once

#include <QByteArray>
#include <QHash>
#include <QString>
#include <QVector>
#include <QtGlobal>

#include <list>

class QMessageLogContext;

// Keeps any one kind of log line from flooding the log, whichever plug-in or peer causes it.
//
// A kind is the place in the code that wrote the line (its file, line and function, which the
// message context gives since every build defines QT_MESSAGELOGCONTEXT), with its category and
// level; never its text, so what a peer sends (a machine's name, an error page) cannot make new
// kinds. A line written on another's behalf carries the place where it was made (pluginapi/logplace.h),
// and one written for a peer the configuration names (a PLC) that peer in its function, so the
// lines of one PLC are kinds apart from another's. A line without a place (one of Qt's own)
// counts as one kind per category and level.
//
// Of each kind at most c_burst lines in c_windowMs are written; the rest are counted, and when
// the window ends one line of the kind's own says how many were left out, with the text of the
// first of them. A kind stays held in the next window while it keeps coming faster than that, so
// a long flood writes one line per window.
//
// A category writes at most c_categoryBurst lines in a window, the summaries of its kinds
// included, so that many places flooding at once cannot fill the log either; beyond that a line
// is held by its own kind, and told in that kind's summary. Account lines (pluginapi/accountlines.h) are
// never held by the category's bound, only by a flood of their own kind. No line is ever told in
// another kind's summary.
//
// At most c_maxKinds kinds are remembered, as a safety net: the kinds are the places of the
// code, far fewer. Beyond it the least recently seen is forgotten and what it held back told at
// once, in its own summary. A kind is forgotten too once it has been quiet for a window.
//
// The caller passes the time in, so tests can drive it; it is not safe for concurrent use (the
// message handler holds its mutex).
class LogGuard
{
public:
    static constexpr int c_burst = 100;
    static constexpr qint64 c_windowMs = 10000;
    static constexpr int c_maxKinds = 1000;
    // The lines of one category in a window, the summaries of its kinds included: ten kinds at
    // their burst.
    static constexpr int c_categoryBurst = 10 * c_burst;
    // What a summary quotes of the first line left out.
    static constexpr int c_firstCharacters = 2000;

    // What a kind left out, in the kind's own category and level, at its own place.
    struct Summary
    {
        QtMsgType type;
        QByteArray category;
        QByteArray file;
        int line;
        QByteArray function;
        bool account;
        QString message;
    };

    LogGuard() = default;
    Q_DISABLE_COPY(LogGuard)

    // Whether the line is to be written. Summaries of bursts that have ended by nowMs are
    // appended to `due`; they belong in the log before the line.
    bool admit(QtMsgType type, const QMessageLogContext& context, const QString& message,
               qint64 nowMs, QVector<Summary>* due);
    // The summaries of bursts that have ended by nowMs, for when no line comes to tell them.
    void closeEnded(qint64 nowMs, QVector<Summary>* due);
    // The summaries of every burst still going on, at the end; forgets every kind.
    void closeAll(QVector<Summary>* due);

    int kindCount() const { return int(m_kinds.size()); }

private:
    struct Kind
    {
        QByteArray key;
        QtMsgType type = QtDebugMsg;
        QByteArray category;
        QByteArray file;
        int line = 0;
        QByteArray function;
        bool account = false;
        qint64 windowStart = 0;
        qint64 lastSeen = 0;
        int inWindow = 0;
        // Held through this window, for a flood of its own in the last.
        bool held = false;
        qint64 leftOut = 0;
        QString first;
        // The first line left out was held by the category's bound, not the kind's own.
        bool firstByCategory = false;
    };
    using Kinds = std::list<Kind>;

    struct Category
    {
        qint64 windowStart = 0;
        // Lines and summaries written in the window.
        int written = 0;
    };

    static void hold(Kind& kind, const QString& message, bool byCategory);
    // Ends the kind's window (nowMs is past it), tells what it left out and opens the next.
    void close(Kind& kind, qint64 nowMs, QVector<Summary>* due);
    // Tells what the kind left out, in a summary of its own that counts against its category.
    void tell(Kind& kind, qint64 nowMs, QVector<Summary>* due);
    static bool isForgotten(const Kind& kind, qint64 nowMs);
    Kinds::iterator find(const QByteArray& key, qint64 nowMs, QVector<Summary>* due);
    Kinds::iterator insert(const QByteArray& key, QtMsgType type, const QMessageLogContext& context,
                           qint64 nowMs, QVector<Summary>* due);
    Category& category(const QByteArray& name, qint64 nowMs);
    void forget(Kinds::iterator kind, qint64 nowMs, QVector<Summary>* due);
    static Summary summary(const Kind& kind);

    // Most recently seen first.
    Kinds m_kinds;
    QHash<QByteArray, Kinds::iterator> m_index;
    QHash<QByteArray, Category> m_categories;
};
