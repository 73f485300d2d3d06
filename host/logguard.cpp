#include "logguard.h"

#include "pluginapi/accountlines.h"

#include <QVarLengthArray>

#include <iterator>

namespace {

// Level, category and place (file, line and function); the separators stand in no category
// name, path or function. Made on the stack: a line of a known kind costs no allocation for it.
using KeyBuffer = QVarLengthArray<char, 256>;

void makeKey(KeyBuffer* key, QtMsgType type, const QMessageLogContext& context)
{
    const char* const category = context.category ? context.category : "";
    const char* const file = context.file ? context.file : "";
    // The function says no more than the file and line, but for a line written on behalf of a
    // peer the configuration names (LogPlaces::peerFunction), which it tells apart.
    const char* const function = context.file && context.function ? context.function : "";
    const char separator = '\x1f';
    key->append(char('0' + int(type)));
    key->append(separator);
    key->append(category, int(qstrlen(category)));
    key->append(separator);
    key->append(file, int(qstrlen(file)));
    key->append(separator);
    char number[16];
    const int digits = qsnprintf(number, sizeof number, "%d", context.file ? context.line : 0);
    key->append(number, digits);
    key->append(separator);
    key->append(function, int(qstrlen(function)));
}

} // namespace

bool LogGuard::admit(QtMsgType type, const QMessageLogContext& context, const QString& message,
                     qint64 nowMs, QVector<Summary>* due)
{
    // The process ends right after a fatal message: it is always written.
    if (type == QtFatalMsg)
        return true;

    KeyBuffer buffer;
    makeKey(&buffer, type, context);
    const QByteArray key = QByteArray::fromRawData(buffer.constData(), buffer.size());
    Kinds::iterator kind = find(key, nowMs, due);
    if (kind == m_kinds.end())
        kind = insert(QByteArray(buffer.constData(), buffer.size()), type, context, nowMs, due);
    kind->lastSeen = nowMs;
    ++kind->inWindow;
    if (kind->held || kind->inWindow > c_burst) {
        hold(*kind, message, false);
        return false;
    }
    Category& lines = category(kind->category, nowMs);
    if (!kind->account && lines.written >= c_categoryBurst) {
        hold(*kind, message, true);
        return false;
    }
    ++lines.written;
    return true;
}

void LogGuard::closeEnded(qint64 nowMs, QVector<Summary>* due)
{
    for (Kinds::iterator kind = m_kinds.begin(); kind != m_kinds.end();) {
        const Kinds::iterator next = std::next(kind);
        if (nowMs >= kind->windowStart + c_windowMs)
            close(*kind, nowMs, due);
        if (isForgotten(*kind, nowMs))
            forget(kind, nowMs, due);
        kind = next;
    }
    for (auto lines = m_categories.begin(); lines != m_categories.end();) {
        if (nowMs >= lines->windowStart + c_windowMs)
            lines = m_categories.erase(lines);
        else
            ++lines;
    }
}

void LogGuard::closeAll(QVector<Summary>* due)
{
    for (const Kind& kind : m_kinds) {
        if (kind.leftOut > 0)
            due->append(summary(kind));
    }
    m_kinds.clear();
    m_index.clear();
    m_categories.clear();
}

void LogGuard::hold(Kind& kind, const QString& message, bool byCategory)
{
    if (kind.leftOut++ > 0)
        return;
    kind.firstByCategory = byCategory;
    kind.first = message.size() <= c_firstCharacters
                     ? message
                     : message.left(c_firstCharacters) +
                           QStringLiteral("... (%1 characters)").arg(message.size());
}

void LogGuard::close(Kind& kind, qint64 nowMs, QVector<Summary>* due)
{
    tell(kind, nowMs, due);
    // A kind that came more often than the burst stays held through the next window; once a
    // window has passed with fewer lines, the burst is over and the kind is free again.
    const bool flooding = kind.inWindow > c_burst && nowMs < kind.windowStart + 2 * c_windowMs;
    kind.held = flooding;
    kind.windowStart = flooding ? kind.windowStart + c_windowMs : nowMs;
    kind.inWindow = 0;
}

void LogGuard::tell(Kind& kind, qint64 nowMs, QVector<Summary>* due)
{
    if (kind.leftOut == 0)
        return;
    due->append(summary(kind));
    // A summary is a line of its category too: many held kinds cannot flood it either.
    ++category(kind.category, nowMs).written;
    kind.leftOut = 0;
    kind.first.clear();
}

bool LogGuard::isForgotten(const Kind& kind, qint64 nowMs)
{
    // A free kind not seen for a window is forgotten; one that keeps coming is remembered.
    return !kind.held && kind.leftOut == 0 && nowMs >= kind.lastSeen + c_windowMs;
}

LogGuard::Kinds::iterator LogGuard::find(const QByteArray& key, qint64 nowMs, QVector<Summary>* due)
{
    const auto hit = m_index.constFind(key);
    if (hit == m_index.cend())
        return m_kinds.end();
    const Kinds::iterator kind = hit.value();
    if (nowMs >= kind->windowStart + c_windowMs)
        close(*kind, nowMs, due);
    if (isForgotten(*kind, nowMs)) {
        forget(kind, nowMs, due);
        return m_kinds.end();
    }
    m_kinds.splice(m_kinds.begin(), m_kinds, kind);
    return kind;
}

LogGuard::Kinds::iterator LogGuard::insert(const QByteArray& key, QtMsgType type,
                                           const QMessageLogContext& context, qint64 nowMs,
                                           QVector<Summary>* due)
{
    while (int(m_kinds.size()) >= c_maxKinds)
        forget(std::prev(m_kinds.end()), nowMs, due);
    Kind kind;
    kind.key = key;
    kind.type = type;
    kind.category = QByteArray(context.category ? context.category : "");
    if (context.file) {
        kind.file = QByteArray(context.file);
        kind.line = context.line;
        kind.function = QByteArray(context.function ? context.function : "");
    }
    kind.account = AccountLines::isAccountLine(context);
    kind.windowStart = nowMs;
    kind.lastSeen = nowMs;
    m_kinds.push_front(std::move(kind));
    m_index.insert(key, m_kinds.begin());
    return m_kinds.begin();
}

LogGuard::Category& LogGuard::category(const QByteArray& name, qint64 nowMs)
{
    Category& lines = m_categories[name];
    if (lines.written == 0 || nowMs >= lines.windowStart + c_windowMs) {
        lines.windowStart = nowMs;
        lines.written = 0;
    }
    return lines;
}

void LogGuard::forget(Kinds::iterator kind, qint64 nowMs, QVector<Summary>* due)
{
    tell(*kind, nowMs, due);
    m_index.remove(kind->key);
    m_kinds.erase(kind);
}

LogGuard::Summary LogGuard::summary(const Kind& kind)
{
    const QString pattern =
        kind.firstByCategory
            ? QStringLiteral("%1 lines of one kind left out (more than %2 lines of the category "
                             "in %3 s), the first: %4")
            : QStringLiteral("%1 lines of one kind left out (more than %2 in %3 s), the first: %4");
    // One multi-argument arg() substitutes all fields in one pass, so a "%1" in the first text
    // stays as it is.
    return {kind.type,
            kind.category,
            kind.file,
            kind.line,
            kind.function,
            kind.account,
            pattern.arg(QString::number(kind.leftOut),
                        QString::number(kind.firstByCategory ? c_categoryBurst : c_burst),
                        QString::number(c_windowMs / 1000), kind.first)};
}
