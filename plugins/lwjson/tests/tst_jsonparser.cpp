/*
 * Qt tests of JsonParser. The one-pass backslash repair is checked against a repeat-until-done
 * reference. Object parsing is checked with the warning each input must log. Further tests check
 * the debug and warning lines that quote received text, how long texts are cut in them, and the
 * time taken on half a million lone backslashes. Every parse goes through a helper that returns
 * the single emitted map, or a map with the emission count, so zero or several emissions fail the
 * comparison.
 */
#include "jsonparser.h"
#include "tests/support/logcapture.h"
#include "tests/support/testdeadline.h"

#include <QDebug>
#include <QElapsedTimer>
#include <QLoggingCategory>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTest>

namespace {
// The exact warning text compared against captured warning lines when a repair is expected.
const QString c_backslashWarning = QStringLiteral(
    "unescaped backslashes in json aren't allowed. We use a workarround for this :(");

// The plain rule, one fix at a time from the start, that the one-pass repair must match.
QString escapeOneAtATime(QString text)
{
    // Re-matches from the start after every insertion until nothing matches: "a\b\c\d" takes three
    // rounds and gives three doubled backslashes.
    const QRegularExpression pattern(JsonParser::mc_singleBackslash);
    for (QRegularExpressionMatch m = pattern.match(text); m.hasMatch(); m = pattern.match(text))
        // Beside the matched backslash: the character before it may take two UTF-16 units.
        text.insert(text.indexOf(QLatin1Char('\\'), m.capturedStart()), QLatin1Char('\\'));
    return text;
}

// An expected empty map therefore demands exactly one emission carrying an empty map, as for
// malformed input.
QVariantMap parse(const QByteArray& json)
{
    JsonParser parser;
    QSignalSpy spy(&parser, &JsonParser::jsonParsed);
    parser.receiveJson(json);
    if (spy.count() != 1)
        return {{QStringLiteral("emissions"), spy.count()}};
    return spy.at(0).at(0).toMap();
}
} // namespace

class TestJsonParser : public QObject
{
    Q_OBJECT

private slots:
    // Debug lines are off, so by default only warnings reach LogCapture; tests that check debug
    // lines turn them on and back off.
    void initTestCase() { QLoggingCategory::setFilterRules(QStringLiteral("lwjs.debug=false")); }

    // The doubled column is the count escapeSingleBackslashes returns. Runs of two or three
    // backslashes and backslashes at either end are left alone (0). Any lone backslash inside the
    // text counts, including those of \n and \" (2) and one next to a surrogate pair.
    void backslashRepair_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("doubled");

