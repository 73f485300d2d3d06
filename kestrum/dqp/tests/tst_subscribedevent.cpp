/*
 * Tests SubscribedEvent. The constructor trims each of its four fields. xml() writes an Event
 * element without blank attributes, and writes nothing at all when the type trims to empty.
 * Equality compares the trimmed texts case-sensitively and treats a null field as equal to an
 * empty one. Assigning one handle to another makes both share a single record.
 */
#include "kestrum/dqp/recordaccess_p.h"
#include "kestrum/dqp/subscribedevent.h"
#include "kestrum/dqp/subscribedevent_p.h"

#include <QtTest>

using Kestrum::DQP::RecordAccess;
using Kestrum::DQP::SubscribedEvent;

class TestSubscribedEvent : public QObject
{
    Q_OBJECT
private slots:
    void write_data()
    {
        QTest::addColumn<QStringList>("fields"); // type, subtype, deviceType, deviceName
        QTest::addColumn<QString>("expected");

        QTest::newRow("all four") << QStringList{" T ", " S ", " D ", " N "}
                                  << "<Event TYPE=\"T\" SUBTYPE=\"S\" DEVICE_TYPE=\"D\" "
                                     "DEVICE_NAME=\"N\"/>";
        // The device type of one blank trims to empty, so its attribute is left out.
        QTest::newRow("device name only")
            << QStringList{"T", "", " ", "N"} << "<Event TYPE=\"T\" DEVICE_NAME=\"N\"/>";
        // A type that trims to empty makes xml() return an empty string, whatever the other fields
        // hold.
        QTest::newRow("no type") << QStringList{" ", "S", "D", "N"} << "";
    }

    void write()
    {
        QFETCH(QStringList, fields);
        QFETCH(QString, expected);

        const SubscribedEvent event(fields.at(0), fields.at(1), fields.at(2), fields.at(3));
        QCOMPARE(event.type(), fields.at(0).trimmed());
        QCOMPARE(event.subtype(), fields.at(1).trimmed());
        QCOMPARE(event.deviceType(), fields.at(2).trimmed());
        QCOMPARE(event.deviceName(), fields.at(3).trimmed());
        QCOMPARE(event.xml(), expected);
    }

    void equality_data()
    {
        QTest::addColumn<QStringList>("left");
        QTest::addColumn<QStringList>("right");
        QTest::addColumn<bool>("equal");

        QTest::newRow("same texts, other blanks")
            << QStringList{"T", "S", "D", "N"} << QStringList{" T", "S ", " D ", "N  "} << true;
        // One field set on one side only, here the device type, is enough to make two events
        // differ.
        QTest::newRow("type only against a device type")
            << QStringList{"T", "", "", ""} << QStringList{"T", "", "D", ""} << false;
        QTest::newRow("case counts")
            << QStringList{"T", "", "", ""} << QStringList{"t", "", "", ""} << false;
        QTest::newRow("device name differs")
            << QStringList{"T", "S", "D", "N"} << QStringList{"T", "S", "D", "M"} << false;
    }

    void equality()
    {
        QFETCH(QStringList, left);
        QFETCH(QStringList, right);
        QFETCH(bool, equal);

        const SubscribedEvent a(left.at(0), left.at(1), left.at(2), left.at(3));
        const SubscribedEvent b(right.at(0), right.at(1), right.at(2), right.at(3));
        QCOMPARE(a == b, equal);
        // Both orders are compared, so the operator must give the same answer either way round.
        QCOMPARE(b == a, equal);
    }

    void nullEqualsEmpty()
    {
        SubscribedEvent fromCString("T");
        // Built from a C string, the event leaves its other fields null rather than empty, yet it
        // must still equal one built with empty strings.
        QVERIFY(RecordAccess::d(fromCString)->subtype.isNull());
        QVERIFY(fromCString == SubscribedEvent(QStringLiteral("T"), QLatin1String(""),
                                               QLatin1String(""), QLatin1String("")));
        // A null C string gives an event equal to a default-constructed one.
        QVERIFY(SubscribedEvent(static_cast<const char*>(nullptr)) == SubscribedEvent());
    }

    void handlesShareOneRecord()
    {
        SubscribedEvent first("T");
        SubscribedEvent second;
        // Assignment shares the record: the device name written through first shows through
        // second, and shareCount counts both handles.
        second = first;
        RecordAccess::d(first)->deviceName = QStringLiteral("N");
        QCOMPARE(second.deviceName(), QStringLiteral("N"));
        QCOMPARE(RecordAccess::d(first)->shareCount, 2);
    }
};

QTEST_GUILESS_MAIN(TestSubscribedEvent)
#include "tst_subscribedevent.moc"
