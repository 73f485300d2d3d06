#pragma once

#include <QByteArray>
#include <QHash>
#include <QString>
#include <QVector>
#include <QtGlobal>

#include <list>

// Keeps any one kind of log line from flooding the log, whichever plug-in or peer causes it.
// A kind is a category, a level and a text once numbers and quoted outside text are set aside,
// so "Closing the connection from 10.0.0.7: ..." and "... from 10.0.0.8: ..." are one kind.
// Of each kind at most c_burst lines in c_windowMs are written; the rest are counted, and when
// the window ends one line says how many were left out, with the text of the first of them.
// A kind stays held in the next window while it keeps coming faster than that, so a long flood
// writes one line per window. Since outside text a line does not quote can still make every
// line a kind of its own, each category also takes at most c_burst new kinds in a window; the
// lines of further new kinds are held in the same way. And since whoever picks such text can
// still keep many kinds each under its burst, a category writes at most c_categoryBurst lines in
// a window whatever their kinds; the first line of a new kind, which the bound on new kinds
// keeps already, is not counted against it, so a flood of known kinds never hides a new one.
//
// A kind is remembered while it comes at least once a window or is held, and at most c_maxKinds
// of them: the least recently seen is forgotten first (what it left out told at once). The caller
// passes the time in, so tests can drive it; it is not safe for concurrent use (the message handler
// holds its mutex).
class LogGuard
{
public:
    static constexpr int c_burst = 100;
    static constexpr qint64 c_windowMs = 10000;
    static constexpr int c_maxKinds = 1000;
    // The lines of one category in a window, the summaries of its kinds included: ten kinds at
    // their burst.
    static constexpr int c_categoryBurst = 10 * c_burst;
    // Only the start of a message decides its kind: the cost of a line stays bounded, and text
    // that varies further on makes no new kinds.
    static constexpr int c_kindCharacters = 200;

    struct Summary
    {
        QtMsgType type;
        QByteArray category;
        QString message;
    };

    LogGuard() = default;
    Q_DISABLE_COPY(LogGuard)

    // Whether the line is to be written. Summaries of bursts that have ended by nowMs are
    // appended to `due`; they belong in the log before the line.
    bool admit(QtMsgType type, const char* category, const QString& message, qint64 nowMs,
               QVector<Summary>* due);
    // The summaries of bursts that have ended by nowMs, for when no line comes to tell them.
    void closeEnded(qint64 nowMs, QVector<Summary>* due);
    // The summaries of every burst still going on, at the end; forgets every kind.
    void closeAll(QVector<Summary>* due);

    int kindCount() const { return int(m_kinds.size()); }

    // The text that decides the kind: words holding a digit become "#", text in double quotes
    // (a value the stream quoted, or outside text a message quotes as \"...\") and in single
    // quotes is left out, quotes kept. A message that begins with a quoted text was streamed as
    // one text, its template: only the quotes inside it are set aside.
    static QString kindText(const QString& message);

private:
    enum class Role
    {
        // The lines of one kind.
        Line,
        // The stand-in for a category's new kinds.
        NewKinds,
        // The stand-in for all the lines of a category.
        CategoryLines
    };

    struct Kind
    {
        QString key;
        QtMsgType type = QtDebugMsg;
        QByteArray category;
        Role role = Role::Line;
        // What the kind writes in a window before it is held.
        int burst = c_burst;
        qint64 windowStart = 0;
        qint64 lastSeen = 0;
        int inWindow = 0;
        bool held = false;
        qint64 leftOut = 0;
        QString first;
    };
    using Kinds = std::list<Kind>;

    // Counts one line of the kind; whether it is written.
    static bool count(Kind& kind, QtMsgType type, const QString& message, qint64 nowMs);
    // Counts lines left out, the first of them quoted already.
    static void hold(Kind& kind, QtMsgType type, const QString& first, qint64 lines);
    // Ends the kind's window (nowMs is past it), tells what it left out and opens the next.
    void close(Kind& kind, qint64 nowMs, QVector<Summary>* due);
    // Tells what the kind left out: a summary, or, while the kind's category is held, a count
    // in the category's own.
    void tell(const Kind& kind, QVector<Summary>* due);
    static bool isForgotten(const Kind& kind, qint64 nowMs);
    Kinds::iterator find(const QString& key, qint64 nowMs, QVector<Summary>* due);
    Kinds::iterator insert(const QString& key, QtMsgType type, const char* category, Role role,
                           qint64 nowMs, QVector<Summary>* due);
    // The stand-in of the role for the category, found or made.
    Kinds::iterator standIn(Role role, const char* category, QtMsgType type, qint64 nowMs,
                            QVector<Summary>* due);
    static QString standInKey(Role role, const QByteArray& category);
    void forget(Kinds::iterator kind);
    static Summary summary(const Kind& kind);

    // Most recently seen first.
    Kinds m_kinds;
    QHash<QString, Kinds::iterator> m_index;
};
