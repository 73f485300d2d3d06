#pragma once

#include <QString>
#include <QStringList>
#include <QVector>
#include <QtGlobal>

// Collects the messages of one logging category while it lives, so a test can compare exactly
// which lines a processor wrote (Qt's test logger would only tell whether a line came).
class LogCapture
{
public:
    explicit LogCapture(const char* category) : category(category)
    {
        entries().clear();
        previous = qInstallMessageHandler(&LogCapture::handle);
    }
    ~LogCapture() { qInstallMessageHandler(previous); }
    Q_DISABLE_COPY(LogCapture)

    // The messages of that category at that level, as the message handler received them.
    QStringList lines(QtMsgType type) const
    {
        QStringList result;
        for (const Entry& entry : entries()) {
            if (entry.type == type && entry.category == QLatin1String(category)) {
                result << entry.message;
            }
        }
        return result;
    }

    void clear() { entries().clear(); }

    // A text as the debug stream writes it when it is streamed as one value.
    static QString quoted(const QString& text)
    {
        QString escaped = text;
        escaped.replace(QLatin1Char('\\'), QLatin1String("\\\\"));
        escaped.replace(QLatin1Char('"'), QLatin1String("\\\""));
        escaped.replace(QLatin1Char('\n'), QLatin1String("\\n"));
        return QLatin1Char('"') + escaped + QLatin1Char('"');
    }

private:
    struct Entry
    {
        QtMsgType type;
        QString category;
        QString message;
    };

    static QVector<Entry>& entries()
    {
        static QVector<Entry> all;
        return all;
    }

    static void handle(QtMsgType type, const QMessageLogContext& context, const QString& message)
    {
        entries().append({type, QString::fromLatin1(context.category), message});
    }

    const char* category;
    QtMessageHandler previous = nullptr;
};
