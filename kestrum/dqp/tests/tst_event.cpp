/*
 * Checks the Event record: what the constructor and setType store, how xml() writes an EventRaised
 * element, and how fromXml reads one back. It also checks how copies of the content writer stay
 * apart and how data blocks are indexed. Private fields are filled through RecordAccess::d so that
 * every attribute can be written. The same rows are compared against writtenInPacket, which embeds
 * the event in a Packet element. Reading tests drive a QXmlStreamReader positioned on EventRaised
 * and check where fromXml leaves it.
 */
#include "dqptestrecords.h"
#include "kestrum/dqp/event.h"
#include "kestrum/dqp/event_p.h"
#include "kestrum/dqp/recordaccess_p.h"

#include <QXmlStreamReader>
#include <QXmlStreamWriter>
#include <QtTest>

using DqpTestRecords::writtenInPacket;
using Kestrum::DQP::Event;
using Kestrum::DQP::EventPrivate;
using Kestrum::DQP::RecordAccess;

class TestEvent : public QObject
{
    Q_OBJECT
private slots:
    // Registers the short name as an alias, which variantType checks alongside the qualified one.
    void initTestCase() { qRegisterMetaType<Event>("Event"); }

    void construction()
    {
        // Content, type and subtype are stored as given, blanks and markup included.
        const Event event(QStringLiteral(" <a/> "), QStringLiteral(" T "), QStringLiteral("S"));
        QCOMPARE(event.content(), QStringLiteral(" <a/> "));
        QCOMPARE(event.type(), QStringLiteral(" T "));
        QCOMPARE(event.subtype(), QStringLiteral("S"));

        Event retyped = event;
        // Setting the type with one argument clears the subtype.
        retyped.setType(QStringLiteral("U"));
        QCOMPARE(retyped.type(), QStringLiteral("U"));
        QVERIFY(retyped.subtype().isEmpty());
        retyped.setType(QStringLiteral("V"), QStringLiteral("W"));
        QCOMPARE(retyped.subtype(), QStringLiteral("W"));

        const Event empty;
        QVERIFY(empty.id().isNull() && empty.type().isNull() && empty.content().isNull());
        QVERIFY(!empty.hasDataBlocks());
        QVERIFY(!empty.isValid());
        // Only an empty type makes an event invalid; a blank type is enough for validity.
        QVERIFY(Event(QString(), QStringLiteral(" "), QString()).isValid());
    }

    void write_data()
    {
        QTest::addColumn<QStringList>("fields"); // id, group, deviceType, deviceName, type,
                                                 // subtype, content
        QTest::addColumn<QString>("expected");
        QTest::addColumn<QString>("source");

        // ID and TYPE are written even when empty. Empty content makes Event a self-closing
        // element.
        QTest::newRow("empty") << QStringList{"", "", "", "", "", "", ""}
                               << "<EventRaised ID=\"\"><Event TYPE=\"\"/></EventRaised>"
                               << "";
        // Other empty attributes are left out. Without a device type, the source is empty even
        // though group and name are set.
        QTest::newRow("no device type")
            << QStringList{"7", "G", "", "N", "T", "S", ""}
            << "<EventRaised ID=\"7\"><Event TYPE=\"T\" SUBTYPE=\"S\" GROUP=\"G\" "
               "DEVICE_NAME=\"N\"/></EventRaised>"
            << "";
        // Attributes come in a fixed order: TYPE, SUBTYPE, GROUP, DEVICE_TYPE, DEVICE_NAME. The
        // content is written as markup, not as escaped text.
        QTest::newRow("every attribute and a body")
            << QStringList{"1", "G", "D", "N", " T ", "S", "<a x=\"1\">t</a>tail<b/>"}
            << "<EventRaised ID=\"1\"><Event TYPE=\" T \" SUBTYPE=\"S\" GROUP=\"G\" "
               "DEVICE_TYPE=\"D\" DEVICE_NAME=\"N\"><a x=\"1\">t</a>tail<b/></Event></EventRaised>"
            << "G.D.N";
        // The content is parsed as XML and written again, so "&lt;" stays an entity while a bare
        // ">" comes out as "&gt;".
        QTest::newRow("plain text escaped")
            << QStringList{"2", "", "", "", "T", "", "x &lt; y > z"}
            << "<EventRaised ID=\"2\"><Event TYPE=\"T\">x &lt; y &gt; z</Event></EventRaised>"
            << "";
        // Parsing stops at the ill-formed ampersand. Only the element before it is written, and
        // the text "x " is lost too.
        QTest::newRow("bare ampersand drops the rest")
            << QStringList{"3", "", "", "", "T", "", "<a/>x & y<b/>"}
            << "<EventRaised ID=\"3\"><Event TYPE=\"T\"><a/></Event></EventRaised>"
            << "";
        // A body that breaks off inside an element must not take the event's own end tags.
        QTest::newRow("broken body keeps the element closed")
            << QStringList{"4", "", "", "", "T", "", "<a><b>t</a>"}
            << "<EventRaised ID=\"4\"><Event TYPE=\"T\"><a><b>t</b></a></Event></EventRaised>"
            << "";
        // An attribute value is cut at its first NUL character.
        QTest::newRow("attribute ends at NUL")
            << QStringList{"5", "", "", "", QStringLiteral("T") + QChar(0) + "X", "", ""}
            << "<EventRaised ID=\"5\"><Event TYPE=\"T\"/></EventRaised>"
            << "";
    }

