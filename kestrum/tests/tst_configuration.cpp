/*
 * Tests the configuration helpers: the INI reader and writer, the XML configuration loader, the
 * lookup of a file named in program arguments, and the installation lookups that start from the
 * SystemRoot environment variable. Data-driven slots run text through readIniFile and settings
 * maps through writeIniFile, using in-memory buffers or files in a temporary folder. Both
 * functions are expected to close the device they are given. Refused or failed calls are expected
 * to report through EventManager's critical signal. The argument lookup runs in the helper
 * program, so this process's own command line plays no part.
 */
#include "kestrum/configuration.h"
#include "kestrum/eventmanager.h"
#include "tests/support/testdeadline.h"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

using Kestrum::EventManager;
using Settings = QMap<QString, QVariant>;

namespace {

// A device whose every write fails, as a full disk does.
class FailingDevice : public QIODevice
{
protected:
    // Reads fail too, but only writeIniFile is ever run on this device, so the tests exercise only
    // the failing write.
    qint64 readData(char*, qint64) override { return -1; }
    qint64 writeData(const char*, qint64) override { return -1; }
};

} // namespace

class TestConfiguration : public QObject
{
    Q_OBJECT
private slots:
    // Expected results from the first row, as the text shows them. "ignored=1" comes before any
    // section and is dropped. "log=*.debug=false" keeps only the field between the first two "="
    // signs. "  a = b  " loses its outer blanks but keeps the inner ones, giving key "a " and
    // value " b". "[a]b]" drops its brackets and names section "ab". "two  blanks" takes the empty
    // field between its two blanks as the value. Lines starting with ";" or "#" are plain keys,
    // not comments. A second "log" under another section does not replace "core/log".
    void readIni_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<Settings>("expected");

