#pragma once

#include <QList>
#include <QMutex>
#include <QMutexLocker>
#include <QString>
#include <QStringList>
#include <QtGlobal>

// Collects the log messages of a test while it lives, of every category or of one, so the test
// can compare exactly which lines came and how often (Qt's test logger only tells whether a line
// came). Code under test may log from threads of its own, so appending is guarded.
// Captures nest: the innermost one collects until it is gone.
class LogCapture
{
public:
    struct Entry
    {
        QtMsgType type;
        QString category;
        QString message;
        // The place in the message context: what the log guard tells kinds apart by.
        QByteArray file;
        int line;
        QByteArray function;
    };

    // What goes on to the handler that was installed before (the test logger) besides being
    // collected: by default nothing, so expected warnings do not clutter the test output.
    enum class PassOn
    {
        Nothing,
        AllButDebug
    };

    explicit LogCapture(const char* category = nullptr, PassOn passOn = PassOn::Nothing)
        : m_category(category), m_passOn(passOn)
    {
        QMutexLocker lock(&mutex());
        m_outer = current();
        const QtMessageHandler before = qInstallMessageHandler(&LogCapture::handle);
        m_previous = m_outer ? m_outer->m_previous : before;
        current() = this;
    }
    ~LogCapture()
    {
        QMutexLocker lock(&mutex());
        current() = m_outer;
        if (!m_outer)
            qInstallMessageHandler(m_previous);
    }
    Q_DISABLE_COPY(LogCapture)

    QList<Entry> entries() const
    {
        QMutexLocker lock(&mutex());
        return m_entries;
    }

    // The messages at that level, in the order they came.
    QStringList lines(QtMsgType type) const
    {
        QStringList result;
        for (const Entry& entry : entries()) {
            if (entry.type == type)
                result << entry.message;
        }
        return result;
    }

    // How many messages at that level contain the text.
    int count(QtMsgType type, const QString& contains) const
    {
        int n = 0;
        for (const Entry& entry : entries()) {
            if (entry.type == type && entry.message.contains(contains))
                ++n;
        }
        return n;
    }

    // How many messages of any level contain the text.
    int count(const QString& contains) const
    {
        int n = 0;
        for (const Entry& entry : entries()) {
            if (entry.message.contains(contains))
                ++n;
        }
        return n;
    }

    void clear()
    {
        QMutexLocker lock(&mutex());
        m_entries.clear();
    }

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
    static QMutex& mutex()
    {
        static QMutex guard;
        return guard;
    }

    static LogCapture*& current()
    {
        static LogCapture* capture = nullptr;
        return capture;
    }

    static void handle(QtMsgType type, const QMessageLogContext& context, const QString& message)
    {
        QtMessageHandler passOnTo = nullptr;
        {
            QMutexLocker lock(&mutex());
            LogCapture* capture = current();
            if (!capture)
                return;
            if (!capture->m_category || qstrcmp(context.category, capture->m_category) == 0)
                capture->m_entries.append({type, QString::fromLatin1(context.category), message,
                                           QByteArray(context.file), context.line,
                                           QByteArray(context.function)});
            if (capture->m_passOn == PassOn::AllButDebug && type != QtDebugMsg)
                passOnTo = capture->m_previous;
        }
        // Outside the lock: the test logger may take locks of its own.
        if (passOnTo)
            passOnTo(type, context, message);
    }

    const char* m_category;
    PassOn m_passOn;
    LogCapture* m_outer = nullptr;
    QtMessageHandler m_previous = nullptr;
    QList<Entry> m_entries;
};
