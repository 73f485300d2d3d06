// The stand-in communicator checked on its own: its codec against the frame layout, and a
// scripted exchange with a plain TCP client, so the DQP tests can trust what it says and does.

#include "standindqpcodec.h"
#include "standindqpcommunicator.h"
#include "tests/support/testdeadline.h"

#include <QTcpSocket>
#include <QXmlStreamReader>
#include <QtTest>

using Reply = StandInDqpCommunicator::Reply;
using IdentificationReply = StandInDqpCommunicator::IdentificationReply;
// QTest data columns and QFETCH need these enum types registered as metatypes.
Q_DECLARE_METATYPE(StandInDqpCommunicator::IdentificationReply)
Q_DECLARE_METATYPE(StandInDqpCommunicator::Reply)

namespace {
const QString c_clientPath = QStringLiteral("Plant.Connector.c1");
// It has no DEST and carries ID 1, so every identification answer expected below carries ID 1 too.
const QByteArray c_identify = "<Packet><Request ID=\"1\" ACTION=\"Set\"><Identification>"
                              "<DeviceType>Connector</DeviceType><DeviceName>c1</DeviceName>"
                              "<Version>1</Version></Identification></Request></Packet>";

// A raw TCP client that speaks frames through the stand-in's codec. It takes frames as they
// arrive, while a wait runs the event loop, so a wait only looks at what it holds.
class Client
{
public:
    // Frames are collected as the socket reports bytes, so a wait only inspects received; the
    // codec assembles frames across feeds, as codecExampleFrame shows with one byte per feed.
    Client()
    {
        QObject::connect(&socket, &QTcpSocket::readyRead,
                         [this] { received += codec.feed(socket.readAll()); });
    }
    // Copying is deleted because the readyRead lambda captures this.
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    bool connectTo(quint16 port)
    {
        socket.connectToHost(QHostAddress::LocalHost, port);
        return socket.waitForConnected(CorvaneTest::deadline());
    }
    void send(const QByteArray& packet, const QByteArrayList& blocks = QByteArrayList())
    {
        // flush pushes the bytes out now instead of when control next returns to the event loop.
        socket.write(StandInDqpCodec::encode(packet, blocks));
        socket.flush();
    }
    QTcpSocket socket;
    StandInDqpCodec codec;
    QList<StandInDqpCodec::Frame> received;
};

// A request the stand-in always answers, with an Ack of the same id: its answer shows that
// whatever the stand-in would have sent before it has arrived.
QByteArray probe(int id)
{
    return QStringLiteral("<Packet><Request ID=\"%1\" ACTION=\"Get\"><Probe/></Request></Packet>")
        .arg(id)
        .toUtf8();
}

// Finds the first element named element anywhere in the packet; a missing element yields a "<no
// …>" text, so a compare fails readably instead of matching an expected empty value, while a
// missing attribute gives an empty string.
QString attributeOf(const QByteArray& packet, const QString& element, const QString& name)
{
    QXmlStreamReader reader(packet);
    while (!reader.atEnd()) {
        reader.readNext();
        if (reader.isStartElement() && reader.name() == element)
            return reader.attributes().value(name).toString();
    }
    return QStringLiteral("<no %1>").arg(element);
}
} // namespace

class tst_StandInDqpCommunicator : public QObject
{
    Q_OBJECT

private slots:
    // The codec must reproduce the fixed frame exactly, and when that frame is fed one byte at a
    // time behind leading junk, it must still yield exactly one frame with the payload and no data
    // blocks.
    void codecExampleFrame()
    {
        const QByteArray example = QByteArray::fromHex("02010000000931323334353637383903");
        QCOMPARE(StandInDqpCodec::encode("123456789"), example);
        StandInDqpCodec codec;
        QList<StandInDqpCodec::Frame> frames;
        for (char byte : QByteArray("noise") + example)
            frames += codec.feed(QByteArray(1, byte));
        QCOMPARE(frames.size(), 1);
        QCOMPARE(frames.first().packet, QByteArray("123456789"));
        QVERIFY(frames.first().dataBlocks.isEmpty());
    }

