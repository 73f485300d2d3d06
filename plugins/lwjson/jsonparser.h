#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QVariantMap>

class LineBurst;

// Parses one framed message into a variant map. Some machines write Windows paths with single
// backslashes, which JSON does not allow; those are doubled before parsing.
class JsonParser : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY(JsonParser)

public:
    explicit JsonParser(QObject* parent = nullptr);

    // A backslash with a character other than a backslash on each side.
    static const QString mc_singleBackslash;

    // Doubles every lone backslash in one pass; returns the number doubled.
    static int escapeSingleBackslashes(QString& text);

    // What receiveJson() tells, without an object: the map is empty when the message was not a
    // JSON object. The lines for a message that does not parse and for a repair are gathered in
    // `errors` and `repairs` when given (a receiver's connections share them), else written.
    static QVariantMap parse(const QByteArray& json, LineBurst* errors = nullptr,
                             LineBurst* repairs = nullptr);

public slots:
    void receiveJson(const QByteArray& json);

signals:
    // Always emitted; the map is empty when the message was not a JSON object.
    void jsonParsed(const QVariantMap& data);
};
