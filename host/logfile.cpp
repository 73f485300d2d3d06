#include "logfile.h"

#include "messagehandler.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QTextStream>

Q_LOGGING_CATEGORY(lcLogFile, "logfile")

namespace {
const QString c_defaultFilename = QStringLiteral("/var/log/corvane/corvane.log");
const QString c_defaultOldcopy = QStringLiteral("/var/log/corvane/corvane.lastlog");
} // namespace

LogFile::LogFile(QObject* parent)
    : QObject(parent), now([] { return QDateTime::currentDateTime(); })
{
}

LogFile::~LogFile()
{
    delete file;
}

void LogFile::setClock(std::function<QDateTime()> clock)
{
    now = std::move(clock);
}

void LogFile::configure(QMap<QString, QVariant>* configuration)
{
    const QVariantMap section =
        configuration ? configuration->value(QStringLiteral("logfile")).toMap() : QVariantMap();
    filename = section.value(QStringLiteral("filename"), c_defaultFilename).toString();
    oldcopy = section.value(QStringLiteral("oldcopy"), c_defaultOldcopy).toString();

    maxSize = c_defaultMaxSize;
    if (section.contains(QStringLiteral("maxSize"))) {
        const QVariant value = section.value(QStringLiteral("maxSize"));
        bool ok = false;
        const uint parsed = value.toString().trimmed().toUInt(&ok);
        if (ok) {
            maxSize = parsed;
        } else {
            // A limit of 0 would renew the file at every message and destroy the logs.
            qCWarning(lcLogFile) << QStringLiteral("maxSize \"%1\" is not a number, using %2")
                                        .arg(value.toStringList().join(QLatin1Char(',')),
                                             QString::number(c_defaultMaxSize));
        }
    }
    open();
}

void LogFile::moveAside()
{
    QString copy = oldcopy;
    copy.replace(QLatin1String("[date]"), now().date().toString(QStringLiteral("yyyy-MM-dd")));
    if (QFile::exists(copy))
        QFile::remove(copy);
    if (QFile::rename(filename, copy))
        return;
    // A rename fails across file systems: copy and delete instead, so the previous log is
    // kept rather than truncated by the open that follows.
    if (QFile::copy(filename, copy) && QFile::remove(filename))
        return;
    if (!moveFailureReported) {
        moveFailureReported = true;
        qCWarning(lcLogFile) << QStringLiteral(
                                    "Keeping the previous log %1 as %2 failed; it is overwritten")
                                    .arg(filename, copy);
    }
}

void LogFile::open()
{
    if (file)
        file->close();

    if (QFile::exists(filename))
        moveAside();

    const QDir dir = QFileInfo(filename).absoluteDir();
    if (!dir.exists() && !QDir().mkpath(dir.absolutePath()))
        qCWarning(lcLogFile) << "Creating" << dir.absolutePath() << "failed.";

    if (!file)
        file = new QFile;
    file->setFileName(filename);
    written = 0;
    if (file->open(QIODevice::WriteOnly | QIODevice::Text | QIODevice::Truncate)) {
        openFailureReported = false;
        return;
    }
    // Reported once; messages still reach the console while the file stays closed.
    if (!openFailureReported) {
        openFailureReported = true;
        qCWarning(lcLogFile) << QStringLiteral("Opening the log file %1 failed: %2")
                                    .arg(filename, file->errorString());
    }
}

void LogFile::write(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    if (!file)
        return;
    if (quint64(message.size()) + written > maxSize)
        open();
    // A file that could not be opened still counts its messages, so the next renewal tries
    // again instead of leaving the file closed for the rest of the run.
    written += quint64(message.size());
    if (!file->isOpen())
        return;

    const QString category = context.category ? QString::fromLatin1(context.category) : QString();
    QTextStream stream(file);
    // One multi-argument arg() substitutes all fields in one pass, so a "%1" inside the message
    // stays as it is.
    stream << QStringLiteral("%1 %2 %3: %4\n")
                  .arg(now().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")),
                       MessageHandler::levelWord(type), category, message);
    stream.flush();
    file->flush();
}