    void codecBlocksAndRefusals()
    {
        StandInDqpCodec codec;
        // Three pieces back to back: two stray bytes, a bare header from header({0}), then a real
        // frame; the first two count as one refusal each, and the real frame still comes through
        // with its empty middle block kept.
        const QByteArray stream = QByteArray("\x02\x00", 2) + StandInDqpCodec::header({0}) +
                                  StandInDqpCodec::encode("<P/>", {"a", "", "bc"});
        const QList<StandInDqpCodec::Frame> frames = codec.feed(stream);
        QCOMPARE(frames.size(), 1);
        QCOMPARE(frames.first().dataBlocks, (QByteArrayList{"a", "", "bc"}));
        QCOMPARE(codec.malformed(), 2);
    }

    void identificationAndRegistration()
    {
        StandInDqpCommunicator communicator;
        communicator.setGroup(QStringLiteral("Plant"));
        QVERIFY(communicator.listen());
        Client client;
        QVERIFY(client.connectTo(communicator.port()));
        // The answer's DEST joins the group set above with the request's DeviceType and
        // DeviceName, and Group comes before Ack inside the Response carrying the request's ID.
        client.send(c_identify);
        CORVANE_TRY_COMPARE(client.received.size(), 1);
        const QByteArray answer = client.received.at(0).packet;
        QCOMPARE(answer, QByteArray("<Packet DEST=\"Plant.Connector.c1\"><Response ID=\"1\">"
                                    "<Group>Plant</Group><Ack/></Response></Packet>"));
        QCOMPARE(communicator.clientPath(), c_clientPath);

        client.send("<Packet><Request ID=\"2\" ACTION=\"Add\"><SubscribedEvents><Event TYPE=\"T\"/>"
                    "</SubscribedEvents></Request></Packet>");
        // The registration answer is the second frame, and its ID must echo the request's 2.
        CORVANE_TRY_COMPARE(client.received.size(), 2);
        QCOMPARE(attributeOf(client.received.at(1).packet, "Response", "ID"), QStringLiteral("2"));
        QVERIFY(client.received.at(1).packet.contains("<Ack/>"));

        const QList<StandInDqpCommunicator::ReceivedPacket> packets = communicator.packets();
        QCOMPARE(packets.size(), 2);
        QCOMPARE(packets.at(0).body, QStringLiteral("Identification"));
        QCOMPARE(packets.at(0).action, QStringLiteral("Set"));
        QVERIFY(!packets.at(0).hasSrc);
        QCOMPARE(packets.at(1).body, QStringLiteral("SubscribedEvents"));
        QVERIFY(packets.at(1).wellFormed);
    }

    void scriptedIdentification_data()
    {
        QTest::addColumn<IdentificationReply>("reply");
        QTest::addColumn<QByteArray>("answer"); // empty: no answer
        QTest::addColumn<bool>("closed");
        QTest::newRow("Nack") << IdentificationReply::Nack
                              << QByteArray(
                                     "<Packet DEST=\"Plant.Connector.c1\"><Response ID=\"1\">"
                                     "<Nack><Error>refused</Error></Nack></Response></Packet>")
                              << false;
        QTest::newRow("empty group")
            << IdentificationReply::EmptyGroup
            << QByteArray("<Packet DEST=\"Plant.Connector.c1\"><Response ID=\"1\"><Group></Group>"
                          "<Ack/></Response></Packet>")
            << false;
        QTest::newRow("no group") << IdentificationReply::NoGroup
                                  << QByteArray("<Packet DEST=\"Plant.Connector.c1\"><Response "
                                                "ID=\"1\"><Ack/></Response></Packet>")
                                  << false;
        QTest::newRow("silence") << IdentificationReply::Silence << QByteArray() << false;
        QTest::newRow("close") << IdentificationReply::Close << QByteArray() << true;
    }

