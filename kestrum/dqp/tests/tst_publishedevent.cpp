/*
 * Tests that a published event trims its type and subtype, writes nothing when the type is blank
 * and leaves out a blank subtype, and reads C strings as UTF-8, with a null or default one giving
 * an empty type. It also tests that copies share one record, whose shareCount counts the handles
 * on it.
 */
#include "kestrum/dqp/publishedevent.h"
#include "kestrum/dqp/publishedevent_p.h"
#include "kestrum/dqp/recordaccess_p.h"

#include <QXmlStreamWriter>
#include <QtTest>

using Kestrum::DQP::PublishedEvent;
using Kestrum::DQP::PublishedEvents;
using Kestrum::DQP::RecordAccess;

class TestPublishedEvent : public QObject
{
    Q_OBJECT
private slots:
    // Each row gives a raw type and subtype and the XML expected after trimming; an empty
    // expectation means nothing is written.
    void write_data()
    {
        QTest::addColumn<QString>("type");
        QTest::addColumn<QString>("subtype");
        QTest::addColumn<QString>("expected");

        QTest::newRow("type and subtype") << " T "
                                          << " S "
                                          << "<Event TYPE=\"T\" SUBTYPE=\"S\"/>";
        QTest::newRow("blank subtype") << "T"
                                       << "  "
                                       << "<Event TYPE=\"T\"/>";
        // A blank type writes nothing even when a subtype is present.
        QTest::newRow("blank type writes nothing") << "   "
                                                   << "S"
                                                   << "";
    }

    void write()
    {
        QFETCH(QString, type);
        QFETCH(QString, subtype);
        QFETCH(QString, expected);

        const PublishedEvent event(type, subtype);
        QCOMPARE(event.type(), type.trimmed());
        QCOMPARE(event.subtype(), subtype.trimmed());
        QCOMPARE(event.xml(), expected);

        // As an item of a registration block.
        QString block;
        // Written inside an enclosing element, an event with nothing to write leaves that element
        // empty, so it comes out as "<PublishedEvents/>".
        QXmlStreamWriter writer(&block);
        writer.writeStartElement(QStringLiteral("PublishedEvents"));
        event.write(writer);
        writer.writeEndElement();
        QCOMPARE(block, expected.isEmpty() ? QStringLiteral("<PublishedEvents/>")
                                           : "<PublishedEvents>" + expected + "</PublishedEvents>");
    }

    void fromCString()
    {
        QCOMPARE(PublishedEvent(" DEVICE_READY ").type(), QStringLiteral("DEVICE_READY"));
        QCOMPARE(PublishedEvent("\xc3\xa4").type(), QString(QChar(0xe4)));
        QVERIFY(PublishedEvent(static_cast<const char*>(nullptr)).type().isEmpty());
        QVERIFY(PublishedEvent().type().isEmpty());
        // A default event starts with no subscribers.
        QCOMPARE(RecordAccess::d(PublishedEvent())->subscriberCount, 0);
    }

    // Copy construction and assignment share one record, so a change made through one handle shows
    // through all of them.
    void handlesShareOneRecord()
    {
        PublishedEvent first(QStringLiteral("T"), QString());
        PublishedEvent second = first;
        PublishedEvent third;
        third = second;
        RecordAccess::d(first)->subscriberCount = 3;
        QCOMPARE(RecordAccess::d(second)->subscriberCount, 3);
        QCOMPARE(RecordAccess::d(third)->subscriberCount, 3);
        QCOMPARE(RecordAccess::d(first)->shareCount, 3);
        // Self-assignment must leave the count at 3, neither dropping nor raising it.
        third = third;
        QCOMPARE(RecordAccess::d(first)->shareCount, 3);
        {
            const PublishedEvents list{first, second};
            // The list's two extra handles make 5, and leaving the scope brings it back to 3.
            QCOMPARE(RecordAccess::d(first)->shareCount, 5);
        }
        QCOMPARE(RecordAccess::d(first)->shareCount, 3);
        // Giving third a new event releases its share of the old record, taking the count from 3
        // to 2.
        third = PublishedEvent("U");
        QCOMPARE(RecordAccess::d(first)->shareCount, 2);
        QCOMPARE(third.type(), QStringLiteral("U"));
    }
};

QTEST_GUILESS_MAIN(TestPublishedEvent)
#include "tst_publishedevent.moc"
