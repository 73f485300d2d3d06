#include "datasets/outsidetext.h"

#include <QtTest>

class TestOutsideText : public QObject
{
    Q_OBJECT

private slots:
    void quotesBytes_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QString>("expected");

        const QByteArray thousand(1000, 'a');
        QTest::newRow("short") << QByteArray("{\"table\":1}") << QStringLiteral("{\"table\":1}");
        QTest::newRow("exactly the limit") << thousand << QString::fromLatin1(thousand);
        QTest::newRow("one over") << thousand + 'b'
                                  << QString::fromLatin1(thousand) + "... (1001 bytes)";
        QTest::newRow("two megabytes")
            << QByteArray(2000000, 'x') << QString(1000, 'x') + "... (2000000 bytes)";
        // 600 three-byte characters: 1,800 bytes but only 600 characters, nothing to cut.
        const QByteArray euros = QString(600, QChar(0x20AC)).toUtf8();
        QTest::newRow("multi-byte under the limit") << euros << QString(600, QChar(0x20AC));
        const QByteArray manyEuros = QString(1500, QChar(0x20AC)).toUtf8();
        QTest::newRow("multi-byte over the limit")
            << manyEuros << QString(1000, QChar(0x20AC)) + "... (4500 bytes)";
    }

    void quotesBytes()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(QString, expected);
        QCOMPARE(quotedOutside(bytes), expected);
    }

    void quotesText()
    {
        QCOMPARE(quotedOutside(QStringLiteral("abc")), QStringLiteral("abc"));
        QCOMPARE(quotedOutside(QString(1200, 'z')), QString(1000, 'z') + "... (1200 characters)");
    }

    void masksUrlPasswords_data()
    {
        QTest::addColumn<QString>("url");
        QTest::addColumn<QString>("expected");

        QTest::newRow("plain") << "http://user:secret@proxy:3128"
                               << "http://user:****@proxy:3128";
        QTest::newRow("slash in password") << "http://user:se/cr/et@proxy:3128"
                                           << "http://user:****@proxy:3128";
        QTest::newRow("at in password") << "http://user:se@cr@et@proxy:3128/"
                                        << "http://user:****@proxy:3128/";
        QTest::newRow("colon in password") << "https://user:a:b:c@proxy"
                                           << "https://user:****@proxy";
        QTest::newRow("all three") << "http://u:/@:x@proxy:8080"
                                   << "http://u:****@proxy:8080";
        QTest::newRow("no scheme") << "user:pw@proxy:3128"
                                   << "user:****@proxy:3128";
        QTest::newRow("no user information") << "http://proxy:3128/a"
                                             << "http://proxy:3128/a";
        QTest::newRow("user without password") << "http://user@proxy:3128"
                                               << "http://user@proxy:3128";
        QTest::newRow("not a url") << "12345"
                                   << "12345";
    }

    void masksUrlPasswords()
    {
        QFETCH(QString, url);
        QFETCH(QString, expected);
        QCOMPARE(maskedUrl(url), expected);
    }
};

QTEST_APPLESS_MAIN(TestOutsideText)
#include "tst_outsidetext.moc"