    void scriptedIdentification()
    {
        QFETCH(IdentificationReply, reply);
        QFETCH(QByteArray, answer);
        QFETCH(bool, closed);
        StandInDqpCommunicator communicator;
        communicator.setIdentificationReply(reply);
        QVERIFY(communicator.listen());
        Client client;
        QVERIFY(client.connectTo(communicator.port()));
        client.send(c_identify);
        CORVANE_TRY_COMPARE(communicator.packets().size(), 1);
        if (closed) {
            // With Close the connection ends before any frame arrives, so nothing was received.
            CORVANE_TRY_COMPARE(client.socket.state(), QAbstractSocket::UnconnectedState);
            QVERIFY(client.received.isEmpty());
            return;
        }
        // Answered or not, the probe's answer comes last.
        client.send(probe(9));
        // Silence leaves only the probe's answer, one frame; Nack, EmptyGroup and NoGroup put the
        // identification answer before it, two frames.
        const int frames = answer.isEmpty() ? 1 : 2;
        CORVANE_TRY_COMPARE(client.received.size(), frames);
        QCOMPARE(attributeOf(client.received.last().packet, "Response", "ID"), QStringLiteral("9"));
        if (!answer.isEmpty())
            QCOMPARE(client.received.first().packet, answer);
        // Apart from Close, no scripted reply drops the connection.
        QCOMPARE(client.socket.state(), QAbstractSocket::ConnectedState);
    }

    void scriptedRegistration_data()
    {
        QTest::addColumn<Reply>("reply");
        QTest::addColumn<QByteArray>("answer"); // empty: no answer
        QTest::addColumn<bool>("closed");
        QTest::newRow("Ack") << Reply::Ack
                             << QByteArray("<Packet DEST=\"Plant.Connector.c1\"><Response ID=\"2\">"
                                           "<Ack/></Response></Packet>")
                             << false;
        QTest::newRow("Nack") << Reply::Nack
                              << QByteArray(
                                     "<Packet DEST=\"Plant.Connector.c1\"><Response ID=\"2\">"
                                     "<Nack><Error>refused</Error></Nack></Response></Packet>")
                              << false;
        QTest::newRow("silence") << Reply::Silence << QByteArray() << false;
        QTest::newRow("close") << Reply::Close << QByteArray() << true;
    }

    void scriptedRegistration()
    {
        QFETCH(Reply, reply);
        QFETCH(QByteArray, answer);
        QFETCH(bool, closed);
        StandInDqpCommunicator communicator;
        communicator.setRegistrationReply(reply);
        QVERIFY(communicator.listen());
        Client client;
        QVERIFY(client.connectTo(communicator.port()));
        client.send(c_identify);
        // Waiting for the identification answer keeps it apart from the registration outcome
        // counted below.
        CORVANE_TRY_COMPARE(client.received.size(), 1);
        client.send("<Packet><Request ID=\"2\" ACTION=\"Add\"><PublishedEvents><Event TYPE=\"T\"/>"
                    "</PublishedEvents></Request></Packet>");
        CORVANE_TRY_COMPARE(communicator.packets().size(), 2);
        if (closed) {
            CORVANE_TRY_COMPARE(client.socket.state(), QAbstractSocket::UnconnectedState);
            // Close leaves only the identification answer, received before the connection ended.
            QCOMPARE(client.received.size(), 1);
            return;
        }
        // Answered or not, the probe's answer comes last.
        client.send(probe(9));
        // The identification answer is counted too: two frames for Silence, three when the
        // registration is answered, with the probe's answer last.
        const int frames = answer.isEmpty() ? 2 : 3;
        CORVANE_TRY_COMPARE(client.received.size(), frames);
        QCOMPARE(attributeOf(client.received.last().packet, "Response", "ID"), QStringLiteral("9"));
        if (!answer.isEmpty())
            QCOMPARE(client.received.at(1).packet, answer);
        QCOMPARE(client.socket.state(), QAbstractSocket::ConnectedState);
    }

