/*
 * Turns one framed message into a map. parse() passes ASCII text without NUL bytes or backslashes
 * straight through. Any other text is cut at its first NUL, decoded as UTF-8, has its lone
 * backslashes doubled and is encoded again. A duplicate key rejects the whole message with an
 * empty map before Qt's parser sees it, while a parse error is only logged. The optional LineBurst
 * arguments only decide whether a warning is written now. receiveJson() wraps parse() for callers
 * that use signals.
 */
#include "jsonparser.h"

#include "datasets/jsonguard.h"
#include "lineburst.h"
#include "lwjslogging.h"
#include "outsidetext/outsidetext.h"
#include "pluginapi/accountlines.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>

namespace {
// Whether a line of that kind is to be written now.
bool tell(LineBurst* lines)
{
    // Without a burst counter every line is written; with one, begins() decides.
    return !lines || lines->begins();
}

bool isPlainAscii(const QByteArray& bytes)
{
    for (const char c : bytes) {
        const auto byte = static_cast<unsigned char>(c);
        // A backslash makes the text not plain, so the repair step still runs on any text that has
        // one.
        if (byte == 0 || byte >= 0x80 || c == '\\')
            return false;
    }
    return true;
}
} // namespace

const QString JsonParser::mc_singleBackslash = QStringLiteral("[^\\\\]\\\\[^\\\\]");

JsonParser::JsonParser(QObject* parent) : QObject(parent) {}
int JsonParser::escapeSingleBackslashes(QString& text)
{
    const QChar backslash = QLatin1Char('\\');
    const int length = text.size();
    int lone = 0;
    // This first pass only counts, so text with no lone backslash is returned as it is, without a
    // copy. The first and last characters are skipped because each lacks a neighbour on one side.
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
        // Neighbours are checked in the original text, so "a\b\c" becomes "a\\b\\c" and 2 is
        // returned.
        if (c == backslash && i > 0 && i + 1 < length && text.at(i - 1) != backslash &&
            text.at(i + 1) != backslash)
            escaped.append(backslash);
    }
    text = escaped;
    return lone;
}

void JsonParser::receiveJson(const QByteArray& json)
{
    emit jsonParsed(parse(json));
}

QVariantMap JsonParser::parse(const QByteArray& json, LineBurst* errors, LineBurst* repairs)
{
    qCDebug(lcLwjs) << "Received json: " << boundedOutsideBytes(json);

    // The usual message is plain ASCII without NUL bytes or backslashes: its text is its bytes,
    // and there is nothing to cut or repair, so the round trip through a string is skipped.
    const bool plain = isPlainAscii(json);
    QString received;
    QByteArray utf8 = json;
    if (!plain) {
        // The text ends at the first NUL byte, like a C string.
        const int nul = json.indexOf('\0');
        received = QString::fromUtf8(nul < 0 ? json : json.left(nul));

        QString text = received;
        if (escapeSingleBackslashes(text) > 0 && tell(repairs))
            qCWarning(lcLwjs)
                << "unescaped backslashes in json aren't allowed. We use a workarround for this :(";
        utf8 = text.toUtf8();
    }
    // Built only when a warning is written; for plain input, decoding it as Latin-1 gives exactly
    // its bytes.
    const auto receivedText = [&] { return plain ? QString::fromLatin1(json) : received; };

    QString duplicate;
    int duplicateOffset = 0;
    if (findDuplicateKey(utf8, &duplicate, &duplicateOffset)) {
        if (tell(errors))
            qCAccountWarning(lcLwjs)
                << QStringLiteral("lwJson parsing error: %1 at %2: %3")
                       .arg(QStringLiteral("duplicate key %1").arg(boundedOutside(duplicate)),
                            QString::number(duplicateOffset), boundedOutside(receivedText()));
        return QVariantMap();
    }

    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(utf8, &error);
    if (error.error != QJsonParseError::NoError && tell(errors)) {
        qCAccountWarning(lcLwjs) << QStringLiteral("lwJson parsing error: %1 at %2: %3")
                                        .arg(error.errorString(), QString::number(error.offset),
                                             boundedOutside(receivedText()));
    }

    // Also reached after a parse error, where the logged warning is the only sign of it.
    return document.object().toVariantMap();
}
