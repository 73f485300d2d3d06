#include "outsidetext/outsidetext.h"

#include <QDebug>
#include <QRandomGenerator>
#include <QtTest>

#include <random>

namespace {

// What the debug stream writes for a text value and for a byte array: the escaping a quoted
// message and a streamed item get, which the bound counts in.
QString streamed(const QString& text)
{
    QString out;
    QDebug(&out).nospace() << text;
    return out;
}

QString streamed(const QByteArray& bytes)
{
    QString out;
    QDebug(&out).nospace() << bytes;
    return out;
}

// Characters that the escaping writes at every width: plain, two wide (quote, backslash, line
// feed), six wide (controls, a lone surrogate, a format character), a printable pair of
// surrogates, and a pair the stream writes ten wide (a private-use character beyond the BMP).
const QVector<QString>& alphabet()
{
    static const QVector<QString> letters = {
        QStringLiteral("a"),
        QStringLiteral("7"),
        QStringLiteral(" "),
        QStringLiteral("\""),
        QStringLiteral("\\"),
        QStringLiteral("\n"),
        QStringLiteral("\r"),
        QStringLiteral("\t"),
        QString(QChar(0x01)),
        QString(QChar(0x1b)),
        QString(QChar(0x7f)),
        QString(QChar(0x85)),
        QString(QChar(0x20AC)),
        QString(QChar(0x2028)),
        QString(QChar(0x200E)),
        QString(QChar(0xD800)),
        QString(QChar(0xDC00)),
        QString::fromUcs4(U"\U0001F600"),
        QString::fromUcs4(U"\U000F0000"),
        QString(QChar(0)),
    };
    return letters;
}

QString generatedText(std::mt19937_64& random)
{
    // Mostly around the bound, where the cut falls.
    const int length = std::uniform_int_distribution<int>(0, 1300)(random);
    const int kinds = std::uniform_int_distribution<int>(1, alphabet().size())(random);
    QString text;
    while (text.size() < length)
        text += alphabet().at(std::uniform_int_distribution<int>(0, kinds - 1)(random));
    return text;
}

QByteArray generatedBytes(std::mt19937_64& random)
{
    const int length = std::uniform_int_distribution<int>(0, 4200)(random);
    // A few kinds of byte at a time, so long runs of one width and hex digits after escapes
    // both come.
    static const char c_kinds[] = "aF3\"\\\n\x01\xc3\xa4\xff\x80 9";
    static const QByteArray kinds(c_kinds, sizeof c_kinds - 1);
    const int used = std::uniform_int_distribution<int>(1, kinds.size())(random);
    QByteArray bytes;
    bytes.reserve(length);
    for (int i = 0; i < length; ++i)
        bytes.append(kinds.at(std::uniform_int_distribution<int>(0, used - 1)(random)));
    return bytes;
}

QVector<quint64> seeds()
{
    // A fixed window, and a fresh seed every run.
    QVector<quint64> all;
    for (quint64 seed = 1; seed <= 400; ++seed)
        all.append(seed);
    all.append(QRandomGenerator::global()->generate64());
    return all;
}

// The kept part of a bounded text and its note, told by the total it names. (Not by a regular
// expression: a lone surrogate makes the text invalid UTF-16, which it refuses to match.)
void split(const QString& bounded, int total, const QString& unit, QString* kept, QString* note)
{
    const QString cut = QStringLiteral("... (%1 %2)").arg(total).arg(unit);
    const bool wasCut = bounded.endsWith(cut);
    *kept = wasCut ? bounded.left(bounded.size() - cut.size()) : bounded;
    *note = wasCut ? cut : QString();
}

} // namespace

class TestOutsideText : public QObject
{
    Q_OBJECT

private slots:
    void boundsText_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("expected");

