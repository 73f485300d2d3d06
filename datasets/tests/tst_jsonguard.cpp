/*
 * Tests findDuplicateKey. It reports a name that repeats within one object after an earlier member
 * of that name held an object or an array, together with the byte offset of the repeat's opening
 * quote. A repeat after a plain value is not reported. Names compare after unescaping, and quotes
 * or braces inside value strings are not mistaken for structure. A repeat found before malformed
 * text is still reported. Each row gives the expected name (empty for none) and offset (-1 for
 * none).
 */
#include "datasets/jsonguard.h"

#include <QtTest>

class TestJsonGuard : public QObject
{
    Q_OBJECT

private slots:
    void findsRepeatedNames_data()
    {
        QTest::addColumn<QByteArray>("json");
        QTest::addColumn<QString>("key");
        QTest::addColumn<int>("offset");

        // No key: nothing is found.
        QTest::newRow("no repetition")
            << QByteArray("{\"a\":{\"b\":1},\"c\":[1]}") << QString() << -1;
        QTest::newRow("after a plain value") << QByteArray("{\"a\":1,\"a\":2}") << QString() << -1;
        // Offset 25 is the opening quote of the second "connectorId": 1 for the brace, 13 for the
        // quoted name, 1 for the colon, 9 for the object and 1 for the comma.
        QTest::newRow("after an object")
            << QByteArray("{\"connectorId\":{\"x\":\"y\"},\"connectorId\":\"\"}") << "connectorId"
            << 25;
        QTest::newRow("after an array")
            << QByteArray("{\"enabled\":[true],\"enabled\":true}") << "enabled" << 18;
        // The second "a" repeats a plain value and is passed over; the third repeats the array, so
        // offset 15 is reported.
        QTest::newRow("plain, then an array, then again")
            << QByteArray("{\"a\":1,\"a\":[2],\"a\":3}") << "a" << 15;
        QTest::newRow("spelled with an escape")
            << QByteArray("{\"t\":{\"\\\\a\":[1],\"\\\\\\u0061\":1}}") << "\\a" << 16;
        QTest::newRow("same names in different objects")
            << QByteArray("{\"a\":{\"a\":\"a\"},\"b\":[{\"a\":[1]},{\"a\":[2]}]}") << QString()
            << -1;
        QTest::newRow("value strings with quotes, braces and names")
            << QByteArray("{\"a\":[1],\"b\":\"\\\"a\\\":{}\\\\\",\"a\":2}") << "a" << 26;
        QTest::newRow("value string ending in an escaped quote")
            << QByteArray("{\"a\":[1],\"b\":\"\\\"\",\"a\":2}") << "a" << 18;
        QTest::newRow("before malformed text") << QByteArray("{\"a\":[1],\"a\":[2],") << "a" << 9;
        QTest::newRow("string never ends") << QByteArray("{\"a\":[1],\"a") << QString() << -1;
        // 5 bytes for the opening object, 1021 brackets, then 9 bytes up to the second "a". At
        // 1030 brackets, the next row expects nothing to be found.
        QTest::newRow("at the deepest level the parser reads")
            << QByteArray("{\"x\":") + QByteArray(1021, '[') + "{\"a\":[1],\"a\":[2]}" +
                   QByteArray(1021, ']') + "}"
            << "a" << 5 + 1021 + 9;
        QTest::newRow("beyond the deepest level the parser reads")
            << QByteArray("{\"x\":") + QByteArray(1030, '[') + "{\"a\":[1],\"a\":[2]}" +
                   QByteArray(1030, ']') + "}"
            << QString() << -1;
        QTest::newRow("empty") << QByteArray() << QString() << -1;
    }

    void findsRepeatedNames()
    {
        QFETCH(QByteArray, json);
        QFETCH(QString, key);
        QFETCH(int, offset);

        QString found;
        int foundOffset = -1;
        QCOMPARE(findDuplicateKey(json, &found, &foundOffset), !key.isEmpty());
        QCOMPARE(found, key);
        QCOMPARE(foundOffset, offset);
    }
};

// Runs without an application object, so the guard needs none.
QTEST_APPLESS_MAIN(TestJsonGuard)
#include "tst_jsonguard.moc"
