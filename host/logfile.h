#pragma once

#include <QDateTime>
#include <QIODevice>
#include <QMap>
#include <QObject>
#include <QString>
#include <QVariant>

#include <functional>

class QFile;

// The file sink: writes one dated line per message into the log file, moves the previous
// file aside at every start and renews the file when the size limit would be passed.
class LogFile : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY(LogFile)

public:
    static constexpr quint64 c_defaultMaxSize = 52428800;

    explicit LogFile(QObject* parent = nullptr);
    ~LogFile() override;

    // Reads section "logfile" and opens the file.
    void configure(QMap<QString, QVariant>* configuration);
    void open();
    void write(QtMsgType type, const QMessageLogContext& context, const QString& message);

    // Clock seam: the time written into every line and the date of a "[date]" copy.
    void setClock(std::function<QDateTime()> clock);

    // One line of the file as written at time.
    static QByteArray line(const QDateTime& time, QtMsgType type, const char* category,
                           const QString& message);

private:
    void moveAside();
    // Opens the file again after a failure, appending to what may be there by now.
    void reopen();
    // Once a second: tries a file that could not be opened again, and begins one anew that was
    // removed or moved away.
    void lookAgain();
    // The open file was removed: checked at every line, so no line goes into a file nobody can
    // read any more. One moved away is still read where it went; it is seen within a second.
    bool isRemoved() const;
    bool openFile(QIODevice::OpenMode mode);
    bool writeLine(QtMsgType type, const char* category, const QString& message);

    QString filename;
    QString oldcopy;
    quint64 maxSize = c_defaultMaxSize;
    quint64 written = 0;
    QFile* file = nullptr;

    std::function<QDateTime()> now;
    bool moveFailureReported = false;
    bool openFailureReported = false;
    bool writeFailureReported = false;
    // While the file cannot be opened or written (no descriptor left, a full disk), lines are
    // lost; the file is tried again at most once a second, and the first line that reaches it
    // says how many are missing since when.
    QDateTime lastLook;
    QDateTime failingSince;
    quint64 lost = 0;
    // The file ends inside a line that a failed write left unfinished.
    bool lineCut = false;
};