        QTest::newRow("sections and forms")
            << QByteArray("ignored=1\n[core]\nlog=*.debug=false\n  a = b  \n[a]b]\nx\ty\n"
                          "two  blanks\none word\n\n;c=d\n#e f\nlog=again\n")
            << Settings{{"core/log", "*.debug"}, {"core/a ", " b"}, {"ab/log", "again"},
                        {"ab/x", "y"},           {"ab/two", ""},    {"ab/one", "word"},
                        {"ab/;c", "d"},          {"ab/#e", "f"}};
        // Section and key case are kept as written, and the "\r" of each CRLF line end is not part
        // of the value.
        QTest::newRow("crlf and case")
            << QByteArray("[Core]\r\nKey=Value\r\n") << Settings{{"Core/Key", "Value"}};
        // Empty input still counts as a successful read, giving an empty map.
        QTest::newRow("empty") << QByteArray() << Settings{};
    }

    void readIni()
    {
        QFETCH(QByteArray, text);
        QFETCH(Settings, expected);
        QBuffer buffer(&text);
        QVERIFY(buffer.open(QIODevice::ReadOnly));
        Settings values;
        QVERIFY(Kestrum::readIniFile(buffer, values));
        QCOMPARE(values, expected);
        // readIniFile closes the device when it is done, even though the caller opened it.
        QVERIFY(!buffer.isOpen());
    }

    void writeIni()
    {
        QByteArray bytes;
        QBuffer buffer(&bytes);
        QVERIFY(buffer.open(QIODevice::WriteOnly));
        QVERIFY(Kestrum::writeIniFile(
            buffer, Settings{{"b/x", 1}, {"a/y", "2"}, {"a/z", "3"}, {"nosection", "n"}}));
        QVERIFY(!buffer.isOpen());
        QCOMPARE(bytes, QByteArray("[a]\r\nz\t3\r\ny\t2\r\n\r\n[b]\r\nx\t1\r\n\r\n"));
    }

    // Each row gives the map to write, whether the write succeeds, the map read back from the
    // file, and the exact bytes expected in the file.
    void roundTrip_data()
    {
        QTest::addColumn<Settings>("values");
        QTest::addColumn<bool>("written");
        QTest::addColumn<Settings>("readBack");
        QTest::addColumn<QByteArray>("fileText");

        // The double 2.5 comes back as the string "2.5", because the reader yields only text.
        QTest::newRow("plain values")
            << Settings{{"s/a", "1"}, {"s/b", "word"}, {"t/c", 2.5}} << true
            << Settings{{"s/a", "1"}, {"s/b", "word"}, {"t/c", "2.5"}}
            << QByteArray("[s]\r\nb\tword\r\na\t1\r\n\r\n[t]\r\nc\t2.5\r\n\r\n");
        // The empty value is written as "a" and a tab, but reading it back drops "s/a", so only
        // "s/b" survives the round trip.
        QTest::newRow("empty value")
            << Settings{{"s/a", ""}, {"s/b", "x"}} << true << Settings{{"s/b", "x"}}
            << QByteArray("[s]\r\nb\tx\r\na\t\r\n\r\n");
        // Whatever the reader would take apart is refused, and nothing is written: a line
        // break, "[" or "=" must not open a section or set a key of its own.
        const Settings none;
        const QByteArray empty;
        QTest::newRow("line break in a value")
            << Settings{{"s/a", "1\r\n[evil]\r\nkey\t2"}} << false << none << empty;
        QTest::newRow("line break in a name")
            << Settings{{"s/b\n[x]", "v"}} << false << none << empty;
        QTest::newRow("line break in a section")
            << Settings{{"o\nk/n", "v"}} << false << none << empty;
        // One bad entry refuses the whole map: "s/a" is valid, yet the file stays empty.
        QTest::newRow("empty name")
            << Settings{{"s/a", "1"}, {"s/", "[hack]"}} << false << none << empty;
        QTest::newRow("blank name") << Settings{{"s/ ", "k=1"}} << false << none << empty;
        QTest::newRow("name starts a section") << Settings{{"s/[x", "1"}} << false << none << empty;
        QTest::newRow("name holds =") << Settings{{"s/a=b", "1"}} << false << none << empty;
        QTest::newRow("name holds a tab") << Settings{{"s/a\tb", "1"}} << false << none << empty;
        QTest::newRow("name holds a blank") << Settings{{"s/a b", "1"}} << false << none << empty;
        // A value holding "=" or a blank, or having an outer blank, is refused. The reader would
        // split or trim such a value, as the "two  blanks" and "  a = b  " lines in readIni_data
        // show.
        QTest::newRow("value holds =") << Settings{{"s/a", "b=c"}} << false << none << empty;
        QTest::newRow("value holds a blank") << Settings{{"s/a", "b c"}} << false << none << empty;
        QTest::newRow("value with an outer blank")
            << Settings{{"s/a", "b "}} << false << none << empty;
        // An empty section name, or a "]" inside one, is refused like a bad key name.
        QTest::newRow("empty section") << Settings{{"/a", "1"}} << false << none << empty;
        QTest::newRow("section holds a bracket")
            << Settings{{"s]/a", "1"}} << false << none << empty;
    }

    void roundTrip()
    {
        QFETCH(Settings, values);
        QFETCH(bool, written);
        QFETCH(Settings, readBack);
        QFETCH(QByteArray, fileText);
        // The spy is set up before the write, so the single refusal report is caught.
        QSignalSpy critical(Kestrum::EventManager::instance(),
                            QOverload<const QString&>::of(&Kestrum::EventManager::critical));
        QTemporaryDir folder;
        QFile file(folder.filePath("t.ini"));
        QVERIFY(file.open(QIODevice::WriteOnly));
        QCOMPARE(Kestrum::writeIniFile(file, values), written);
        // writeIniFile closes the file it was handed. The file is then reopened read-only so the
        // same object can be checked.
        QVERIFY(!file.isOpen());
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll(), fileText);
        // readAll left the position at the end. Without the seek, readIniFile would see no bytes,
        // and rows with a good write would read back empty.
        file.seek(0);
        Settings read;
        QVERIFY(Kestrum::readIniFile(file, read));
        QCOMPARE(read, readBack);
        if (!written) {
            // A refused write gives exactly one critical report, and its text names the map as not
            // written.
            CORVANE_TRY_COMPARE(critical.count(), 1);
            QVERIFY(critical.at(0).at(0).toString().contains(QLatin1String("not written")));
        }
    }

    // Four calls fail here: read and write on a closed buffer, a write on a read-only buffer, and
    // a write on a device whose writes return -1. Each failure adds one critical report, so four
    // in all.
    void unusableDevice_fails()
    {
        QSignalSpy spy(EventManager::instance(),
                       QOverload<const QString&>::of(&EventManager::critical));
        Settings values;
        QBuffer closed;
        QVERIFY(!Kestrum::readIniFile(closed, values));
        QVERIFY(!Kestrum::writeIniFile(closed, Settings{{"a/b", "c"}}));

        QBuffer readOnly;
        QVERIFY(readOnly.open(QIODevice::ReadOnly));
        QVERIFY(!Kestrum::writeIniFile(readOnly, Settings{{"a/b", "c"}}));

        FailingDevice failing;
        QVERIFY(failing.open(QIODevice::ReadWrite));
        QVERIFY(!Kestrum::writeIniFile(failing, Settings{{"a/b", "c"}}));
        CORVANE_TRY_COMPARE(spy.count(), 4);
    }

    void readConfiguration()
    {
        QTemporaryDir folder;
        const QString path = folder.filePath("local.xml");
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        // The 14 bytes are "<C>" (3), two UTF-8 bytes for one character (2), "</C>" (4), a NUL (1)
        // and "tail" (4). The expected text stops before the NUL, so nothing after it is kept.
        file.write(QByteArray("<C>\xc3\xa4</C>\0tail", 14));
        file.close();
        QString text = QStringLiteral("old");
        QVERIFY(Kestrum::readConfiguration(text, path));
        QCOMPARE(text, QStringLiteral("<C>\u00e4</C>"));

        // A missing file makes the call fail and empties the text, so the earlier content does not
        // linger.
        QVERIFY(!Kestrum::readConfiguration(text, folder.filePath("missing.xml")));
        QVERIFY(text.isEmpty());
        QVERIFY(!Kestrum::readConfiguration(text, QString()));
        QVERIFY(!Kestrum::readConfigurationFromLocalFile(text, QString()));
    }

    // The program's arguments are its own, so the lookup runs in a helper process.
    void argumentFile()
    {
        // Only x.ini is created, while the helper is given x.ini.bak among its arguments. The ini
        // lookup still succeeds and prints the content of x.ini. The xml lookup with the same
        // arguments prints "false" and empty text.
        QTemporaryDir folder;
        QFile file(folder.filePath("x.ini"));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("[a]\nb=c");
        file.close();
        QProcess helper;
        helper.start(QStringLiteral(KESTRUM_HELPER),
                     QStringList{"config", "ini", "other", folder.filePath("x.ini.bak")});
        QVERIFY(helper.waitForFinished(CorvaneTest::deadline()));
        QCOMPARE(helper.exitCode(), 0);
        QCOMPARE(helper.readAllStandardOutput(), QByteArray("true\n[a]\nb=c\n"));

        helper.start(QStringLiteral(KESTRUM_HELPER),
                     QStringList{"config", "xml", folder.filePath("x.ini.bak")});
        QVERIFY(helper.waitForFinished(CorvaneTest::deadline()));
        QCOMPARE(helper.readAllStandardOutput(), QByteArray("false\n\n"));
    }

    void installationLookups()
    {
        QTemporaryDir root;
        // With SystemRoot empty, every lookup fails. path and text are preset to "x" to show that
        // a failed lookup clears them.
        qputenv("SystemRoot", QByteArray());
        QString text = QStringLiteral("x");
        QString path = QStringLiteral("x");
        QVERIFY(!Kestrum::kandrelAuditPath(path));
        QVERIFY(path.isEmpty());
        QVERIFY(!Kestrum::kandrelOptimizerPath(path));
        QVERIFY(!Kestrum::readConfigurationFromBrimtorConfig(text, QStringLiteral("c.xml")));
        QVERIFY(text.isEmpty());

        // With an installation ini file, a directory that exists is found.
        QVERIFY(QDir(root.path()).mkpath("system32"));
        QVERIFY(QDir(root.path()).mkpath("C:/audit"));
        QFile ini(root.filePath("system32/brimtor.ini"));
        QVERIFY(ini.open(QIODevice::WriteOnly));
        // The ini file sets DRIVE to the folder path plus "/C" and PATH to "audit". The expected
        // result is DRIVE, then ":/", then PATH: the folder path followed by "/C:/audit". That
        // directory is created just above.
        ini.write("[AUDIT_PATH]\nDRIVE=" + QFile::encodeName(root.path()) + "/C\nPATH=audit\n");
        ini.close();
        qputenv("SystemRoot", QFile::encodeName(root.path()));
        QVERIFY(Kestrum::kandrelAuditPath(path));
        QCOMPARE(path, root.path() + QStringLiteral("/C:/audit"));
        // The same ini file gives no optimizer path, so the call fails and clears the path found
        // before.
        QVERIFY(!Kestrum::kandrelOptimizerPath(path));
        QVERIFY(path.isEmpty());
        // Unsetting SystemRoot keeps this setting out of any lookup made later in this process.
        qunsetenv("SystemRoot");

        QHash<QString, QVariant> values{{"k", 1}};
        // For the Network section the call succeeds and empties the map, which held one entry
        // beforehand. A section made from the value 9 is refused.
        QVERIFY(
            Kestrum::kandrelOptimizerRegistry(values, Kestrum::SelvaneRegistrySection::Network));
        QVERIFY(values.isEmpty());
        QVERIFY(!Kestrum::kandrelOptimizerRegistry(values, Kestrum::SelvaneRegistrySection(9)));
    }
};

QTEST_GUILESS_MAIN(TestConfiguration)
#include "tst_configuration.moc"
