#include "kestrum/utilities.h"

#include "kestrum/coreapplication_p.h"

#include <QDateTime>
#include <QDir>
#include <QEventLoop>
#include <QFileInfo>
#include <QTimer>

#include <climits>

namespace Kestrum {

QString uid()
{
    return QString::number(QDateTime::currentMSecsSinceEpoch());
}

QString convertToFileName(const QString& text, const QMap<QString, QString>& replacements)
{
    QString name = text.simplified();
    for (auto it = replacements.cbegin(); it != replacements.cend(); ++it)
        name.replace(it.key(), it.value(), Qt::CaseSensitive);

    QString cleaned;
    cleaned.reserve(name.size());
    for (const QChar c : qAsConst(name)) {
        if (c.unicode() > 31)
            cleaned.append(c);
    }

    static const QString removed = QStringLiteral("\\/:;*?\"<>|='`");
    for (const QChar c : removed)
        cleaned.remove(c);
    static const QString underscored = QStringLiteral(" #@&$%~()!][{}");
    for (const QChar c : underscored)
        cleaned.replace(c, QLatin1Char('_'));

    return cleaned.split(QLatin1Char('_'), Qt::SkipEmptyParts).join(QLatin1Char('_'));
}

bool removePath(const QString& path)
{
    // Without a trailing separator the directory has a name to be removed by, and a link named
    // "link/" stays a link instead of leading into the directory it points to.
    const QString cleaned = QDir::cleanPath(path);
    const QFileInfo info(cleaned);
    if (!info.isDir() || info.isSymLink())
        return QFile::remove(cleaned);

    bool allRemoved = true;
    // System is needed to see broken links; devices, pipes and sockets are left alone.
    const QFileInfoList entries = QDir(cleaned).entryInfoList(
        QDir::Files | QDir::Dirs | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
        QDir::Unsorted);
    for (const QFileInfo& entry : entries) {
        if (!entry.isSymLink() && !entry.isDir() && !entry.isFile())
            continue;
        if (!removePath(entry.absoluteFilePath()))
            allRemoved = false;
    }

    QDir parent = info.absoluteDir();
    if (!parent.rmdir(info.fileName()))
        return false;
    return allRemoved;
}

bool removeDir(const QDir& directory)
{
    return removePath(directory.absolutePath());
}

void wait(unsigned int milliseconds)
{
    if (!mayWaitInEventLoop())
        return;
    const int delay = milliseconds > unsigned(INT_MAX) ? INT_MAX : int(milliseconds);
    QEventLoop loop;
    QTimer::singleShot(delay, &loop, &QEventLoop::quit);
    loop.exec();
}

bool touchFile(const QString& path)
{
    Q_UNUSED(path);
    return false;
}

bool hasAdministratorRights()
{
    return false;
}

void setQtPluginEnv(const QStringList& directories)
{
    // The plug-in search path is only set on the platform whose installations need it.
    Q_UNUSED(directories);
}

void setQtPluginEnv(int argc, char** argv)
{
    Q_UNUSED(argc);
    if (!argv || !argv[0])
        return;
    setQtPluginEnv(QStringList{QString::fromLocal8Bit(argv[0])});
}

QString pluginRootPath()
{
    return QString();
}

} // namespace Kestrum