    void deviceAnswersFromTheAddressedDevice()
    {
        StandInDqpCommunicator communicator;
        // An answer keyed by the body element name GetNotifications; its fragment goes before the
        // Ack and its data block travels with it.
        StandInDqpCommunicator::DeviceAnswer list;
        list.body = QStringLiteral("<NotificationList/>");
        list.dataBlocks = {"blk"};
        communicator.setDeviceAnswer(QStringLiteral("GetNotifications"), list);
        StandInDqpCommunicator::DeviceAnswer refusal;
        refusal.reply = Reply::Nack;
        refusal.body = QStringLiteral("<Error>no</Error>");
        // An empty body key is the fallback for every request to a device whose body element has
        // no entry of its own.
        communicator.setDeviceAnswer(QString(), refusal);
        QVERIFY(communicator.listen());
        Client client;
        QVERIFY(client.connectTo(communicator.port()));

        client.send("<Packet SRC=\"Plant.Connector.c1\" DEST=\"Line.Machine.m1\"><Request ID=\"3\" "
                    "ACTION=\"Get\"><GetNotifications/></Request></Packet>");
        CORVANE_TRY_COMPARE(client.received.size(), 1);
        // The answer's SRC and DEST are the request's DEST and SRC swapped.
        QCOMPARE(client.received.at(0).packet,
                 QByteArray("<Packet SRC=\"Line.Machine.m1\" DEST=\"Plant.Connector.c1\"><Response "
                            "ID=\"3\"><NotificationList/><Ack/></Response></Packet>"));
        QCOMPARE(client.received.at(0).dataBlocks, QByteArrayList{"blk"});

        client.send("<Packet SRC=\"Plant.Connector.c1\" DEST=\"Line.Machine.m2\"><Request ID=\"4\" "
                    "ACTION=\"Get\"><Other/></Request></Packet>");
        CORVANE_TRY_COMPARE(client.received.size(), 2);
        // The body Other has no entry, so the fallback Nack answers, its fragment inside Nack, on
        // behalf of the addressed device m2.
        QCOMPARE(client.received.at(1).packet,
                 QByteArray("<Packet SRC=\"Line.Machine.m2\" DEST=\"Plant.Connector.c1\"><Response "
                            "ID=\"4\"><Nack><Error>no</Error></Nack></Response></Packet>"));

        // A sequence's first body element is Request, so it also falls to the fallback; resetting
        // that to a default DeviceAnswer makes it a plain Ack.
        communicator.setDeviceAnswer(QString(), StandInDqpCommunicator::DeviceAnswer());
        client.send("<Packet SRC=\"Plant.Connector.c1\" DEST=\"Line.Machine.m1\"><Request ID=\"5\" "
                    "ACTION=\"Sequence\"><Request ID=\"5.1\" ACTION=\"Get\"/><Request ID=\"5.2\" "
                    "ACTION=\"Set\"/></Request></Packet>");
        CORVANE_TRY_COMPARE(client.received.size(), 3);
        // The overall Ack comes first inside the Response with ID 5, then one Response with Ack
        // per member, in member order 5.1, 5.2.
        QCOMPARE(client.received.at(2).packet,
                 QByteArray("<Packet SRC=\"Line.Machine.m1\" DEST=\"Plant.Connector.c1\"><Response "
                            "ID=\"5\"><Ack/><Response ID=\"5.1\"><Ack/></Response><Response "
                            "ID=\"5.2\"><Ack/></Response></Response></Packet>"));
    }

