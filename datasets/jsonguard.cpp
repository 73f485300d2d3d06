#include "jsonguard.h"

#include <QSet>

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

// Moves pos from the opening quote of a JSON string to its closing quote without decoding it
// (an escape never hides a quote other than the escaped one). False when the string does not
// end.
bool skipString(const QByteArray& json, int& pos)
{
    const char* const bytes = json.constData();
    const int size = json.size();
    for (++pos; pos < size; ++pos) {
        const char c = bytes[pos];
        if (c == '"')
            return true;
        if (c == '\\' && ++pos >= size)
            return false;
    }
    return false;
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

bool findDuplicateKey(const QByteArray& json, QString* key, int* offset)
{
    struct Level
    {
        bool isObject;
        bool expectKey;
        // Member names seen so far whose value is an object or array.
        QSet<QString> keys;
        QString current;
    };
    std::vector<Level> levels;
    // A message nests a few levels deep: one allocation for them rather than one per level.
    levels.reserve(8);
    QString text;
    // Looked at for every byte of every message: no call per byte.
    const char* const bytes = json.constData();
    const int size = json.size();
    for (int pos = 0; pos < size; ++pos) {
        switch (bytes[pos]) {
        case '"': {
            const int start = pos;
            // Only member names are compared: other strings are passed over undecoded.
            if (levels.empty() || !levels.back().isObject || !levels.back().expectKey) {
                if (!skipString(json, pos))
                    return false;
                break;
            }
            if (!readString(json, pos, text))
                return false;
            Level& level = levels.back();
            level.expectKey = false;
            // Only an earlier object or array is lost; a repeated plain value is harmless, so
            // only names with such a value are remembered.
            if (level.keys.contains(text)) {
                *key = text;
                *offset = start;
                return true;
            }
            level.current = text;
            break;
        }
        case '{':
        case '[':
            // The parser gives up beyond this depth and reads nothing further.
            if (levels.size() >= c_maxNesting)
                return false;
            if (!levels.empty() && levels.back().isObject && !levels.back().expectKey)
                levels.back().keys.insert(levels.back().current);
            levels.push_back({bytes[pos] == '{', bytes[pos] == '{', {}, {}});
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