    void write()
    {
        QFETCH(QStringList, fields);
        QFETCH(QString, expected);
        QFETCH(QString, source);

        // The constructor takes content, type and subtype, in that order.
        Event event(fields.at(6), fields.at(4), fields.at(5));
        EventPrivate* d = RecordAccess::d(event);
        d->id = fields.at(0);
        d->group = fields.at(1);
        d->deviceType = fields.at(2);
        d->deviceName = fields.at(3);
        // The device id is set so that its absence from the output shows it is never written.
        d->deviceID = QStringLiteral("never written");
        // Data blocks do not appear in the XML.
        event.addDataBlock("block");
        QCOMPARE(event.xml(), expected);
        // The source is "G.D.N" only in the row with a device type.
        QCOMPARE(event.source(), source);

        // The same through a packet writer on bytes, after other elements.
        QCOMPARE(writtenInPacket(event), "<Packet>" + expected + "</Packet>");
    }

    // Only Event elements directly under EventRaised are read, and a later one replaces an earlier
    // one's fields. ID, TYPE and SUBTYPE are trimmed. The content keeps the whole raw Event
    // element, untrimmed attributes included.
    void read_data()
    {
        QTest::addColumn<QString>("xml");
        QTest::addColumn<QStringList>("fields"); // id, group, deviceType, deviceName, type,
                                                 // subtype, content
        QTest::newRow("nested event not seen, blanks trimmed")
            << "<EventRaised ID=\" 12 \"><Other><Event TYPE=\"NESTED\"/></Other>"
               "<Event TYPE=\" T \" SUBTYPE=\" S \" GROUP=\"G\">body<b k=\" v \"/></Event>"
               "</EventRaised>"
            << QStringList{"12",
                           "G",
                           "",
                           "",
                           "T",
                           "S",
                           "<Event TYPE=\" T \" SUBTYPE=\" S \" GROUP=\"G\">body<b k=\" v \"/>"
                           "</Event>"};
        // Group and device fields from the first Event do not survive into the second.
        QTest::newRow("second event wins")
            << "<EventRaised><Event TYPE=\"A\" SUBTYPE=\"B\" GROUP=\"G\" DEVICE_TYPE=\"D\" "
               "DEVICE_NAME=\"N\"/><Event TYPE=\"C\"/></EventRaised>"
            << QStringList{"", "", "", "", "C", "", "<Event TYPE=\"C\"/>"};
        // Unknown attributes survive only inside the content.
        QTest::newRow("source attributes")
            << "<EventRaised ID=\"1\"><Event TYPE=\"T\" GROUP=\"G\" DEVICE_TYPE=\"D\" "
               "DEVICE_NAME=\"N\" OTHER=\"o\"/></EventRaised>"
            << QStringList{"1",
                           "G",
                           "D",
                           "N",
                           "T",
                           "",
                           "<Event TYPE=\"T\" GROUP=\"G\" DEVICE_TYPE=\"D\" DEVICE_NAME=\"N\" "
                           "OTHER=\"o\"/>"};
    }

    void read()
    {
        QFETCH(QString, xml);
        QFETCH(QStringList, fields);

        QXmlStreamReader reader(xml);
        QVERIFY(reader.readNextStartElement());
        const Event event = Event::fromXml(reader);
        // fromXml consumes the element and leaves the reader on its end tag.
        QVERIFY(reader.isEndElement());
        QCOMPARE(reader.name(), QLatin1String("EventRaised"));

        const EventPrivate* d = RecordAccess::d(event);
        const QStringList got{d->id,   d->group,   d->deviceType, d->deviceName,
                              d->type, d->subtype, d->content};
        QCOMPARE(got, fields);
        // Reading never fills the device id or any data block.
        QVERIFY(event.deviceID().isEmpty());
        QCOMPARE(event.dataBlocks(), 0);
        QCOMPARE(event.source(), d->deviceType.isEmpty() ? QString() : QStringLiteral("G.D.N"));
    }