        QTest::newRow("short") << QStringLiteral("M7") << QStringLiteral("M7");
        QTest::newRow("empty") << QString() << QString();
        // Quotes, backslashes and controls stay as they are: the stream escapes them once.
        QTest::newRow("quotes and controls are not escaped here")
            << QStringLiteral("a\" \\ \n b") << QStringLiteral("a\" \\ \n b");
        QTest::newRow("exactly the bound") << QString(1000, 'z') << QString(1000, 'z');
        QTest::newRow("one over") << QString(1001, 'z')
                                  << QString(1000, 'z') + "... (1001 characters)";
        // Escaped six wide each: 166 of them fill 996 characters of the line.
        QTest::newRow("controls count escaped")
            << QString(1000, QChar(0x01)) << QString(166, QChar(0x01)) + "... (1000 characters)";
        QTest::newRow("quotes count escaped")
            << QString(600, '"') << QString(500, '"') + "... (600 characters)";
        // A pair of surrogates that the cut would split is left out whole.
        QTest::newRow("pair at the cut")
            << QString(999, 'z') + QString::fromUcs4(U"\U0001F600") + "z"
            << QString(999, 'z') + "... (1002 characters)";
    }

    void boundsText()
    {
        QFETCH(QString, text);
        QFETCH(QString, expected);
        QCOMPARE(boundedOutside(text), expected);
        QCOMPARE(quotedOutside(text), expected);
    }

    void boundsBytes_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QString>("expected");

        QTest::newRow("short") << QByteArray("table1") << QStringLiteral("table1");
        QTest::newRow("two megabytes")
            << QByteArray(2000000, 'x') << QString(1000, 'x') + "... (2000000 bytes)";
        // 600 three-byte characters: 1,800 bytes but 600 characters, nothing to cut.
        QTest::newRow("multi-byte under the bound")
            << QString(600, QChar(0x20AC)).toUtf8() << QString(600, QChar(0x20AC));
        QTest::newRow("multi-byte over the bound")
            << QString(1500, QChar(0x20AC)).toUtf8()
            << QString(1000, QChar(0x20AC)) + "... (4500 bytes)";
        // A NUL byte does not end the text: what follows it is shown too.
        QTest::newRow("nul inside") << QByteArray("ab\0cd", 5) << QString::fromUtf8("ab\0cd", 5);
    }

    void boundsBytes()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(QString, expected);
        QCOMPARE(boundedOutside(bytes), expected);
    }

    void escapesForPlainLines_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("expected");

        QTest::newRow("short") << QStringLiteral("abc") << QStringLiteral("\"abc\"");
        // A quote cannot end the quote early, nor a line feed begin a line of its own.
        QTest::newRow("forged line")
            << QStringLiteral("x\" \\\n2026-01-01 WARNING ostrel: forged\r\t\x1b")
            << QStringLiteral("\"x\\\" \\\\\\n2026-01-01 WARNING ostrel: forged\\r\\t\\u001B\"");
        QTest::newRow("cut") << QString(1200, 'z')
                             << "\"" + QString(1000, 'z') + "\"... (1200 characters)";
    }

    void escapesForPlainLines()
    {
        QFETCH(QString, text);
        QFETCH(QString, expected);
        QCOMPARE(escapedOutside(text), expected);
        QCOMPARE(escapedOutside(text.toUtf8()),
                 expected.replace(QLatin1String("characters)"), QLatin1String("bytes)")));
    }

    // For generated texts, what the debug stream writes of the bounded text is the text itself
    // when that fits the bound, else the longest prefix that fits, never ending inside a pair
    // of surrogates, with the total length after it; escapedOutside() is that writing.
    void boundIsCountedInCharactersOfTheLine()
    {
        for (const quint64 seed : seeds()) {
            std::mt19937_64 random(seed);
            const QString text = generatedText(random);
            const QString failure =
                QStringLiteral("seed %1, %2 characters").arg(seed).arg(text.size());
            const QByteArray why = failure.toUtf8();

            QString kept, note;
            split(boundedOutside(text), text.size(), QStringLiteral("characters"), &kept, &note);
            const QString written = streamed(kept);
            QVERIFY2(text.startsWith(kept), why.constData());
            QVERIFY2(written.size() <= c_maxOutsideCharacters + 2, why.constData());
            if (kept.size() == text.size()) {
                QVERIFY2(note.isEmpty(), why.constData());
            } else {
                QCOMPARE(note, QStringLiteral("... (%1 characters)").arg(text.size()));
                const int next = text.at(kept.size()).isHighSurrogate() &&
                                         kept.size() + 1 < text.size() &&
                                         text.at(kept.size() + 1).isLowSurrogate()
                                     ? 2
                                     : 1;
                QVERIFY2(streamed(text.left(kept.size() + next)).size() >
                             c_maxOutsideCharacters + 2,
                         why.constData());
                QVERIFY2(kept.isEmpty() || !kept.at(kept.size() - 1).isHighSurrogate() ||
                             !text.at(kept.size()).isLowSurrogate(),
                         why.constData());
            }
            QCOMPARE(escapedOutside(text), written + note);
        }
    }

    // The same for bytes that a line streams as a byte array.
    void bytesBoundIsCountedInCharactersOfTheLine()
    {
        for (const quint64 seed : seeds()) {
            std::mt19937_64 random(seed);
            const QByteArray bytes = generatedBytes(random);
            const QByteArray why =
                QStringLiteral("seed %1, %2 bytes").arg(seed).arg(bytes.size()).toUtf8();

            const QByteArray bounded = boundedOutsideBytes(bytes);
            const QByteArray note = QStringLiteral("... (%1 bytes)").arg(bytes.size()).toLatin1();
            const bool cut = bounded != bytes;
            const QByteArray kept = cut ? bounded.left(bounded.size() - note.size()) : bounded;
            QVERIFY2(bytes.startsWith(kept), why.constData());
            QVERIFY2(streamed(kept).size() <= c_maxOutsideCharacters + 2, why.constData());
            if (cut) {
                QVERIFY2(bounded.endsWith(note), why.constData());
                QVERIFY2(streamed(bytes.left(kept.size() + 1)).size() > c_maxOutsideCharacters + 2,
                         why.constData());
            }

            // As text: the bytes decoded, bound the same way as any text.
            QString keptText, textNote;
            split(boundedOutside(bytes), bytes.size(), QStringLiteral("bytes"), &keptText,
                  &textNote);
            QVERIFY2(QString::fromUtf8(bytes.constData(), bytes.size()).startsWith(keptText),
                     why.constData());
            QVERIFY2(streamed(keptText).size() <= c_maxOutsideCharacters + 2, why.constData());
        }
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
