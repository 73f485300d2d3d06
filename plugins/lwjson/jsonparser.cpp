#include "jsonparser.h"

#include "datasets/outsidetext.h"
#include "lwjslogging.h"

#include <QHash>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>

#include <vector>

namespace {
// The JSON parser's own nesting limit.
constexpr size_t c_maxNesting = 1024;

int hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Reads the JSON string whose opening quote is at pos and returns its decoded text; pos ends on
// the closing quote. False when the string does not end.
bool readString(const QByteArray& json, int& pos, QString& text)
{
    const char* const bytes = json.constData();
    const int size = json.size();
    text.clear();
    int runStart = ++pos;
    for (; pos < size; ++pos) {
        const char c = bytes[pos];
        if (c == '"') {
            text.append(QString::fromUtf8(bytes + runStart, pos - runStart));
            return true;
        }
        if (c != '\\')
            continue;
        text.append(QString::fromUtf8(bytes + runStart, pos - runStart));
        if (++pos >= size)
            return false;
        switch (bytes[pos]) {
        case 'b':
            text.append(QLatin1Char('\b'));
            break;
        case 'f':
            text.append(QLatin1Char('\f'));
            break;
        case 'n':
            text.append(QLatin1Char('\n'));
            break;
        case 'r':
            text.append(QLatin1Char('\r'));
            break;
        case 't':
            text.append(QLatin1Char('\t'));
            break;
        case 'u': {
            int code = 0;
            int digits = 0;
            for (; digits < 4 && pos + 1 < size; ++digits) {
                const int v = hexValue(bytes[pos + 1]);
                if (v < 0)
                    break;
                code = code * 16 + v;
                ++pos;
            }
            if (digits == 4)
                text.append(QChar(ushort(code)));
            break;
        }
        default:
            text.append(QLatin1Char(bytes[pos]));
            break;
        }
        runStart = pos + 1;
    }
    return false;
}
} // namespace

const QString JsonParser::mc_singleBackslash = QStringLiteral("[^\\\\]\\\\[^\\\\]");

JsonParser::JsonParser(QObject* parent) : QObject(parent) {}

int JsonParser::escapeSingleBackslashes(QString& text)
{
    const QChar backslash = QLatin1Char('\\');
    const int length = text.size();
    int lone = 0;
    for (int i = 1; i + 1 < length; ++i) {
        if (text.at(i) == backslash && text.at(i - 1) != backslash && text.at(i + 1) != backslash)
            ++lone;
    }
    if (lone == 0)
        return 0;

    QString escaped;
    escaped.reserve(length + lone);
    for (int i = 0; i < length; ++i) {
        const QChar c = text.at(i);
        escaped.append(c);
        if (c == backslash && i > 0 && i + 1 < length && text.at(i - 1) != backslash &&
            text.at(i + 1) != backslash)
            escaped.append(backslash);
    }
    text = escaped;
    return lone;
}

bool JsonParser::findDuplicateKey(const QByteArray& json, QString* key, int* offset)
{
    struct Level
    {
        bool isObject;
        bool expectKey;
        // Member names seen so far, each with whether its value is an object or array.
        QHash<QString, bool> keys;
        QString current;
    };
    std::vector<Level> levels;
    QString text;
    for (int pos = 0; pos < json.size(); ++pos) {
        switch (json.at(pos)) {
        case '"': {
            const int start = pos;
            if (!readString(json, pos, text))
                return false;
            if (!levels.empty() && levels.back().isObject && levels.back().expectKey) {
                Level& level = levels.back();
                level.expectKey = false;
                // Only an earlier object or array is lost; a repeated plain value is harmless.
                if (level.keys.value(text)) {
                    *key = text;
                    *offset = start;
                    return true;
                }
                level.keys.insert(text, false);
                level.current = text;
            }
            break;
        }
        case '{':
        case '[':
            // The parser gives up beyond this depth and reads nothing further.
            if (levels.size() >= c_maxNesting)
                return false;
            if (!levels.empty() && levels.back().isObject && !levels.back().expectKey)
                levels.back().keys.insert(levels.back().current, true);
            levels.push_back({json.at(pos) == '{', json.at(pos) == '{', {}, {}});
            break;
        case '}':
        case ']':
            if (!levels.empty())
                levels.pop_back();
            break;
        case ',':
            if (!levels.empty() && levels.back().isObject)
                levels.back().expectKey = true;
            break;
        default:
            break;
        }
    }
    return false;
}

void JsonParser::receiveJson(const QByteArray& json)
{
    qCDebug(lcLwjs) << "Received json: " << quotedOutside(json).toUtf8();

    // The text ends at the first NUL byte, like a C string.
    const int nul = json.indexOf('\0');
    const QString received = QString::fromUtf8(nul < 0 ? json : json.left(nul));

    QString text = received;
    if (escapeSingleBackslashes(text) > 0)
        qCWarning(lcLwjs)
            << "unescaped backslashes in json aren't allowed. We use a workarround for this :(";

    const QByteArray utf8 = text.toUtf8();
    QString duplicate;
    int duplicateOffset = 0;
    if (findDuplicateKey(utf8, &duplicate, &duplicateOffset)) {
        qCWarning(lcLwjs)
            << QStringLiteral("lwJson parsing error: %1 at %2: %3")
                   .arg(QStringLiteral("duplicate key \"%1\"").arg(quotedOutside(duplicate)),
                        QString::number(duplicateOffset), quotedOutside(received));
        emit jsonParsed(QVariantMap());
        return;
    }

    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(utf8, &error);
    if (error.error != QJsonParseError::NoError) {
        qCWarning(lcLwjs) << QStringLiteral("lwJson parsing error: %1 at %2: %3")
                                 .arg(error.errorString(), QString::number(error.offset),
                                      quotedOutside(received));
    }

    emit jsonParsed(document.object().toVariantMap());
}
