/*
 * Unit tests for Kestrum free functions: a time-based id, file-name cleaning, recursive removal, a
 * few platform calls and a wait. Each slot runs on its own. convertToFileName takes its rows from
 * the matching _data slot, and removePath builds its tree inside a temporary directory, so nothing
 * is left behind.
 */
#include "kestrum/utilities.h"
#include "tests/support/testdeadline.h"

#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

class TestUtilities : public QObject
{
    Q_OBJECT
private slots:
    void uid()
    {
        const qint64 before = QDateTime::currentMSecsSinceEpoch();
        bool ok = false;
        const qint64 value = Kestrum::uid().toLongLong(&ok);
        QVERIFY(ok);
        // The id must be the decimal text of a millisecond epoch time taken during the call, so it
        // lies between the clock readings made before and after it.
        QVERIFY(value >= before && value <= QDateTime::currentMSecsSinceEpoch());
    }

    void convertToFileName_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("replacementKey");
        QTest::addColumn<QString>("replacementValue");
        QTest::addColumn<QString>("expected");

        // The rows pin the cleaning rules: outer blanks are trimmed and a run of white space
        // becomes one underscore. Path separators, control characters and the listed punctuation
        // are dropped, and leading or trailing underscores go.
        QTest::newRow("words and marks") << " My File: (copy) #1 " << "" << "" << "My_File_copy_1";
        QTest::newRow("separators") << "a/b\\c" << "" << "" << "abc";
        QTest::newRow("underscores") << "__x__" << "" << "" << "x";
        QTest::newRow("control characters") << QStringLiteral("a\x01\x1f" "b") << "" << ""
                                            << "ab";
        QTest::newRow("inner white space") << "a \t\n b" << "" << "" << "a_b";
        // Replacements apply before cleaning: "to" becomes "/", the slash is then dropped, and the
        // two blanks left behind collapse into one underscore, giving "1_2".
        QTest::newRow("replacement first") << "1 to 2" << "to" << "/" << "1_2";
        // Matching is case-sensitive, so only the lower-case a is replaced.
        QTest::newRow("replacement case") << "A a" << "a" << "b" << "A_b";
        QTest::newRow("all specials") << "x;*?\"<>|='`y@&$%~!][{}z" << "" << "" << "xy_z";
    }

    void convertToFileName()
    {
        QFETCH(QString, text);
        QFETCH(QString, replacementKey);
        QFETCH(QString, replacementValue);
        QFETCH(QString, expected);
        QMap<QString, QString> replacements;
        // An empty key in a row means the map gets no entry at all.
        if (!replacementKey.isEmpty())
            replacements.insert(replacementKey, replacementValue);
        QCOMPARE(Kestrum::convertToFileName(text, replacements), expected);
    }

    void removePath()
    {
        QTemporaryDir temp;
        QVERIFY(temp.isValid());
        QDir root(temp.path());
        QVERIFY(root.mkpath("tree/sub/.hidden"));
        // Each file holds one byte, so removal has to delete files that are not empty.
        auto touch = [](const QString& path) {
            QFile file(path);
            return file.open(QIODevice::WriteOnly) && file.write("x") == 1;
        };
        QVERIFY(touch(root.filePath("tree/a")));
        QVERIFY(touch(root.filePath("tree/.b")));
        QVERIFY(touch(root.filePath("tree/sub/.hidden/c")));
        // A link to a directory outside the tree is removed, not followed.
        QVERIFY(root.mkpath("outside"));
        QVERIFY(touch(root.filePath("outside/keep")));
        QVERIFY(QFile::link(root.filePath("outside"), root.filePath("tree/sub/link")));
        // A link whose target does not exist must be removed as well, or the tree could not go.
        QVERIFY(QFile::link(root.filePath("nowhere"), root.filePath("tree/broken")));

        QVERIFY(Kestrum::removePath(root.filePath("tree")));
        QVERIFY(!QFileInfo::exists(root.filePath("tree")));
        QVERIFY(QFileInfo::exists(root.filePath("outside/keep")));

        // A path that does not exist reports failure, not success.
        QVERIFY(!Kestrum::removePath(root.filePath("missing")));
        QVERIFY(Kestrum::removeDir(QDir(root.filePath("outside"))));
        QVERIFY(!QFileInfo::exists(root.filePath("outside")));

        // A directory named with a trailing separator goes as a whole too.
        QVERIFY(root.mkpath("slash/inner"));
        QVERIFY(Kestrum::removePath(root.filePath("slash") + QLatin1Char('/')));
        QVERIFY(!QFileInfo::exists(root.filePath("slash")));
    }

    void platformOperations()
    {
        QTemporaryDir temp;
        const QString file = temp.filePath("f");
        QVERIFY(!Kestrum::touchFile(file));
        QVERIFY(!QFileInfo::exists(file));
        // These rows expect touchFile to fail and create nothing, the process to lack
        // administrator rights and the plugin root path to be empty.
        QVERIFY(!Kestrum::hasAdministratorRights());
        QVERIFY(Kestrum::pluginRootPath().isEmpty());
        const QByteArray before = qgetenv("QT_PLUGIN_PATH");
        Kestrum::setQtPluginEnv(QStringList{temp.path()});
        Kestrum::setQtPluginEnv(0, nullptr);
        // Both overloads, the list one and the count-and-pointer one given zero and null, must
        // leave QT_PLUGIN_PATH as it was.
        QCOMPARE(qgetenv("QT_PLUGIN_PATH"), before);
    }

    void wait_returnsAtOnceWithoutLibraryApplication()
    {
        QElapsedTimer timer;
        timer.start();
        // Waiting out the time would take twice the bound.
        Kestrum::wait(CorvaneTest::deadline(60000));
        QVERIFY(timer.elapsed() < CorvaneTest::deadline());
    }
};

QTEST_GUILESS_MAIN(TestUtilities)
#include "tst_utilities.moc"
