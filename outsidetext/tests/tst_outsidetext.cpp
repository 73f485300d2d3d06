#include "outsidetext/outsidetext.h"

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
        const QString q = QStringLiteral("\"");
        QTest::newRow("short") << QByteArray("table1") << QStringLiteral("\"table1\"");
        QTest::newRow("empty") << QByteArray() << QStringLiteral("\"\"");
        QTest::newRow("exactly the limit") << thousand << q + QString::fromLatin1(thousand) + q;
        QTest::newRow("one over") << thousand + 'b'
                                  << q + QString::fromLatin1(thousand) + q + "... (1001 bytes)";
        QTest::newRow("two megabytes")
            << QByteArray(2000000, 'x') << q + QString(1000, 'x') + q + "... (2000000 bytes)";
        // 600 three-byte characters: 1,800 bytes but only 600 characters, nothing to cut.
        const QByteArray euros = QString(600, QChar(0x20AC)).toUtf8();
        QTest::newRow("multi-byte under the limit") << euros << q + QString(600, QChar(0x20AC)) + q;
        const QByteArray manyEuros = QString(1500, QChar(0x20AC)).toUtf8();
        QTest::newRow("multi-byte over the limit")
            << manyEuros << q + QString(1000, QChar(0x20AC)) + q + "... (4500 bytes)";
        // A quote inside cannot end the quote early, nor a line feed begin a line of its own.
        QTest::newRow("quotes and backslashes")
            << QByteArray("a\" is \\ b") << QStringLiteral("\"a\\\" is \\\\ b\"");
        QTest::newRow("line feed and controls")
            << QByteArray("x\n2026-01-01 WARNING ostrel: forged\r\t\x1b\x7f")
            << QStringLiteral("\"x\\n2026-01-01 WARNING ostrel: forged\\r\\t\\u001b\\u007f\"");
        // The escapes come after the cut: the 1,000 characters are those the peer sent.
        QTest::newRow("escapes beyond the limit")
            << QByteArray(999, 'a') + "\"\"\""
            << q + QString(999, 'a') + "\\\"" + q + "... (1002 bytes)";
    }

    void quotesBytes()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(QString, expected);
        QCOMPARE(quotedOutside(bytes), expected);
    }

    void quotesText()
    {
        QCOMPARE(quotedOutside(QStringLiteral("abc")), QStringLiteral("\"abc\""));
        QCOMPARE(quotedOutside(QStringLiteral("a\u2028b\u0085")),
                 QStringLiteral("\"a\\u2028b\\u0085\""));
        QCOMPARE(quotedOutside(QString(1200, 'z')),
                 "\"" + QString(1000, 'z') + "\"... (1200 characters)");
        // A pair of surrogates that the cut would split is left out whole.
        const QString pairAtTheCut = QString(999, 'z') + QString::fromUcs4(U"\U0001F600") + "z";
        QCOMPARE(quotedOutside(pairAtTheCut), "\"" + QString(999, 'z') + "\"... (1002 characters)");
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
