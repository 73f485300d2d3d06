// LwDqp reads every content the DQP client hands it in memory in proportion to its size, for
// every shape of packet that costs the reader most (DqpPacketShapes): the content as the
// transport copies it out of such a packet, at 1 MiB and 8 MiB, still gives its record.

#include "lwdqpundertest.h"

#include "allocationmeter.h"
#include "dqppacketshapes.h"
#include "transportreading.h"

#include <QtTest>

using DqpPacketShapes::Place;

namespace {

// The most memory LwDqp's reading of a content may take per byte of the packet it came in, beside
// the content itself: the reader's buffer of one token's text and what a parser keeps of that
// text, two bytes a character each, and room.
const qint64 c_bytesPerPacketByte = 5;

} // namespace

class TestLwDqpContentCost : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase()
    {
        // The debug line of every event quotes its content.
        QLoggingCategory::setFilterRules(QStringLiteral("lwdqp.debug=false"));
        qRegisterMetaType<Kestrum::DQP::Event>("Event");
        qRegisterMetaType<Kestrum::DQP::Response>("Response");
        QVERIFY(LwDqpUnderTest::pluginInstance());
    }

    void readsInProportion_data() { DqpPacketShapes::addRows({Place::InAnswer}); }

    void readsInProportion()
    {
        QFETCH(int, shape);
        QFETCH(int, mib);
        QFETCH(int, place);

        const QByteArray packet = DqpPacketShapes::packetOfRow(shape, mib, place);
        // The content as the transport hands it on.
        const TransportReading reading = TransportReading::of(packet);
        QString content = Place(place) == Place::InEvent ? reading.events.value(0).content()
                                                         : reading.responses.value(0).content();
        QVERIFY(!content.isEmpty());
        LwDqpUnderTest lwdqp;
        lwdqp.knowSerial(DqpPacketShapes::c_serial);

        QVERIFY(AllocationMeter::available());
        qint64 peak = 0;
        {
            AllocationMeter meter;
            if (Place(place) == Place::InEvent)
                lwdqp.event(QStringLiteral("LATHEWATCH_STATE"), QString(), content);
            else
                lwdqp.response(content);
            content.clear();
            peak = meter.peak();
        }
        QVERIFY2(
            peak <= c_bytesPerPacketByte * packet.size(),
            qPrintable(
                QStringLiteral("%1 bytes taken for a packet of %2").arg(peak).arg(packet.size())));

        // The record the content holds in front of the units arrives.
        const QVariantList records = lwdqp.records();
        QVERIFY(!records.isEmpty());
        if (Place(place) == Place::InEvent) {
            QCOMPARE(records.first().value<StateV1>().state, 5);
        } else {
            QVERIFY(records.first().canConvert<NotificationsRemoveAllV1>());
        }
        QCOMPARE(lwdqp.machines().first().toString(), DqpPacketShapes::c_serial);
    }
};

QTEST_GUILESS_MAIN(TestLwDqpContentCost)
#include "tst_lwdqpcontentcost.moc"
