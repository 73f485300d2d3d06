/*
 * Reads and writes a simple ini format and finds configuration text in three places. readIniFile
 * and writeIniFile share iniSection and iniLineParts. Before writing anything, the writer checks
 * every entry with readsBack against those same parsers, so what it writes reads back as the same
 * map. readConfiguration derives a suffix from the file name and tries three sources in turn,
 * stopping at the first that yields text: a command-line argument, the named file, and the
 * installation's configuration directory. That directory and the optimiser directories come from
 * an ini file below SystemRoot, read through readIniFile; open and read failures go to
 * EventManager::critical and become false.
 */
#include "kestrum/configuration.h"

#include "kestrum/eventmanager.h"
#include "outsidetext/outsidetext.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QIODevice>
#include <QRegularExpression>
#include <QTextStream>

namespace Kestrum {

namespace {

// The parts of one ini line as the reader takes them: split at "=", or, without "=", at every
// single blank or tab.
QStringList iniLineParts(const QString& line)
{
    // A single blank or tab, so a run of blanks gives empty parts: "a  b" splits into "a", "",
    // "b".
    static const QRegularExpression blank(QStringLiteral("[ \t]"));
    // An "=" anywhere wins over blanks: "k=a b" gives "k" and "a b", and "a=b=c" gives three
    // parts, of which the reader keeps the first two.
    QStringList parts = line.split(QLatin1Char('='));
    if (parts.size() == 1)
        parts = line.split(blank);
    return parts;
}

// The section name that the reader takes from a line, or a null text for a line that names no
// section.
QString iniSection(const QString& line)
{
    // Only the first character decides. Brackets are then removed wherever they stand, so "[a]b]"
    // names section "ab".
    if (!line.startsWith(QLatin1Char('[')))
        return QString();
    QString section = line;
    section.remove(QLatin1Char('['));
    section.remove(QLatin1Char(']'));
    return section;
}

// Whether the reader gives back this section, name and value from the lines the writer makes of
// them. An empty value comes back as no entry, which reads as the same empty text.
bool readsBack(const QString& section, const QString& name, const QString& value)
{
    // A line break in any part would end the written line early and begin another one.
    if (section.contains(QLatin1Char('\n')) || section.contains(QLatin1Char('\r')) ||
        name.contains(QLatin1Char('\n')) || name.contains(QLatin1Char('\r')) ||
        value.contains(QLatin1Char('\n')) || value.contains(QLatin1Char('\r')))
        return false;
    // Catches brackets inside the name: section "a]b" gives the line "[a]b]", which reads back as
    // "ab" and is refused.
    const QString sectionLine = (QLatin1Char('[') + section + QLatin1Char(']')).trimmed();
    if (section.isEmpty() || iniSection(sectionLine) != section)
        return false;
    // A name starting with "[" would read as a section. A name with a leading blank, or a value
    // with a trailing one, loses it to the trim and fails the comparison below.
    const QString line = (name + QLatin1Char('\t') + value).trimmed();
    if (name.isEmpty() || !iniSection(line).isNull())
        return false;
    // Name "k" with value "x y" gives "k\tx y", split at blanks into three parts. Value "a=b"
    // splits at "=" into "k\ta" and "b". Both are refused.
    const QStringList parts = iniLineParts(line);
    if (value.isEmpty())
        return parts.size() == 1 && parts.at(0) == name;
    return parts.size() == 2 && parts.at(0) == name && parts.at(1) == value;
}

// The installation's ini file below "SystemRoot". Without that variable this platform has no
// such installation, so nothing is looked up in the root of the file system.
QString brimtorIniFile()
{
    const QString systemRoot = qEnvironmentVariable("SystemRoot");
    if (systemRoot.isEmpty())
        return QString();
    // SysWOW64 is looked at before system32; the first that holds a regular file wins.
    for (const char* folder : {"SysWOW64", "system32"}) {
        const QString path = systemRoot + QDir::separator() + QLatin1String(folder) +
                             QDir::separator() + QStringLiteral("brimtor.ini");
        if (QFileInfo(path).isFile())
            return path;
    }
    return QString();
}

// Without a drive the path would start with ":", which names the program's built-in resources
// rather than a directory of the installation.
bool isResourcePath(const QString& path)
{
    return path.startsWith(QLatin1Char(':'));
}

// False when no ini file is found or it cannot be opened; readIniFile closes the file and reports
// its own failures.
bool readBrimtorIni(QMap<QString, QVariant>& values)
{
    const QString path = brimtorIniFile();
    if (path.isEmpty())
        return false;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return false;
    return readIniFile(file, values);
}

QString fileContent(QFile& file)
{
    // Text after the first zero byte is dropped: "abc", a zero byte, then "def" gives "abc".
    QByteArray bytes = file.readAll();
    const int zero = bytes.indexOf('\0');
    if (zero >= 0)
        bytes.truncate(zero);
    return QString::fromUtf8(bytes);
}

// Steps shared by the argument and local lookups: the name as given, else next to the program.
bool readNamedFile(QString& configuration, const QString& fileName, const QString& source)
{
    try {
        QString name = fileName;
        // The name is tried as given, relative to the working directory, then in the program's
        // directory. If neither exists the result is false without a report, so readConfiguration
        // moves on; only an existing file that cannot be opened is reported.
        if (!QFileInfo::exists(name)) {
            name = QCoreApplication::applicationDirPath() + QDir::separator() + fileName;
            if (!QFileInfo::exists(name))
                return false;
        }
        QFile file(name);
        if (!file.open(QIODevice::ReadOnly))
            throw QStringLiteral("could not open file '%1' for reading").arg(name);
        configuration = fileContent(file);
        return true;
    } catch (const QString& failure) {
        EventManager::critical(source, failure);
        return false;
    }
}

bool optimizerDirectory(QString& path, const QString& section)
{
    // Cleared first, so every failure leaves an empty path.
    path.clear();
    QMap<QString, QVariant> values;
    if (!readBrimtorIni(values))
        return false;
    // DRIVE "D" with PATH "data/x" gives "D:/data/x" before separators are replaced. A missing
    // DRIVE gives ":/...", which isResourcePath refuses.
    QString directory = values.value(section + QStringLiteral("/DRIVE")).toString() +
                        QStringLiteral(":/") +
                        values.value(section + QStringLiteral("/PATH")).toString();
    directory.replace(QLatin1Char('/'), QDir::separator());
    if (isResourcePath(directory) || !QFileInfo(directory).isDir())
        return false;
    path = directory;
    return true;
}

} // namespace

bool readIniFile(QIODevice& device, QMap<QString, QVariant>& values)
{
    try {
        // This early failure leaves the device open; once reading has begun, the device is closed
        // on success and on failure alike.
        if (!device.isOpen() || !device.isReadable())
            throw QStringLiteral("device not open for reading");
        QTextStream stream(&device);
        QString section;
        while (!stream.atEnd()) {
            const QString line = stream.readLine().trimmed();
            const QString named = iniSection(line);
            if (!named.isNull()) {
                section = named;
                continue;
            }
            const QStringList parts = iniLineParts(line);
            // Lines before the first section and lines with fewer than two parts are dropped. A
            // repeated name replaces its earlier value, so the last one wins.
            if (!section.isEmpty() && parts.size() >= 2)
                values.insert(section + QLatin1Char('/') + parts.at(0), parts.at(1));
        }
        const bool failed = stream.status() != QTextStream::Ok;
        device.close();
        if (failed)
            throw QStringLiteral("failed to read the device");
        return true;
    } catch (const QString& failure) {
        EventManager::critical(QStringLiteral("readIniFile"), failure);
        return false;
    }
}

bool writeIniFile(QIODevice& device, const QMap<QString, QVariant>& values)
{
    try {
        if (!device.isOpen() || !device.isWritable())
            throw QStringLiteral("device not open for writing");

        // Sections in ascending order; entries of one section in reverse key order.
        QMap<QString, QList<QPair<QString, QString>>> sections;
        // Every entry is checked before the stream writes anything, so one refused entry leaves
        // the device without new text.
        for (auto it = values.cbegin(); it != values.cend(); ++it) {
            const QStringList parts = it.key().split(QLatin1Char('/'));
            // Keys without "/" are skipped without a report.
            if (parts.size() < 2)
                continue;
            const QString value = it.value().toString();
            // An entry the reader would take apart could start a section or set a key of its
            // own: nothing is written then, so the file stays as it was.
            if (!readsBack(parts.at(0), parts.at(1), value)) {
                device.close();
                throw QStringLiteral("entry %1 not written: its name or value would not read "
                                     "back from the file")
                    .arg(escapedOutside(it.key()));
            }
            // The map runs in ascending key order and each entry is prepended, so every section
            // comes out reversed: "S/a" and "S/b" are written as b, then a.
            sections[parts.at(0)].prepend({parts.at(1), value});
        }

        QTextStream stream(&device);
        const QString lineEnd = QStringLiteral("\r\n");
        for (auto it = sections.cbegin(); it != sections.cend(); ++it) {
            // Each line ends with CR LF, and an empty line follows each section.
            stream << '[' << it.key() << ']' << lineEnd;
            for (const auto& entry : it.value())
                stream << entry.first << '\t' << entry.second << lineEnd;
            stream << lineEnd;
        }
        // Flushing first makes buffered text reach the device, so a failed write shows in the
        // status read next.
        stream.flush();
        const bool failed = stream.status() != QTextStream::Ok;
        device.close();
        if (failed)
            throw QStringLiteral("failed to write the device");
        return true;
    } catch (const QString& failure) {
        EventManager::critical(QStringLiteral("writeIniFile"), failure);
        return false;
    }
}

bool readConfigurationFromArgumentFile(QString& configuration, const QString& suffix)
{
    configuration.clear();
    const QString mark = QLatin1Char('.') + suffix;
    // Argument 0 is the program itself.
    const QStringList arguments = QCoreApplication::arguments().mid(1);
    for (const QString& argument : arguments) {
        // Suffix "xml" with argument "/tmp/run.xml.bak" is cut after the last ".xml", giving
        // "/tmp/run.xml". Only the first argument holding the mark is tried; if its file is
        // missing, later arguments are not looked at.
        const int at = argument.lastIndexOf(mark, -1, Qt::CaseSensitive);
        if (at < 0)
            continue;
        return readNamedFile(configuration, argument.left(at + mark.size()),
                             QStringLiteral("readConfigurationFromArgumentFile"));
    }
    return false;
}

bool readConfigurationFromLocalFile(QString& configuration, const QString& fileName)
{
    configuration.clear();
    if (fileName.isEmpty())
        return false;
    return readNamedFile(configuration, fileName, QStringLiteral("readConfigurationFromLocalFile"));
}

bool readConfigurationFromBrimtorConfig(QString& configuration, const QString& fileName)
{
    configuration.clear();
    if (fileName.isEmpty())
        return false;
    try {
        QMap<QString, QVariant> values;
        if (!readBrimtorIni(values))
            return false;
        // A missing DRIVE makes the path start with ":", which is refused. A path that does not
        // exist gives false without a report.
        const QString path = values.value(QStringLiteral("CONFIG_PATH/DRIVE")).toString() +
                             QLatin1Char(':') + QDir::separator() +
                             values.value(QStringLiteral("CONFIG_PATH/PATH")).toString() +
                             QDir::separator() + fileName;
        if (isResourcePath(path) || !QFileInfo::exists(path))
            return false;
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly))
            throw QStringLiteral("could not open file '%1' for reading").arg(path);
        configuration = fileContent(file);
        return true;
    } catch (const QString& failure) {
        EventManager::critical(QStringLiteral("readConfigurationFromBrimtorConfig"), failure);
        return false;
    }
}