    void readCutOff()
    {
        // The receivers parse the content again: a packet that breaks off inside the event must
        // still give them a closed element.
        QXmlStreamReader reader(
            QStringLiteral("<EventRaised ID=\"1\"><Event TYPE=\"T\"><a k=\"v\"><b/>x"));
        QVERIFY(reader.readNextStartElement());
        const Event event = Event::fromXml(reader);
        // The reader reports the premature end, yet the event is still built.
        QVERIFY(reader.hasError());
        QCOMPARE(event.type(), QStringLiteral("T"));
        // Open elements are closed in the content; the trailing text "x" does not appear.
        QCOMPARE(event.content(), QStringLiteral("<Event TYPE=\"T\"><a k=\"v\"><b/></a></Event>"));
    }

    void readOtherElement()
    {
        QXmlStreamReader reader(QStringLiteral("<eventRaised ID=\"1\"><Event TYPE=\"T\"/>"
                                               "</eventRaised>"));
        QVERIFY(reader.readNextStartElement());
        const Event event = Event::fromXml(reader);
        // The element name is compared with case, so "eventRaised" is not read at all.
        QVERIFY(!event.isValid());
        QVERIFY(event.id().isEmpty());
        // The reader is left on the start element it was given.
        QVERIFY(reader.isStartElement());
        QCOMPARE(reader.name(), QLatin1String("eventRaised"));
    }

    void copiesAreIndependent()
    {
        Event first(QString(), QStringLiteral("T"), QString());
        first.writer()->writeTextElement(QStringLiteral("a"), QString());
        // The copy takes the content written so far; later writes on either side stay with that
        // side only.
        Event copy = first;
        first.writer()->writeTextElement(QStringLiteral("b"), QString());
        QCOMPARE(first.content(), QStringLiteral("<a></a><b></b>"));
        QCOMPARE(copy.content(), QStringLiteral("<a></a>"));
        copy.writer()->writeTextElement(QStringLiteral("c"), QString());
        QCOMPARE(copy.content(), QStringLiteral("<a></a><c></c>"));
        QCOMPARE(first.content(), QStringLiteral("<a></a><b></b>"));

        // Fields detach as well: setting the id on one event leaves the other unchanged.
        RecordAccess::d(first)->id = QStringLiteral("1");
        QVERIFY(copy.id().isEmpty());

        // Assignment drops the target's writer: what it writes afterwards lands in its own new
        // content, not in the text it had before.
        copy = first;
        QCOMPARE(copy.content(), QStringLiteral("<a></a><b></b>"));
        QCOMPARE(copy.id(), QStringLiteral("1"));
        copy.writer()->writeTextElement(QStringLiteral("d"), QString());
        QCOMPARE(copy.content(), QStringLiteral("<a></a><b></b><d></d>"));
        // Self-assignment keeps the content and the writer's target.
        copy = copy;
        QCOMPARE(copy.content(), QStringLiteral("<a></a><b></b><d></d>"));
    }

    void dataBlocks()
    {
        Event event;
        event.addDataBlock("one");
        event.addDataBlock("two");
        QCOMPARE(event.dataBlocks(), 2);
        QVERIFY(event.hasDataBlocks());
        QCOMPARE(event.dataBlock(1), QByteArray("two"));
        // An index below zero or equal to the count returns a null array.
        QVERIFY(event.dataBlock(-1).isNull());
        QVERIFY(event.dataBlock(event.dataBlocks()).isNull());
        event.clearDataBlocks();
        QVERIFY(!event.hasDataBlocks());
    }

    void variantType()
    {
        QCOMPARE(QMetaType::type("Event"), qMetaTypeId<Event>());
        // The qualified name and the registered alias resolve to the same type id.
        QCOMPARE(QMetaType::type("Kestrum::DQP::Event"), qMetaTypeId<Event>());
        Event event(QStringLiteral("<a/>"), QStringLiteral("T"), QString());
        const QVariant value = QVariant::fromValue(event);
        QCOMPARE(value.value<Event>().content(), QStringLiteral("<a/>"));
    }
};

QTEST_GUILESS_MAIN(TestEvent)
#include "tst_event.moc"