    void injectors()
    {
        StandInDqpCommunicator communicator;
        QVERIFY(communicator.listen());
        Client client;
        QVERIFY(client.connectTo(communicator.port()));
        CORVANE_TRY_COMPARE(communicator.openConnections(), 1);

        communicator.announceDevice(QStringLiteral("Line.Machine.m1"), QStringLiteral("2.1"));
        communicator.departDevice(QStringLiteral("Line.Machine.m1"));
        communicator.raiseDeviceEvent(QStringLiteral("Line.Machine.m1"), QStringLiteral("STATE"),
                                      QStringLiteral("SUB"), QStringLiteral("<State>3</State>"),
                                      {"one", ""});
        communicator.sendShutdown();
        communicator.reportSubscription(QStringLiteral("Add"), QStringLiteral("STATE"));
        communicator.sendDeviceRequest(QStringLiteral("Line.Machine.m1"), QStringLiteral("7"),
                                       QStringLiteral("Get"), QStringLiteral("<Q/>"));
        communicator.sendRaw(QByteArray("\x02\x00", 2) + "junk");
        communicator.sendPacket("<Packet/>");
        // Eight injector calls but seven frames: the raw bytes form no frame for the client's
        // codec and count as its one refusal, checked at the end.
        CORVANE_TRY_COMPARE(client.received.size(), 7);

        const auto& f = client.received;
        // SRC and the GROUP, DEVICE_TYPE and DEVICE_NAME attributes all come from the path, which
        // is split again into the Identification's Group, DeviceType and DeviceName beside the
        // given Version.
        QCOMPARE(f.at(0).packet,
                 QByteArray("<Packet SRC=\"Line.Machine.m1\"><EventRaised ID=\"1\"><Event "
                            "TYPE=\"DEVICE_CONNECT\" GROUP=\"Line\" DEVICE_TYPE=\"Machine\" "
                            "DEVICE_NAME=\"m1\"><Identification><Group>Line</Group><DeviceType>"
                            "Machine</DeviceType><DeviceName>m1</DeviceName><Version>2.1</Version>"
                            "</Identification></Event></EventRaised></Packet>"));
        QCOMPARE(attributeOf(f.at(1).packet, "Event", "TYPE"), QStringLiteral("DEVICE_DISCONNECT"));
        QVERIFY(f.at(1).packet.contains("<Identification>"));
        QCOMPARE(attributeOf(f.at(2).packet, "Event", "SUBTYPE"), QStringLiteral("SUB"));
        QVERIFY(f.at(2).packet.contains("<State>3</State>"));
        // Data blocks given to raiseDeviceEvent arrive in order, the empty second one kept.
        QCOMPARE(f.at(2).dataBlocks, (QByteArrayList{"one", ""}));
        // The expected IDs 1, 4 and 5 follow the order of the injections, events and the
        // subscription report alike; sendShutdown takes no path, so neither SRC nor sender
        // attributes appear.
        QCOMPARE(f.at(3).packet,
                 QByteArray("<Packet><EventRaised ID=\"4\"><Event TYPE=\"SHUTDOWN\">"
                            "</Event></EventRaised></Packet>"));
        QCOMPARE(f.at(4).packet,
                 QByteArray("<Packet><Request ID=\"5\" ACTION=\"Add\"><SubscribedEvents>"
                            "<Event TYPE=\"STATE\"/></SubscribedEvents></Request>"
                            "</Packet>"));
        QCOMPARE(attributeOf(f.at(5).packet, "Packet", "SRC"), QStringLiteral("Line.Machine.m1"));
        // The given ID 7 is used as it stands instead of a counted one.
        QCOMPARE(attributeOf(f.at(5).packet, "Request", "ID"), QStringLiteral("7"));
        // sendPacket frames the text as given, even a bare root.
        QCOMPARE(f.at(6).packet, QByteArray("<Packet/>"));
        QCOMPARE(client.codec.malformed(), 1);
    }

    void closeAndListenAgain()
    {
        StandInDqpCommunicator communicator;
        QVERIFY(communicator.listen());
        const quint16 port = communicator.port();
        Client client;
        QVERIFY(client.connectTo(port));
        CORVANE_TRY_COMPARE(communicator.openConnections(), 1);

        // close drops the client's connection and stops listening, so a fresh connect to the same
        // port has to fail.
        communicator.close();
        CORVANE_TRY_COMPARE(client.socket.state(), QAbstractSocket::UnconnectedState);
        CORVANE_TRY_COMPARE(communicator.openConnections(), 0);
        client.socket.connectToHost(QHostAddress::LocalHost, port);
        QVERIFY(!client.socket.waitForConnected(CorvaneTest::deadline()));

        // Listening again on the port it had lets a client reconnect to the same address and be
        // identified as before.
        QVERIFY(communicator.listen(port));
        QCOMPARE(communicator.port(), port);
        Client again;
        QVERIFY(again.connectTo(port));
        again.send(c_identify);
        CORVANE_TRY_COMPARE(again.received.size(), 1);
        // connectionCount counts every connection accepted since construction, the closed one
        // included.
        QCOMPARE(communicator.connectionCount(), 2);
    }
};

// QTEST_MAIN supplies main with an application object, which the sockets' signals and the waits
// need.
QTEST_MAIN(tst_StandInDqpCommunicator)
#include "tst_standindqpcommunicator.moc"