bool readConfiguration(QString& configuration, const QString& fileName)
{
    configuration.clear();
    if (fileName.isEmpty())
        return false;
    // The suffix comes from the base name's last dot: "cfg/app.conf" gives "conf". A name without
    // a dot gives an empty suffix, so the mark is "." and any argument containing a dot matches.
    const QString baseName = QFileInfo(fileName).fileName();
    const int dot = baseName.lastIndexOf(QLatin1Char('.'));
    const QString suffix = dot < 0 ? QString() : baseName.mid(dot + 1);
    // Short-circuits: the first source that returns true supplies the text, and each one clears
    // configuration before it tries.
    return readConfigurationFromArgumentFile(configuration, suffix) ||
           readConfigurationFromLocalFile(configuration, fileName) ||
           readConfigurationFromBrimtorConfig(configuration, fileName);
}

bool kandrelOptimizerPath(QString& path)
{
    // Reads DRIVE and PATH of the ini section SELVANE_DATA_PATH; kandrelAuditPath does the same
    // with AUDIT_PATH.
    return optimizerDirectory(path, QStringLiteral("SELVANE_DATA_PATH"));
}

bool kandrelAuditPath(QString& path)
{
    return optimizerDirectory(path, QStringLiteral("AUDIT_PATH"));
}

bool kandrelOptimizerRegistry(QHash<QString, QVariant>& values, SelvaneRegistrySection section)
{
    values.clear();
    try {
        // Every listed enumerator returns true with an empty hash. A value outside the enumeration
        // falls through to the throw, is reported, and gives false.
        switch (section) {
        case SelvaneRegistrySection::Current:
        case SelvaneRegistrySection::General:
        case SelvaneRegistrySection::Network:
        case SelvaneRegistrySection::ColorBoardSize:
        case SelvaneRegistrySection::ColorProductSize:
            // This platform has no native settings store of the optimiser: no values.
            return true;
        }
        throw QStringLiteral("invalid section name to access optimizer's registry setting");
    } catch (const QString& failure) {
        EventManager::critical(QStringLiteral("kandrelOptimizerRegistry"), failure);
        return false;
    }
}

} // namespace Kestrum
