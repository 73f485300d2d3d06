#include "logfile.h"

#include "messagehandler.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>

#include <cerrno>
#include <cstring>

#include <sys/stat.h>
#include <unistd.h>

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
    // Where the stop's deadline writes when the sinks are busy or gone.
    MessageHandler::setDeadlineFile(filename);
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
    lineCut = false;
    openFile(QIODevice::Truncate);
}

void LogFile::reopen()
{
    const QDir dir = QFileInfo(filename).absoluteDir();
    if (!dir.exists())
        QDir().mkpath(dir.absolutePath());
    openFile(QIODevice::Append);
}

void LogFile::lookAgain()
{
    if (!file->isOpen()) {
        reopen();
        return;
    }
    lastLook = now();
    // Removed with its folder, or moved away by hand: lines written on would reach nobody.
    struct stat open = {};
    struct stat named = {};
    if (::fstat(file->handle(), &open) == 0 && open.st_nlink > 0 &&
        ::stat(QFile::encodeName(filename).constData(), &named) == 0 &&
        named.st_dev == open.st_dev && named.st_ino == open.st_ino)
        return;
    file->close();
    reopen();
    if (file->isOpen())
        writeLine(QtWarningMsg, "logfile",
                  QStringLiteral("The log file %1 was removed or moved away; it is begun anew")
                      .arg(filename));
}

bool LogFile::isRemoved() const
{
    struct stat open = {};
    return file->isOpen() && ::fstat(file->handle(), &open) == 0 && open.st_nlink == 0;
}

bool LogFile::openFile(QIODevice::OpenMode mode)
{
    lastLook = now();
    // Unbuffered: every line is flushed at once anyway, and a line that cannot be written is
    // lost whole instead of waiting in a buffer to come out later in pieces.
    if (file->open(QIODevice::WriteOnly | QIODevice::Text | QIODevice::Unbuffered | mode)) {
        openFailureReported = false;
        return true;
    }
    if (failingSince.isNull())
        failingSince = lastLook;
    // Reported once; messages still reach the console while the file stays closed.
    if (!openFailureReported) {
        openFailureReported = true;
        qCWarning(lcLogFile) << QStringLiteral("Opening the log file %1 failed: %2")
                                    .arg(filename, file->errorString());
    }
    return false;
}

void LogFile::write(QtMsgType type, const QMessageLogContext& context, const QString& message)
{
    if (!file)
        return;
    if (quint64(message.size()) + written > maxSize)
        open();
    else if (qAbs(lastLook.msecsTo(now())) >= 1000 || isRemoved())
        lookAgain();
    // A file that could not be opened still counts its messages, so the renewal comes when it
    // would have come.
    written += quint64(message.size());

    if (file->isOpen() && lost > 0) {
        const QString missing =
            QStringLiteral("%1 messages are missing from the log file: it could not be written "
                           "from %2 on")
                .arg(QString::number(lost),
                     failingSince.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")));
        if (writeLine(QtWarningMsg, "logfile", missing)) {
            lost = 0;
            failingSince = QDateTime();
            writeFailureReported = false;
        }
    }
    if (!file->isOpen() || !writeLine(type, context.category, message)) {
        ++lost;
        if (failingSince.isNull())
            failingSince = now();
    }
}

QByteArray LogFile::line(const QDateTime& time, QtMsgType type, const char* category,
                         const QString& message)
{
    const QString categoryName = category ? QString::fromLatin1(category) : QString();
    // One multi-argument arg() substitutes all fields in one pass, so a "%1" inside the message
    // stays as it is.
    return QStringLiteral("%1 %2 %3: %4\n")
        .arg(time.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")), MessageHandler::levelWord(type),
             categoryName, MessageHandler::oneLine(message))
        .toLocal8Bit();
}

bool LogFile::writeLine(QtMsgType type, const char* category, const QString& message)
{
    QByteArray line = LogFile::line(now(), type, category, message);
    // A line that a full disk cut short is ended first, so this one stands on a line of its own.
    if (lineCut)
        line.prepend('\n');
    // Written through the descriptor, so a short write is seen with its reason.
    const int fd = file->handle();
    qint64 done = 0;
    while (done < line.size()) {
        const ssize_t n = ::write(fd, line.constData() + done, size_t(line.size() - done));
        if (n > 0) {
            done += n;
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        const QString reason = n < 0 ? QString::fromLocal8Bit(std::strerror(errno))
                                     : QStringLiteral("nothing was written");
        lineCut = lineCut || done > 0;
        if (!writeFailureReported) {
            writeFailureReported = true;
            qCWarning(lcLogFile)
                << QStringLiteral("Writing the log file %1 failed: %2").arg(filename, reason);
        }
        return false;
    }
    lineCut = false;
    return true;
}