        QTest::newRow("none") << QStringLiteral("{\"a\":\"b\"}") << 0;
        QTest::newRow("windows path") << QStringLiteral("{\"p\":\"C:\\temp\"}") << 1;
        QTest::newRow("neighbouring lone backslashes") << QStringLiteral("a\\b\\c\\d") << 3;
        QTest::newRow("already doubled") << QStringLiteral("a\\\\b") << 0;
        QTest::newRow("run of three") << QStringLiteral("a\\\\\\b") << 0;
        QTest::newRow("at the start and end") << QStringLiteral("\\ab\\") << 0;
        QTest::newRow("only a backslash") << QStringLiteral("\\") << 0;
        QTest::newRow("escape sequences") << QStringLiteral("{\"a\":\"x\\ny\\\"z\"}") << 2;
        QTest::newRow("before a line break") << QStringLiteral("a\\\nb") << 1;
        QTest::newRow("beside non-latin") << QStringLiteral("\u00e4\\\U0001F600") << 1;
        QTest::newRow("after a character beyond 16 bits")
            << QStringLiteral("\U0001F600\\x\U0001F600\\\U0001F600") << 2;
        QTest::newRow("empty") << QString() << 0;
    }

    void backslashRepair()
    {
        QFETCH(QString, text);
        QFETCH(int, doubled);

        // The repair edits its argument in place, so it works on a copy and text stays intact for
        // the reference.
        QString repaired = text;
        QCOMPARE(JsonParser::escapeSingleBackslashes(repaired), doubled);
        QCOMPARE(repaired, escapeOneAtATime(text));
    }

    // An empty warning means no warning may be logged; otherwise exactly one captured warning must
    // match it.
    void parsesObjects_data()
    {
        QTest::addColumn<QByteArray>("json");
        QTest::addColumn<QVariantMap>("expected");
        QTest::addColumn<QString>("warning");

        const QVariantMap status{{QStringLiteral("table"), QStringLiteral("tmpstatus")},
                                 {QStringLiteral("data"), QVariantList{QStringLiteral("SN1"), 3}}};
        QTest::newRow("message") << QByteArray("{\"table\":\"tmpstatus\",\"data\":[\"SN1\",3]}")
                                 << status << QString();
        QTest::newRow("windows path")
            << QByteArray("{\"path\":\"C:\\temp\"}")
            << QVariantMap{{QStringLiteral("path"), QStringLiteral("C:\\temp")}}
            << c_backslashWarning;
        QTest::newRow("malformed") << QByteArray("{\"table\":\"tmpstatus\",") << QVariantMap()
                                   << QStringLiteral("lwJson parsing error: ");
        QTest::newRow("array") << QByteArray("[{\"table\":\"tmpstatus\"}]") << QVariantMap()
                               << QString();
        QTest::newRow("empty (an overflowed frame)")
            << QByteArray() << QVariantMap() << QStringLiteral("lwJson parsing error: ");
        // The explicit length keeps the embedded NUL bytes, which the C string constructor would
        // stop at.
        QTest::newRow("binary garbage")
            << QByteArray("{\xff\xfe\x01\x80}\x00\x01{", 10) << QVariantMap()
            << QStringLiteral("lwJson parsing error: ");
        // The 15-byte array keeps the bytes after the NUL, and they must not change the result.
        QTest::newRow("text ends at NUL") << QByteArray("{\"a\":1}\0garbage", 15)
                                          << QVariantMap{{QStringLiteral("a"), 1}} << QString();
        // A repeated member name after an object or array is refused: the JSON parser leaks
        // that earlier value. After a plain value the last one counts.
        QTest::newRow("repeated name after a plain value")
            << QByteArray("{\"table\":\"x\",\"table\":\"tmpstatus\",\"data\":[\"SN1\",3]}")
            << status << QString();
        // 15 is the offset of the quote that opens the third "a", the first repeat after an array.
        QTest::newRow("repeated name, plain, then an array, then again")
            << QByteArray("{\"a\":1,\"a\":[2],\"a\":3}") << QVariantMap()
            << QStringLiteral("duplicate key a at 15: ");
        // 16 is the offset of the quote opening the second "data" name.
        QTest::newRow("repeated name")
            << QByteArray("{\"data\":[\"SN1\"],\"data\":[]}") << QVariantMap()
            << QStringLiteral("lwJson parsing error: duplicate key data at 16: ");
        // After JSON unescaping both names are a backslash followed by a, so they collide even
        // though their bytes differ.
        QTest::newRow("repeated name, spelled with an escape")
            << QByteArray("{\"t\":{\"\\\\a\":[1],\"\\\\\\u0061\":1}}") << QVariantMap()
            << QStringLiteral("duplicate key");
        QTest::newRow("repeated name before malformed text")
            << QByteArray("{\"a\":[1],\"a\":[2],") << QVariantMap()
            << QStringLiteral("duplicate key");
        // Counting the outer object, the 1021 brackets and the inner object, the repeated arrays
        // sit at depth 1024.
        QTest::newRow("repeated name at the deepest level the parser reads")
            << QByteArray("{\"x\":") + QByteArray(1021, '[') + "{\"a\":[1],\"a\":[2]}" +
                   QByteArray(1021, ']') + "}"
            << QVariantMap() << QStringLiteral("duplicate key");
        // Duplicates are tracked per object: the same name in a nested object or in sibling
        // objects is allowed.
        const QVariantMap sameNamesApart{
            {QStringLiteral("a"), QVariantMap{{QStringLiteral("a"), QStringLiteral("a")}}},
            {QStringLiteral("b"), QVariantList{QVariantMap{{QStringLiteral("a"), 1}},
                                               QVariantMap{{QStringLiteral("a"), 2}}}}};
        QTest::newRow("same names in different objects")
            << QByteArray("{\"a\":{\"a\":\"a\"},\"b\":[{\"a\":1},{\"a\":2}]}") << sameNamesApart
            << QString();
        // 100000 nested braces must end in a parse error and an empty map.
        QTest::newRow("nested too deeply")
            << QByteArray(100000, '{') + QByteArray(100000, '}') << QVariantMap()
            << QStringLiteral("lwJson parsing error: ");
    }

    void parsesObjects()
    {
        QFETCH(QByteArray, json);
        QFETCH(QVariantMap, expected);
        QFETCH(QString, warning);

        LogCapture log;
        QCOMPARE(parse(json), expected);
        if (!warning.isEmpty())
            QCOMPARE(log.count(QtWarningMsg, warning), 1);
        else
            QCOMPARE(log.count(QtWarningMsg, QString()), 0);
    }

    // The received bytes follow "Received json: " as the debug stream writes a byte array:
    // quoted, a line feed or a byte that is not printable ASCII escaped, so one message stays
    // one line.
    void receivedJsonLineWritesTheBytes()
    {
        // UTF-8 for a-umlaut, a line feed and an escape byte: all three must come out escaped in
        // the debug line.
        const QByteArray json("{\"a\":\"\xc3\xa4\n\x1b\"}");
        QLoggingCategory::setFilterRules(QStringLiteral("lwjs.debug=true"));
        LogCapture log;
        parse(json);
        QLoggingCategory::setFilterRules(QStringLiteral("lwjs.debug=false"));
        QString bytes;
        // The expected text is made by QDebug itself from the same bytes with nospace; the
        // expected line has two spaces after the colon.
        QDebug(&bytes).nospace() << json;
        QCOMPARE(log.lines(QtDebugMsg), QStringList{QStringLiteral("Received json:  ") + bytes});
        QVERIFY(!bytes.contains(QLatin1Char('\n')) && !bytes.contains(QChar(0x1b)));
    }

    void parseErrorNamesTheReceivedText()
    {
        LogCapture log;
        parse(QByteArray("{\"a\":\"C:\\x\" oops}"));
        // The received text, before the backslash repair, escaped once by the quoted message.
        const QString quoted = LogCapture::quoted(QStringLiteral("{\"a\":\"C:\\x\" oops}"));
        QCOMPARE(log.count(QtWarningMsg, ": " + quoted.mid(1, quoted.size() - 2)), 1);
    }

    // A line that quotes what a peer sent holds its first 1,000 characters and the length, so
    // a hostile message cannot flood the log.
    void longReceivedTextIsCut_data()
    {
        QTest::addColumn<QByteArray>("json");
        QTest::addColumn<QStringList>("lengths");

        // Two million bytes, so an uncut quote of the text would be far above the 2500-character
        // limit checked below.
        const QByteArray pad(2000000, 'x');
        const QByteArray broken = "{\"a\":\"" + pad + "\" oops}";
        QTest::newRow("parse error")
            << broken
            << QStringList{QStringLiteral("... (%1 characters)").arg(broken.size()),
                           QStringLiteral("... (%1 bytes)").arg(broken.size())};
        const QByteArray repeated = "{\"" + pad + "\":[1],\"" + pad + "\":[2]}";
        // The repeated name is itself two million characters, so the warning cuts the name too,
        // and reports pad.size() characters for it.
        QTest::newRow("repeated name")
            << repeated
            << QStringList{QStringLiteral("... (%1 characters)").arg(pad.size()),
                           QStringLiteral("... (%1 characters)").arg(repeated.size()),
                           QStringLiteral("... (%1 bytes)").arg(repeated.size())};
    }

    void longReceivedTextIsCut()
    {
        QFETCH(QByteArray, json);
        QFETCH(QStringList, lengths);

        QLoggingCategory::setFilterRules(QStringLiteral("lwjs.debug=true"));
        LogCapture log;
        parse(json);
        QLoggingCategory::setFilterRules(QStringLiteral("lwjs.debug=false"));
        const QList<LogCapture::Entry> entries = log.entries();
        // Exactly the debug line quoting the received text and one warning; each length marker
        // must appear once across them.
        QCOMPARE(entries.size(), 2);
        for (const LogCapture::Entry& entry : entries)
            QVERIFY2(entry.message.size() < 2500, qPrintable(entry.message.left(100)));
        for (const QString& length : lengths)
            QCOMPARE(log.count(length), 1);
    }

    // A megabyte of lone backslashes once froze the connector with a rescan per backslash.
    void manyLoneBackslashesOneWarning()
    {
        QByteArray json = QByteArrayLiteral("{\"p\":\"");
        // 524288 lone backslashes, each with an x on both sides, so none forms a pair.
        for (int i = 0; i < 512 * 1024; ++i)
            json.append("x\\");
        json.append("x\"}");

        LogCapture log;
        QElapsedTimer clock;
        clock.start();
        const QVariantMap map = parse(json);
        // A rescan per backslash takes hours on this; the margin is for loaded test machines.
        QVERIFY2(clock.elapsed() < CorvaneTest::deadline(),
                 qPrintable(QString::number(clock.elapsed())));
        // Each backslash arrives once in the value: the repair doubled every lone one, and parsing
        // turned each pair back into one.
        QCOMPARE(map.value(QStringLiteral("p")).toString().count(QLatin1Char('\\')), 512 * 1024);
        // One warning for the whole message, however many backslashes were repaired.
        QCOMPARE(log.count(QtWarningMsg, c_backslashWarning), 1);
    }
};

// Runs the test class without a GUI application object.
QTEST_GUILESS_MAIN(TestJsonParser)
#include "tst_jsonparser.moc"
