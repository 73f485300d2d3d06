#include "logguard.h"

#include "datasets/outsidetext.h"

#include <iterator>

namespace {

// The log's lines are mostly ASCII: that is decided without Unicode's tables.
bool isWordCharacter(QChar c)
{
    const ushort u = c.unicode();
    if (u < 128)
        return (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') ||
               u == '_';
    return c.isLetterOrNumber();
}

bool isDigit(QChar c)
{
    const ushort u = c.unicode();
    return u < 128 ? u >= '0' && u <= '9' : c.isDigit();
}

// Appends the kind text of the message's first c_kindCharacters characters, in one pass.
void appendKindText(QString* kind, const QString& message)
{
    enum class SetAside
    {
        Nothing,
        // A text value the stream quoted (any but a leading one): "...", with \" inside.
        StreamedText,
        // Outside text that the leading text quotes: \"...\".
        Quoted,
        // Text in single quotes: '...'.
        SingleQuoted
    };

    const int end = qMin(message.size(), LogGuard::c_kindCharacters);
    const QChar* const in = message.constData();
    // The kind text is never longer than the characters it comes from: written in place.
    const int start = kind->size();
    kind->resize(start + end);
    QChar* const out = kind->data() + start;
    int n = 0;
    const auto put = [&](QChar c) { out[n++] = c; };
    SetAside setAside = SetAside::Nothing;
    // Inside the leading quoted text, whose content is the message's template.
    bool inTemplate = false;
    int wordStart = -1;
    bool wordHasDigit = false;
    const auto endWord = [&] {
        if (wordStart >= 0 && wordHasDigit) {
            n = wordStart;
            put(QLatin1Char('#'));
        }
        wordStart = -1;
    };

    int i = 0;
    if (end > 0 && in[0] == QLatin1Char('"')) {
        inTemplate = true;
        put(QLatin1Char('"'));
        i = 1;
    }
    for (; i < end; ++i) {
        const QChar c = in[i];
        switch (setAside) {
        case SetAside::StreamedText:
            if (c == QLatin1Char('\\')) {
                ++i;
            } else if (c == QLatin1Char('"')) {
                setAside = SetAside::Nothing;
                put(c);
            }
            continue;
        case SetAside::Quoted:
        case SetAside::SingleQuoted:
            // An unescaped double quote ends the leading text, and whatever it quoted with it.
            if (inTemplate && c == QLatin1Char('"')) {
                setAside = SetAside::Nothing;
                inTemplate = false;
                put(c);
            } else if (c == QLatin1Char('\\') && i + 1 < end) {
                ++i;
                if (setAside == SetAside::Quoted && in[i] == QLatin1Char('"')) {
                    setAside = SetAside::Nothing;
                    put(QLatin1Char('\\'));
                    put(QLatin1Char('"'));
                }
            } else if (setAside == SetAside::SingleQuoted && c == QLatin1Char('\'') &&
                       (i + 1 >= message.size() || !isWordCharacter(in[i + 1]))) {
                setAside = SetAside::Nothing;
                put(c);
            }
            continue;
        case SetAside::Nothing:
            break;
        }

        if (isWordCharacter(c)) {
            if (wordStart < 0) {
                wordStart = n;
                wordHasDigit = false;
            }
            wordHasDigit = wordHasDigit || isDigit(c);
            put(c);
            continue;
        }
        endWord();
        if (c == QLatin1Char('\\') && inTemplate && i + 1 < end) {
            // An escape of the stream: \" opens quoted outside text, \\ and \n stand for one
            // character each.
            const QChar next = in[++i];
            put(c);
            put(next);
            if (next == QLatin1Char('"'))
                setAside = SetAside::Quoted;
        } else if (c == QLatin1Char('"')) {
            put(c);
            if (inTemplate)
                inTemplate = false;
            else
                setAside = SetAside::StreamedText;
        } else if (c == QLatin1Char('\'') && (i == 0 || !isWordCharacter(in[i - 1]))) {
            // An apostrophe inside a word (can't) opens nothing.
            put(c);
            setAside = SetAside::SingleQuoted;
        } else {
            put(c);
        }
    }
    endWord();
    kind->resize(start + n);
}

} // namespace

QString LogGuard::kindText(const QString& message)
{
    QString kind;
    kind.reserve(qMin(message.size(), c_kindCharacters));
    appendKindText(&kind, message);
    return kind;
}

bool LogGuard::admit(QtMsgType type, const char* category, const QString& message, qint64 nowMs,
                     QVector<Summary>* due)
{
    // The process ends right after a fatal message: it is always written.
    if (type == QtFatalMsg)
        return true;

    const QLatin1String categoryName(category ? category : "");
    QString key;
    key.reserve(categoryName.size() + 3 + qMin(message.size(), c_kindCharacters));
    key.append(categoryName).append(QLatin1Char('\x1f')).append(QChar(int(type) + '0'));
    key.append(QLatin1Char('\x1f'));
    appendKindText(&key, message);

    Kinds::iterator kind = find(key, nowMs, due);
    const bool isNew = kind == m_kinds.end();
    if (isNew) {
        // A kind new in its window counts against its category's new kinds first.
        if (!count(*standIn(Role::NewKinds, category, type, nowMs, due), type, message, nowMs))
            return false;
        kind = insert(key, type, category, Role::Line, nowMs, due);
    }
    if (!count(*kind, type, message, nowMs))
        return false;
    // The first line of a new kind is bounded by the new kinds already, and it may tell of a new
    // fault: a flood of known kinds does not hide it.
    return isNew ||
           count(*standIn(Role::CategoryLines, category, type, nowMs, due), type, message, nowMs);
}

void LogGuard::closeEnded(qint64 nowMs, QVector<Summary>* due)
{
    for (Kinds::iterator kind = m_kinds.begin(); kind != m_kinds.end();) {
        const Kinds::iterator next = std::next(kind);
        if (nowMs >= kind->windowStart + c_windowMs)
            close(*kind, nowMs, due);
        if (isForgotten(*kind, nowMs))
            forget(kind);
        kind = next;
    }
}

void LogGuard::closeAll(QVector<Summary>* due)
{
    // The kinds first: what a held category takes of them is told with the category's count.
    for (const Kind& kind : m_kinds) {
        if (kind.role == Role::Line)
            tell(kind, due);
    }
    for (const Kind& kind : m_kinds) {
        if (kind.role != Role::Line)
            tell(kind, due);
    }
    m_kinds.clear();
    m_index.clear();
}

bool LogGuard::count(Kind& kind, QtMsgType type, const QString& message, qint64 nowMs)
{
    kind.lastSeen = nowMs;
    ++kind.inWindow;
    if (!kind.held && kind.inWindow <= kind.burst)
        return true;
    hold(kind, type, kind.leftOut == 0 ? quotedOutside(message) : QString(), 1);
    return false;
}

void LogGuard::hold(Kind& kind, QtMsgType type, const QString& first, qint64 lines)
{
    kind.held = true;
    if (kind.leftOut == 0) {
        kind.first = first;
        kind.type = type;
    }
    kind.leftOut += lines;
}

void LogGuard::close(Kind& kind, qint64 nowMs, QVector<Summary>* due)
{
    tell(kind, due);
    // A kind that came more often than the burst stays held through the next window; once a
    // window has passed with fewer lines, the burst is over and the kind is free again.
    const bool flooding = kind.inWindow > kind.burst && nowMs < kind.windowStart + 2 * c_windowMs;
    kind.held = flooding;
    kind.windowStart = flooding ? kind.windowStart + c_windowMs : nowMs;
    kind.inWindow = 0;
    kind.leftOut = 0;
    kind.first.clear();
}

void LogGuard::tell(const Kind& kind, QVector<Summary>* due)
{
    if (kind.leftOut == 0)
        return;
    if (kind.role == Role::Line) {
        // A summary is a line of its category too, so many held kinds cannot flood it either.
        const auto lines = m_index.constFind(standInKey(Role::CategoryLines, kind.category));
        if (lines != m_index.cend()) {
            Kind& category = *lines.value();
            if (category.held || ++category.inWindow > category.burst) {
                hold(category, kind.type, kind.first, kind.leftOut);
                return;
            }
        }
    }
    due->append(summary(kind));
}

bool LogGuard::isForgotten(const Kind& kind, qint64 nowMs)
{
    // A free kind not seen for a window is forgotten; one that keeps coming is remembered, so
    // its lines never count as new kinds of its category.
    return !kind.held && nowMs >= kind.lastSeen + c_windowMs;
}

LogGuard::Kinds::iterator LogGuard::find(const QString& key, qint64 nowMs, QVector<Summary>* due)
{
    const auto hit = m_index.constFind(key);
    if (hit == m_index.cend())
        return m_kinds.end();
    const Kinds::iterator kind = hit.value();
    if (nowMs >= kind->windowStart + c_windowMs)
        close(*kind, nowMs, due);
    if (isForgotten(*kind, nowMs)) {
        forget(kind);
        return m_kinds.end();
    }
    m_kinds.splice(m_kinds.begin(), m_kinds, kind);
    return kind;
}

LogGuard::Kinds::iterator LogGuard::insert(const QString& key, QtMsgType type, const char* category,
                                           Role role, qint64 nowMs, QVector<Summary>* due)
{
    while (int(m_kinds.size()) >= c_maxKinds) {
        const Kinds::iterator oldest = std::prev(m_kinds.end());
        tell(*oldest, due);
        forget(oldest);
    }
    Kind kind;
    kind.key = key;
    kind.type = type;
    kind.category = QByteArray(category ? category : "");
    kind.role = role;
    kind.burst = role == Role::CategoryLines ? c_categoryBurst : c_burst;
    kind.windowStart = nowMs;
    kind.lastSeen = nowMs;
    m_kinds.push_front(std::move(kind));
    m_index.insert(key, m_kinds.begin());
    return m_kinds.begin();
}

LogGuard::Kinds::iterator LogGuard::standIn(Role role, const char* category, QtMsgType type,
                                            qint64 nowMs, QVector<Summary>* due)
{
    const QString key = standInKey(role, QByteArray(category ? category : ""));
    const Kinds::iterator found = find(key, nowMs, due);
    return found != m_kinds.end() ? found : insert(key, type, category, role, nowMs, due);
}

QString LogGuard::standInKey(Role role, const QByteArray& category)
{
    // Characters no kind's key begins with.
    return QLatin1Char(role == Role::NewKinds ? '\x1e' : '\x1d') + QLatin1String(category);
}

void LogGuard::forget(Kinds::iterator kind)
{
    m_index.remove(kind->key);
    m_kinds.erase(kind);
}

LogGuard::Summary LogGuard::summary(const Kind& kind)
{
    QString pattern;
    switch (kind.role) {
    case Role::Line:
        pattern = QStringLiteral("%1 lines of one kind left out (more than %2 in %3 s), the first: "
                                 "%4");
        break;
    case Role::NewKinds:
        pattern = QStringLiteral("%1 lines of new kinds left out (more than %2 new kinds in %3 s), "
                                 "the first: %4");
        break;
    case Role::CategoryLines:
        pattern = QStringLiteral("%1 lines of many kinds left out (more than %2 lines of the "
                                 "category in %3 s), the first: %4");
        break;
    }
    // One multi-argument arg() substitutes all fields in one pass, so a "%1" in the first text
    // stays as it is.
    return {kind.type, kind.category,
            pattern.arg(QString::number(kind.leftOut), QString::number(kind.burst),
                        QString::number(c_windowMs / 1000), kind.first)};
}
