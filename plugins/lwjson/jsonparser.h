#pragma once

#include <QByteArray>
#include <QObject>
#include <QString>
#include <QVariantMap>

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

    // Finds the first member name that stands again in one object after an object or array
    // value, scanning in one pass and tolerating malformed text. The JSON parser leaks such an
    // earlier value, so these messages are refused before they reach it; a repeated name after
    // a plain value is left to the parser, which keeps the last value.
    static bool findDuplicateKey(const QByteArray& json, QString* key, int* offset);

public slots:
    void receiveJson(const QByteArray& json);

signals:
    // Always emitted; the map is empty when the message was not a JSON object.
    void jsonParsed(const QVariantMap& data);
};
