// The DQP transport against the stand-in communicator, driven the way the connector drives it:
// on a thread of its own, its slots invoked by name (blocking queued for the sends, with a result
// flag), its signals received through queued connections on the test's thread.

#include "messagehandlerfixture.h"
#include "tests/support/testdeadline.h"

#include "kestrum/dqp/event_p.h"
#include "kestrum/dqp/messagehandler_p.h"
#include "kestrum/dqp/recordxml_p.h"
#include "kestrum/dqp/requestsequence_p.h"
#include "kestrum/dqp/response_p.h"
#include "kestrum/dqp/responsesequence_p.h"
#include "kestrum/tests/hostiledeclarations.h"

#include "eventhubcapture.h"
#include "standindqpcodec.h"
#include "standindqpcommunicator.h"

#include <QAtomicInt>
#include <QDeadlineTimer>
#include <QPointer>
#include <QTcpServer>
#include <QtTest>

using namespace Kestrum::DQP;
using Reply = StandInDqpCommunicator::Reply;

// Lets a test stop as soon as connecting fails. The QTRY checks in connectTransport can only
// return from the helper itself, so the macro asks QTest whether the current test has failed and,
// if it has, returns from the calling test instead of going on over a connection that never came
// up. The do/while(false) wrapper makes the expansion one statement, so it can stand after an if
// without braces.
#define CONNECT_TRANSPORT()                                                                        \
    do {                                                                                           \
        connectTransport();                                                                        \
        if (QTest::currentTestFailed())                                                            \
            return;                                                                                \
    } while (false)

// Each test runs against a new standIn, listening on a port of its own, and a new Transport; init
// makes both and cleanup deletes both. Tests reach the message handler through transport->handler
// and what it emitted through transport->recorder, whose log holds text entries such as
// "established", "closed", "event MARK" or "request 11". Its events, requests and responses lists
// hold the records themselves.
class tst_MessageHandler : public QObject
{
    Q_OBJECT

    StandInDqpCommunicator* standIn = nullptr;
    // Valid only between init and cleanup; cleanup deletes it and sets it back to null.
    Transport* transport = nullptr;

    // Connected to the stand-in, the connection established on both sides.
    void connectTransport()
    {
        // The connection counts as made only when both sides agree: the transport has logged
        // "established" and standIn counts exactly one open connection. A send that follows
        // therefore cannot run ahead of standIn's side of the connection.
        transport->connectTo(QStringLiteral("127.0.0.1"), standIn->port());
        CORVANE_TRY_VERIFY(transport->recorder.log.contains(QStringLiteral("established")));
        CORVANE_TRY_COMPARE(standIn->openConnections(), 1);
        // Cleared so each test sees only the entries its own steps cause; several tests compare
        // the whole log with an exact list.
        transport->recorder.log.clear();
    }

    // A packet from the stand-in, then a marker event, so everything before it has arrived.
    void deliver(const QByteArray& packet, const QByteArrayList& blocks = QByteArrayList())
    {
        // Both packets go over the same TCP connection, so they arrive in order. Once the MARK
        // event is in the log, every record of the first packet has been handled, whether it
        // produced log entries, criticals or nothing at all.
        standIn->sendPacket(packet, blocks);
        standIn->sendPacket("<Packet>" + eventElement(QStringLiteral("MARK")) + "</Packet>");
        CORVANE_TRY_VERIFY(transport->recorder.log.contains(QStringLiteral("event MARK")));
        // The marker is taken out again: its log entry by value, and its Event as the last one
        // recorded, which holds because it was the last packet sent. A test can then compare the
        // log and the events with exactly what its own packet caused.
        transport->recorder.log.removeAll(QStringLiteral("event MARK"));
        transport->recorder.events.removeLast();
    }

private slots:
    // Registered under these names because the sends pass records to the handler's thread by type
    // name (transport->send and QGenericArgument below name "RequestSequence", "Event" and so on),
    // and the handler's signals reach this thread through queued connections. Both ways copy the
    // arguments through the meta-type system, which needs these names.
    void initTestCase()
    {
        qRegisterMetaType<RequestSequence>("RequestSequence");
        qRegisterMetaType<ResponseSequence>("ResponseSequence");
        qRegisterMetaType<Request>("Request");
        qRegisterMetaType<Response>("Response");
        qRegisterMetaType<Event>("Event");
    }

    void init()
    {
        // A new standIn per test, so the packets, connection counts and answers set by an earlier
        // test do not carry over.
        standIn = new StandInDqpCommunicator;
        // If listening fails the test stops here with transport still null; cleanup then deletes a
        // null pointer, which does nothing.
        QVERIFY(standIn->listen());
        transport = new Transport;
    }

    void cleanup()
    {
        // Both pointers go back to null, so no later step can reach a deleted object.
        delete transport;
        transport = nullptr;
        delete standIn;
        standIn = nullptr;
    }

    // A close the transport asks for itself: standIn sees the connection go, the recorder logs
    // "closed", and no second "established" appears, the first one having been cleared by
    // connectTransport.
    void connectsAndCloses()
    {
        CONNECT_TRANSPORT();
        transport->disconnect();
        CORVANE_TRY_COMPARE(standIn->openConnections(), 0);
        CORVANE_TRY_VERIFY(transport->recorder.log.contains(QStringLiteral("closed")));
        QVERIFY(!transport->recorder.log.contains(QStringLiteral("established")));
    }

    void refusedConnectionIsAnError()
    {
        // A port that was just bound and closed again has no listener, so connecting to it is
        // refused. The recorder must hold exactly that one error code, plus a log entry for the
        // error's text.
        QTcpServer closed;
        QVERIFY(closed.listen(QHostAddress::LocalHost));
        const quint16 port = closed.serverPort();
        closed.close();
        transport->connectTo(QStringLiteral("127.0.0.1"), port);
        CORVANE_TRY_COMPARE(transport->recorder.errors,
                            QList<int>{int(QAbstractSocket::ConnectionRefusedError)});
        QVERIFY(transport->recorder.log.contains(QStringLiteral("error with text")));
    }

    // The second connectTo names the same host with spaces around it and in other case, and is
    // still taken for the host already connected. Exactly one WARNING comes from connectToHost,
    // and standIn saw one connection in all, not a closed and a reopened one.
    void connectingToTheSameHostAgainKeepsTheConnection()
    {
        EventHubCapture hub;
        transport->connectTo(QStringLiteral("localhost"), standIn->port());
        CORVANE_TRY_VERIFY(transport->recorder.log.contains(QStringLiteral("established")));
        transport->connectTo(QStringLiteral(" LocalHost "), standIn->port());
        // The message quotes the host as it was passed, spaces included, hence the two spaces
        // after "to" and the one before the colon.
        const QString warning =
            QStringLiteral("connection to  LocalHost :%1 already established").arg(standIn->port());
        CORVANE_TRY_COMPARE(
            hub.count(QStringLiteral("WARNING"), QStringLiteral("connectToHost"), warning), 1);
        QCOMPARE(standIn->connectionCount(), 1);
        QCOMPARE(standIn->openConnections(), 1);

        // Another port: the first connection goes, a new one comes.
        StandInDqpCommunicator second;
        // A second listener gives a second port on the same host, which does count as another
        // destination.
        QVERIFY(second.listen());
        transport->recorder.log.clear();
        transport->connectTo(QStringLiteral("localhost"), second.port());
        CORVANE_TRY_COMPARE(second.openConnections(), 1);
        CORVANE_TRY_COMPARE(standIn->openConnections(), 0);
        CORVANE_TRY_VERIFY(transport->recorder.log.contains(QStringLiteral("established")));
        // The log was cleared just before, so "closed" standing first shows that the old
        // connection is closed before the new one is established.
        QCOMPARE(transport->recorder.log.first(), QStringLiteral("closed"));
    }

    // One row per way of sending. "addresses" tells whether the frame's Packet element carries SRC
    // and DEST, "element" names the child it holds, and "action" its ACTION attribute. By the
    // rows, requests carry addresses only when both source and destination are set. Responses
    // always carry both, even when empty, as the row without addresses expects. Events never do.
    void sendsOnePacketPerRecord_data()
    {
        QTest::addColumn<QString>("slot");
        QTest::addColumn<QString>("src");
        QTest::addColumn<QString>("dest");
        QTest::addColumn<QByteArrayList>("blocks");
        QTest::addColumn<bool>("addresses");
        QTest::addColumn<QString>("element");
        QTest::addColumn<QString>("action");

        // The empty block checks that a zero-length block still counts and keeps its place in the
        // list; the 3000-byte block checks that a longer block comes through framing whole.
        const QByteArrayList blocks{"first", "", QByteArray(3000, 'x')};
        QTest::newRow("request to a device")
            << "sendRequest" << c_own << c_machine << blocks << true << "Request"
            << "Get";
        QTest::newRow("request to the communicator")
            << "sendRequest" << c_own << QString() << blocks << false << "Request"
            << "Get";
        QTest::newRow("request without source")
            << "sendRequest" << QString() << c_machine << QByteArrayList() << false << "Request"
            << "Get";
        QTest::newRow("request sequence to a device")
            << "sendRequestSequence" << c_own << c_machine << QByteArrayList() << true << "Request"
            << "Sequence";
        QTest::newRow("request sequence without source")
            << "sendRequestSequence" << QString() << c_machine << QByteArrayList() << false
            << "Request"
            << "Sequence";
        QTest::newRow("response") << "sendResponse" << c_own << c_machine << blocks << true
                                  << "Response" << QString();
        QTest::newRow("response without addresses")
            << "sendResponse" << QString() << QString() << QByteArrayList() << true << "Response"
            << QString();
        QTest::newRow("response sequence") << "sendResponseSequence" << c_own << c_machine
                                           << QByteArrayList() << true << "Response" << QString();
        QTest::newRow("event") << "raiseEvent" << QString() << QString() << blocks << false
                               << "EventRaised" << QString();
    }

    void sendsOnePacketPerRecord()
    {
        QFETCH(QString, slot);
        QFETCH(QString, src);
        QFETCH(QString, dest);
        QFETCH(QByteArrayList, blocks);
        QFETCH(bool, addresses);
        QFETCH(QString, element);
        QFETCH(QString, action);
        // standIn is told to stay silent, so the only packet it records is the one the transport
        // wrote. Each row's record is built with id 5 and the row's source, destination and
        // blocks, then sent through the slot the row names; send returns the handler's result
        // flag.
        StandInDqpCommunicator::DeviceAnswer silence;
        silence.reply = Reply::Silence;
        standIn->setDeviceAnswer(QString(), silence);
        CONNECT_TRANSPORT();

        // Starts false, so a branch that never called a slot leaves the test failing at the
        // QVERIFY below.
        bool sent = false;
        const QString id = QStringLiteral("5");
        if (slot == QLatin1String("sendRequest")) {
            Request request = deviceRequest(id, dest, QStringLiteral("<List/>"));
            RecordAccess::d(request)->source = src;
            for (const QByteArray& block : blocks)
                request.addDataBlock(block);
            sent = transport->sendRequest(request);
        } else if (slot == QLatin1String("sendRequestSequence")) {
            RequestSequence sequence;
            Request member = deviceRequest(QStringLiteral("5.1"), dest, QStringLiteral("<A/>"));
            // This block belongs to a member of the sequence. The sequence rows expect no blocks
            // in the frame, so members' blocks are not sent along with a sequence.
            member.addDataBlock("not in the frame");
            sequence.addRequest(member);
            RecordAccess::d(sequence)->id = id;
            RecordAccess::d(sequence)->source = src;
            RecordAccess::d(sequence)->destination = dest;
            sent = transport->send("sendRequestSequence", "RequestSequence", sequence);
        } else if (slot == QLatin1String("sendResponse")) {
            Response response(QStringLiteral("machine-1"), id, dest);
            RecordAccess::d(response)->source = src;
            response.ack(QStringLiteral("<Done/>"));
            for (const QByteArray& block : blocks)
                response.addDataBlock(block);
            sent = transport->send("sendResponse", "Response", response);
        } else if (slot == QLatin1String("sendResponseSequence")) {
            ResponseSequence answer(QStringLiteral("machine-1"), id);
            RecordAccess::d(answer)->source = src;
            RecordAccess::d(answer)->destination = dest;
            answer.ack();
            sent = transport->send("sendResponseSequence", "ResponseSequence", answer);
        } else {
            Event event(QStringLiteral("<State>1</State>"), QStringLiteral("STATE"), QString());
            RecordAccess::d(event)->id = id;
            for (const QByteArray& block : blocks)
                event.addDataBlock(block);
            sent = transport->send("raiseEvent", "Event", event);
        }
        QVERIFY(sent);

        // Exactly one packet: one record yields one frame, which standIn has parsed into the
        // fields compared below.
        CORVANE_TRY_COMPARE(standIn->packets().size(), 1);
        const StandInDqpCommunicator::ReceivedPacket packet = standIn->packets().first();
        // On failure the raw packet is printed, to show what the transport actually wrote.
        QVERIFY2(packet.wellFormed, packet.packet.constData());
        QCOMPARE(packet.root, QStringLiteral("Packet"));
        QCOMPARE(packet.hasSrc, addresses);
        QCOMPARE(packet.hasDest, addresses);
        // Without addresses both attributes must be absent and read as empty strings; with them,
        // they must hold the row's values unchanged.
        QCOMPARE(packet.src, addresses ? src : QString());
        QCOMPARE(packet.dest, addresses ? dest : QString());
        QCOMPARE(packet.element, element);
        QCOMPARE(packet.id, id);
        QCOMPARE(packet.action, action);
        // Compared in order, the empty block included; a sequence member's block would show up
        // here as an extra entry.
        QCOMPARE(packet.dataBlocks, blocks);
        // standIn found no frame it could not parse, so the frame's framing matched the bytes that
        // were sent.
        QCOMPARE(standIn->malformedFrames(), 0);
    }

    // The connector's other forms of invocation: queued without a result flag, and the port as
    // an unsigned 16-bit number by either of its type names.
    void slotsTakeTheShorterArgumentLists()
    {
        // Queued without a return value, the other way the connector calls. The port goes as a
        // quint16, and invokeMethod returns before anything happens, so the connection is awaited
        // on standIn's side.
        QMetaObject::invokeMethod(transport->handler, "connectToHost", Qt::QueuedConnection,
                                  Q_ARG(QString, QStringLiteral("127.0.0.1")),
                                  Q_ARG(quint16, standIn->port()));
        CORVANE_TRY_COMPARE(standIn->openConnections(), 1);
        const Event event(QString(), QStringLiteral("STATE"), QString());
        Response response(QString(), QStringLiteral("3"), c_machine);
        response.ack();
        // QGenericArgument names the type as a string, which must match the name registered in
        // initTestCase for the queued copy to be made. invokeMethod returning true only says the
        // call was queued, so delivery is checked on standIn below.
        QVERIFY(QMetaObject::invokeMethod(transport->handler, "raiseEvent", Qt::QueuedConnection,
                                          QGenericArgument("Event", &event)));
        QVERIFY(QMetaObject::invokeMethod(transport->handler, "sendResponse", Qt::QueuedConnection,
                                          QGenericArgument("Response", &response)));
        // Two queued calls to the same object run in the order they were queued, so the event's
        // packet comes first.
        CORVANE_TRY_COMPARE(standIn->packets().size(), 2);
        QCOMPARE(standIn->packets().at(0).element, QStringLiteral("EventRaised"));
        QCOMPARE(standIn->packets().at(1).element, QStringLiteral("Response"));
    }

    // A request's body goes into the packet as its sender wrote it.
    void requestBodyIsSentUnchanged()
    {
        CONNECT_TRANSPORT();
        // Single-quoted attributes and an escaped ampersand; comparing the exact bytes shows the
        // body goes into the frame as written, not re-serialised. With no destination the Packet
        // element has no SRC or DEST, and the Request's attributes are ID then ACTION.
        const QString body = QStringLiteral("<List a='1'>x &amp; y</List>");
        QVERIFY(transport->sendRequest(deviceRequest(QStringLiteral("3"), QString(), body)));
        CORVANE_TRY_COMPARE(standIn->packets().size(), 1);
        QCOMPARE(standIn->packets().first().packet,
                 QByteArray("<Packet><Request ID=\"3\" ACTION=\"Get\">") + body.toUtf8() +
                     "</Request></Packet>");
    }

    // The expected critical text per slot: both request kinds share one text, while responses,
    // response sequences and events name what failed.
    void sendWithoutConnectionFails_data()
    {
        QTest::addColumn<QString>("slot");
        QTest::addColumn<QString>("text");
        QTest::newRow("sendRequest") << "sendRequest"
                                     << "device not connected";
        QTest::newRow("sendRequestSequence") << "sendRequestSequence"
                                             << "device not connected";
        QTest::newRow("sendResponse") << "sendResponse"
                                      << "sent response failed, device not connected";
        QTest::newRow("sendResponseSequence")
            << "sendResponseSequence"
            << "sent response sequence failed, device not connected";
        QTest::newRow("raiseEvent") << "raiseEvent"
                                    << "raise event failed, device not connected";
    }

    // No connectTo was called, so each send finds no connection. It must return false and log
    // exactly one critical whose source is the slot's name.
    void sendWithoutConnectionFails()
    {
        QFETCH(QString, slot);
        QFETCH(QString, text);
        EventHubCapture hub;
        const QByteArray name = slot.toLatin1();
        const QString id = QStringLiteral("4");
        // Starts true, so the check below passes only if the slot itself returned false.
        bool sent = true;
        if (slot == QLatin1String("sendRequest")) {
            sent = transport->sendRequest(deviceRequest(id, c_machine, QStringLiteral("<L/>")));
        } else if (slot == QLatin1String("sendRequestSequence")) {
            RequestSequence sequence;
            RecordAccess::d(sequence)->id = id;
            RecordAccess::d(sequence)->destination = c_machine;
            sent = transport->send(name.constData(), "RequestSequence", sequence);
        } else if (slot == QLatin1String("sendResponse")) {
            // Default records are enough here: the message expected is about the missing
            // connection, not about the record.
            sent = transport->send(name.constData(), "Response", Response());
        } else if (slot == QLatin1String("sendResponseSequence")) {
            sent = transport->send(name.constData(), "ResponseSequence", ResponseSequence());
        } else {
            sent = transport->send(name.constData(), "Event", Event());
        }
        QVERIFY(!sent);
        CORVANE_TRY_COMPARE(hub.count(c_critical, slot, text), 1);

        // Nothing was kept pending: an answer with that id is unexpected.
        CONNECT_TRANSPORT();
        // Two answers with id 4, one for a request and one for a sequence. Both must be
        // unexpected, which shows that neither refused send left a pending entry of either kind.
        deliver(QStringLiteral("<Packet SRC=\"%1\"><Response ID=\"4\"><Ack/></Response>"
                               "<Response ID=\"4\" ACTION=\"Sequence\"><Ack/></Response></Packet>")
                    .arg(c_machine)
                    .toUtf8());
        CORVANE_TRY_COMPARE(
            hub.count(c_critical, QStringLiteral("readResponse"),
                      QStringLiteral("unexpected response from \"%1\"").arg(c_machine)),
            2);
        QVERIFY(transport->recorder.responses.isEmpty());
        QVERIFY(transport->recorder.responseSequences.isEmpty());
    }

    // A frame carries at most 254 data blocks: such a request is refused before a byte is
    // written, and not kept pending.
    void requestTheFrameCannotCarryIsNotPending()
    {
        EventHubCapture hub;
        StandInDqpCommunicator::DeviceAnswer silence;
        silence.reply = Reply::Silence;
        // Silent, so any packet standIn records would have to come from the refused request
        // itself.
        standIn->setDeviceAnswer(QString(), silence);
        CONNECT_TRANSPORT();
        Request request = deviceRequest(QStringLiteral("7"), c_machine, QStringLiteral("<L/>"));
        // 255 blocks, one more than a frame can carry.
        for (int i = 0; i < 255; ++i)
            request.addDataBlock("b");
        QVERIFY(!transport->sendRequest(request));
        // The refusal is logged once, under writeNetworkPacket.
        CORVANE_TRY_COMPARE(hub.count(c_critical, QStringLiteral("writeNetworkPacket")), 1);

        // The answer to 7 is unexpected, so the refused request was not kept pending.
        deliver(answerPacket(c_machine, QStringLiteral("7"), QString()));
        CORVANE_TRY_COMPARE(
            hub.count(c_critical, QStringLiteral("readResponse"),
                      QStringLiteral("unexpected response from \"%1\"").arg(c_machine)),
            1);
        QVERIFY(transport->recorder.responses.isEmpty());
        // No packet and no malformed frame: nothing of the refused frame reached the connection,
        // not even its header.
        QCOMPARE(standIn->packets().size(), 0);
        QCOMPARE(standIn->malformedFrames(), 0);
    }

    void answerIsMatchedToItsRequest()
    {
        EventHubCapture hub;
        StandInDqpCommunicator::DeviceAnswer answer;
        answer.body = QStringLiteral("<NotificationList/>");
        answer.dataBlocks = {"one", "two"};
        // For a List request standIn answers with this body and two blocks.
        standIn->setDeviceAnswer(QStringLiteral("List"), answer);
        CONNECT_TRANSPORT();

        QVERIFY(transport->sendRequest(deviceRequest("7", c_machine, QStringLiteral("<List/>"))));
        CORVANE_TRY_COMPARE(transport->recorder.responses.size(), 1);
        const Response response = transport->recorder.responses.first();
        QCOMPARE(response.id(), QStringLiteral("7"));
        QCOMPARE(response.type(), ResponseType::Ack);
        // The answer's addresses are the request's reversed: it comes from c_machine and goes to
        // c_own.
        QCOMPARE(response.source(), c_machine);
        QCOMPARE(response.destination(), c_own);
        // The answer packet from standIn does not decide the device ID; it comes from the pending
        // request, as pendingRequestSurvivesReconnection shows with machine-2.
        QCOMPARE(response.deviceID(), QStringLiteral("machine-1"));
        // standIn's body comes wrapped in a Response element.
        QCOMPARE(response.content(), QStringLiteral("<Response><NotificationList/></Response>"));
        QCOMPARE(response.dataBlocks(), 2);
        QCOMPARE(response.dataBlock(1), QByteArray("two"));

        // The same answer again finds nothing pending.
        deliver(answerPacket(c_machine, QStringLiteral("7"), QString()));
        CORVANE_TRY_COMPARE(
            hub.count(c_critical, QStringLiteral("readResponse"),
                      QStringLiteral("unexpected response from \"%1\"").arg(c_machine)),
            1);
        QCOMPARE(transport->recorder.responses.size(), 1);
    }

    void answerToASequence()
    {
        CONNECT_TRANSPORT();
        RequestSequence sequence;
        sequence.addRequest(
            deviceRequest(QStringLiteral("2.1"), c_machine, QStringLiteral("<A/>")));
        sequence.addRequest(
            deviceRequest(QStringLiteral("2.2"), c_machine, QStringLiteral("<B/>")));
        RecordAccess::d(sequence)->id = QStringLiteral("2");
        RecordAccess::d(sequence)->source = c_own;
        RecordAccess::d(sequence)->destination = c_machine;
        RecordAccess::d(sequence)->deviceID = QStringLiteral("machine-1");
        // standIn answers the sequence with a single response sequence that holds one response per
        // member, two here, each with its own type; nothing arrives as a single response.
        QVERIFY(transport->send("sendRequestSequence", "RequestSequence", sequence));

        CORVANE_TRY_COMPARE(transport->recorder.responseSequences.size(), 1);
        const ResponseSequence answer = transport->recorder.responseSequences.first();
        QCOMPARE(answer.id(), QStringLiteral("2"));
        QCOMPARE(answer.type(), ResponseType::Ack);
        QCOMPARE(answer.deviceID(), QStringLiteral("machine-1"));
        QCOMPARE(answer.responses().size(), 2);
        QCOMPARE(answer.responses().at(1).type(), ResponseType::Ack);
        QVERIFY(transport->recorder.responses.isEmpty());
    }

    void answerGoesToTheNamedReceiver_data()
    {
        QTest::addColumn<bool>("receiverAlive");
        QTest::newRow("receiver alive") << true;
        QTest::newRow("receiver gone") << false;
    }

    void answerGoesToTheNamedReceiver()
    {
        QFETCH(bool, receiverAlive);
        CONNECT_TRANSPORT();
        // A QPointer, so deleting the receiver leaves it null instead of dangling. The request and
        // the sequence name the receiver and the slot for their answers.
        QPointer<AnswerReceiver> receiver = new AnswerReceiver;
        RequestSequence sequence(receiver.data(), QStringLiteral("onSequenceAnswer"));
        sequence.addRequest(
            deviceRequest(QStringLiteral("8.1"), c_machine, QStringLiteral("<A/>")));
        RecordAccess::d(sequence)->id = QStringLiteral("8");
        RecordAccess::d(sequence)->source = c_own;
        RecordAccess::d(sequence)->destination = c_machine;
        const Request request =
            deviceRequest(QStringLiteral("7"), c_machine, QStringLiteral("<List/>"),
                          receiver.data(), QStringLiteral("onAnswer"));
        // Gone before the answers can come.
        if (!receiverAlive)
            delete receiver;
        // Both are sent after any deletion, so in the "receiver gone" row the receiver they name
        // no longer exists when the answers come.
        QVERIFY(transport->sendRequest(request));
        QVERIFY(transport->send("sendRequestSequence", "RequestSequence", sequence));
        // Both answered; the next answer shows both were handled.
        CORVANE_TRY_COMPARE(standIn->packets().size(), 2);
        // An empty Packet through deliver serves only as a sync point: its marker follows both
        // answers on the same connection.
        deliver(QByteArray("<Packet/>"));

        // With the receiver alive, each answer goes to the receiver's named slot and none is
        // emitted to the recorder. With it gone, both fall back to the recorder's signals.
        if (receiverAlive) {
            CORVANE_TRY_COMPARE(receiver->answers.size(), 1);
            CORVANE_TRY_COMPARE(receiver->sequenceAnswers.size(), 1);
            QCOMPARE(receiver->answers.first().id(), QStringLiteral("7"));
            QCOMPARE(receiver->sequenceAnswers.first().id(), QStringLiteral("8"));
            QVERIFY(transport->recorder.responses.isEmpty());
            QVERIFY(transport->recorder.responseSequences.isEmpty());
            // The receiver has no parent, so it is deleted here; in the other row it was deleted
            // before the sends.
            delete receiver;
        } else {
            CORVANE_TRY_COMPARE(transport->recorder.responses.size(), 1);
            CORVANE_TRY_COMPARE(transport->recorder.responseSequences.size(), 1);
        }
    }

    void receivesEventsAndRequests()
    {
        CONNECT_TRANSPORT();
        Recorder& got = transport->recorder;
        // Three blocks, the middle one empty. The event's content holds the whole Event element,
        // not just the State inside it, and its type, subtype and source come from the device's
        // packet.
        standIn->raiseDeviceEvent(c_machine, QStringLiteral("STATE"), QStringLiteral("Machine"),
                                  QStringLiteral("<State>3</State>"), {"a", "", "c"});
        CORVANE_TRY_COMPARE(got.events.size(), 1);
        QCOMPARE(got.events.first().type(), QStringLiteral("STATE"));
        QCOMPARE(got.events.first().subtype(), QStringLiteral("Machine"));
        QCOMPARE(got.events.first().source(), c_machine);
        QVERIFY(got.events.first().content().startsWith(QStringLiteral("<Event ")));
        QCOMPARE(got.events.first().dataBlocks(), 3);
        QCOMPARE(got.events.first().dataBlock(2), QByteArray("c"));

        // A device's request is logged as "request 11". Its source comes from SRC, its ACTION Get
        // becomes RequestType::Get, and its single block is kept.
        standIn->sendDeviceRequest(c_machine, QStringLiteral("11"), QStringLiteral("Get"),
                                   QStringLiteral("<List/>"), {"block"});
        CORVANE_TRY_COMPARE(got.requests.size(), 1);
        QCOMPARE(got.log.last(), QStringLiteral("request 11"));
        QCOMPARE(got.requests.first().source(), c_machine);
        QCOMPARE(got.requests.first().type(), RequestType::Get);
        QCOMPARE(got.requests.first().dataBlocks(), 1);

        // The communicator's own request never carries the frame's blocks.
        standIn->sendPacket(
            "<Packet DEST=\"x\"><Request ID=\"12\" ACTION=\"Add\"><SubscribedEvents/>"
            "</Request></Packet>",
            {"ignored"});
        // A packet without SRC carries the communicator's own request. It is logged as
        // communicatorRequest, its source is empty, DEST is kept, and the frame's "ignored" block
        // is dropped.
        CORVANE_TRY_COMPARE(got.requests.size(), 2);
        QCOMPARE(got.log.last(), QStringLiteral("communicatorRequest 12"));
        QCOMPARE(got.requests.last().source(), QString());
        QCOMPARE(got.requests.last().destination(), QStringLiteral("x"));
        QCOMPARE(got.requests.last().dataBlocks(), 0);

        // An ACTION written in capitals is still read as a sequence, and its members take the
        // Packet's SRC as their source.
        standIn->sendPacket(
            QStringLiteral("<Packet SRC=\"%1\"><Request ID=\"13\" ACTION=\"SEQUENCE\">"
                           "<Request ID=\"13.1\" ACTION=\"Get\"><A/></Request>"
                           "</Request></Packet>")
                .arg(c_machine)
                .toUtf8());
        CORVANE_TRY_COMPARE(got.requestSequences.size(), 1);
        QCOMPARE(got.requestSequences.first().id(), QStringLiteral("13"));
        QCOMPARE(got.requestSequences.first().source(), c_machine);
        QCOMPARE(got.requestSequences.first().requestList().size(), 1);
        QCOMPARE(got.requestSequences.first().requestList().first().source(), c_machine);
        // requests stays at 2, so sequence members are not also emitted as single requests.
        QCOMPARE(got.requests.size(), 2);
    }

    void devicesComeAndGo()
    {
        CONNECT_TRANSPORT();
        const QString identification = StandInDqpCommunicator::identification(c_machine, "2");
        // Six packets in all: an announcement, two raw announcements, a device_connect event, a
        // shutdown and a departure.
        standIn->announceDevice(c_machine, QStringLiteral("2"));
        standIn->announceDeviceRaw(c_machine,
                                   identification + QStringLiteral("<Other/>") + identification);
        standIn->announceDeviceRaw(c_machine, QStringLiteral("<Other/>"));
        standIn->sendPacket(
            "<Packet>" +
            eventElement(QStringLiteral("device_connect"), QStringLiteral("<identification/>")) +
            "</Packet>");
        standIn->sendShutdown();
        standIn->departDevice(c_machine);
        // arg(c_machine) fills %1 and leaves %2, so connected.arg(x) later yields
        // "deviceConnected", c_machine and x, separated by spaces.
        const QString connected = QStringLiteral("deviceConnected %1 %2").arg(c_machine);
        // Each identification as the communicator wrote it.
        const QString departed = StandInDqpCommunicator::identification(c_machine, QString());
        // One log entry per packet, in sending order. An announcement whose content holds the
        // identification twice still yields one deviceConnected, and the lowercase device_connect
        // type is read as a connection too, as DEVICE_CONNECT is in stopLeavesAPacketBeingRead.
        CORVANE_TRY_COMPARE(transport->recorder.log.size(), 6);
        QCOMPARE(transport->recorder.log,
                 (QStringList{
                     connected.arg(identification), connected.arg(identification),
                     connected.arg(identification),
                     connected.arg(QStringLiteral("<identification/>")), QStringLiteral("shutdown"),
                     QStringLiteral("deviceDisconnected %1 %2").arg(c_machine, departed)}));
        // None of the six packets was handed on as an ordinary event.
        QVERIFY(transport->recorder.events.isEmpty());
    }

    // A departed device answers nothing more: its pending requests go, its sequences stay.
    void departureDropsPendingRequests()
    {
        EventHubCapture hub;
        StandInDqpCommunicator::DeviceAnswer silence;
        silence.reply = Reply::Silence;
        standIn->setDeviceAnswer(QString(), silence);
        CONNECT_TRANSPORT();
        // Both requests use id 7, one to the device and one without destination. The outcome below
        // shows they are kept apart and that only the device's entry goes with the departure.
        QVERIFY(transport->sendRequest(deviceRequest("7", c_machine, QStringLiteral("<L/>"))));
        QVERIFY(transport->sendRequest(deviceRequest("7", QString(), QStringLiteral("<L/>"))));
        RequestSequence sequence;
        RecordAccess::d(sequence)->id = QStringLiteral("8");
        RecordAccess::d(sequence)->source = c_own;
        RecordAccess::d(sequence)->destination = c_machine;
        // The sequence goes to the same device and must outlive its departure.
        QVERIFY(transport->send("sendRequestSequence", "RequestSequence", sequence));

        standIn->departDevice(c_machine);
        // The communicator answers its request itself.
        standIn->sendPacket(answerPacket(c_machine, QStringLiteral("7"), QString()));
        deliver(answerPacket(c_machine, QStringLiteral("8"), QString()));
        // Only the device's answer to 7 finds nothing: the departure dropped its pending entry.
        CORVANE_TRY_COMPARE(
            hub.count(c_critical, QStringLiteral("readResponse"),
                      QStringLiteral("unexpected response from \"%1\"").arg(c_machine)),
            1);
        // The sequence's answer still matches, though its device departed before it came.
        CORVANE_TRY_COMPARE(transport->recorder.responseSequences.size(), 1);
        QCOMPARE(transport->recorder.responses.size(), 1);
        // The one response has no source, so it answers the request sent without destination,
        // which the departure left pending.
        QCOMPARE(transport->recorder.responses.first().source(), QString());
    }

    // Pending requests outlive the connection; a later request with the same id replaces one.
    void pendingRequestSurvivesReconnection()
    {
        StandInDqpCommunicator::DeviceAnswer silence;
        silence.reply = Reply::Silence;
        standIn->setDeviceAnswer(QString(), silence);
        CONNECT_TRANSPORT();
        QVERIFY(transport->sendRequest(deviceRequest("7", c_machine, QStringLiteral("<L/>"))));
        // standIn drops the connection; the pending request 7 is not dropped with it.
        standIn->closeConnections();
        CORVANE_TRY_VERIFY(transport->recorder.log.contains(QStringLiteral("closed")));
        CONNECT_TRANSPORT();
        // Same id and destination, other device ID: it replaces the pending entry instead of
        // adding a second one.
        Request later = deviceRequest("7", c_machine, QStringLiteral("<L/>"));
        RecordAccess::d(later)->deviceID = QStringLiteral("machine-2");
        QVERIFY(transport->sendRequest(later));
        deliver(answerPacket(c_machine, QStringLiteral("7"), QString()));
        // One response carrying machine-2: the answer matched the replacement, and no older entry
        // was left for a second match.
        CORVANE_TRY_COMPARE(transport->recorder.responses.size(), 1);
        QCOMPARE(transport->recorder.responses.first().deviceID(), QStringLiteral("machine-2"));
    }

    // A frame cut off by a close never completes: connecting again starts reading afresh, so
    // the first frame on the new connection is read whole.
    void reconnectingStartsReadingAFreshFrame()
    {
        CONNECT_TRANSPORT();
        const QByteArray cut =
            StandInDqpCodec::encode("<Packet>" + eventElement(QStringLiteral("CUT")) + "</Packet>");
        // Only the first half of the frame is written, so the reader is left inside it.
        standIn->sendRaw(cut.left(cut.size() / 2));
        MessageHandlerPrivate* const d = MessageHandlerPrivate::get(transport->handler);
        // Runs on the handler's thread through a blocking queued call, because the socket and the
        // reader live there. It is true once the socket holds no unread bytes and the reader is
        // past its WaitStx state, so the half frame has been taken in as a frame in progress.
        const auto midFrame = [this, d] {
            bool reading = false;
            QMetaObject::invokeMethod(
                transport->handler,
                [d] {
                    return d->socket && d->socket->bytesAvailable() == 0 &&
                           d->reader.state() != FrameReader::WaitStx;
                },
                Qt::BlockingQueuedConnection, &reading);
            return reading;
        };
        CORVANE_TRY_VERIFY(midFrame());
        // The peer goes: the socket is unconnected when the connector connects again.
        standIn->closeConnections();
        CORVANE_TRY_VERIFY(transport->recorder.log.contains(QStringLiteral("closed")));
        // Reconnects over the same transport; the reader must not carry the half of CUT into the
        // new connection.
        CONNECT_TRANSPORT();
        deliver("<Packet>" + eventElement(QStringLiteral("WHOLE")) + "</Packet>");
        // Only WHOLE is logged: the half of CUT was dropped, and the new frame was read from its
        // start.
        QCOMPARE(transport->recorder.log, QStringList{QStringLiteral("event WHOLE")});
    }

    // Answers that never come cannot keep their requests for good: a request waits while at most
    // so many further ones are sent, and forgetting is told once when it starts and once, with
    // the count, when it stops.
    void unansweredRequestsAreForgottenInTurn()
    {
        EventHubCapture hub;
        StandInDqpCommunicator::DeviceAnswer silence;
        silence.reply = Reply::Silence;
        standIn->setDeviceAnswer(QString(), silence);
        // With bound 5 and seven requests, ids 1 to 7, the sixth and seventh sends each forget the
        // oldest, ids 1 and 2. That leaves 3 to 7 pending.
        const int bound = 5;
        // Lowered from its default so a handful of requests reach the bound.
        MessageHandlerPrivate::get(transport->handler)->maxPending = bound;
        CONNECT_TRANSPORT();
        // The first two are forgotten.
        for (int id = 1; id <= bound + 2; ++id) {
            QVERIFY(transport->sendRequest(
                deviceRequest(QString::number(id), c_machine, QStringLiteral("<L/>"))));
        }
        // The next in line has its answer, so the next send forgets nothing.
        deliver(answerPacket(c_machine, QStringLiteral("3"), QString()));
        CORVANE_TRY_COMPARE(transport->recorder.responses.size(), 1);
        // Sending 8 finds 3 already answered, so nothing is forgotten and forgetting stops; 4 to 8
        // wait.
        QVERIFY(transport->sendRequest(
            deviceRequest(QString::number(bound + 3), c_machine, QStringLiteral("<L/>"))));
        // Request 2 was forgotten, so its answer is the one critical; request 4 is still pending
        // and gets the second response.
        deliver(answerPacket(c_machine, QStringLiteral("2"), QString()));
        deliver(answerPacket(c_machine, QStringLiteral("4"), QString()));
        CORVANE_TRY_COMPARE(transport->recorder.responses.size(), 2);
        QCOMPARE(transport->recorder.responses.last().id(), QStringLiteral("4"));
        QVERIFY(hub.sync());
        QCOMPARE(hub.count(c_critical, QStringLiteral("readResponse"),
                           QStringLiteral("unexpected response from \"%1\"").arg(c_machine)),
                 1);
        // One warning when forgetting began, at request 6, and one with the count 2 when it
        // stopped, at request 8.
        const QString warning = QStringLiteral("WARNING");
        QCOMPARE(hub.count(warning, QStringLiteral("sendRequest"),
                           QStringLiteral("more than %1 requests wait for an answer, the oldest "
                                          "are forgotten")
                               .arg(bound)),
                 1);
        QCOMPARE(hub.count(warning, QStringLiteral("sendRequest"),
                           QStringLiteral("2 requests were forgotten without an answer")),
                 1);
    }

    // Ids start again after a reconnect: the turn of an entry from before, answered or replaced
    // since, forgets nothing of the live request that now has its id.
    void reusedIdOutlivesTheTurnOfItsPredecessor_data()
    {
        QTest::addColumn<bool>("answeredBefore");
        QTest::newRow("predecessor answered") << true;
        QTest::newRow("predecessor replaced") << false;
    }

    void reusedIdOutlivesTheTurnOfItsPredecessor()
    {
        QFETCH(bool, answeredBefore);
        EventHubCapture hub;
        StandInDqpCommunicator::DeviceAnswer silence;
        silence.reply = Reply::Silence;
        standIn->setDeviceAnswer(QString(), silence);
        // With bound 3, request 1 from before the reconnect still holds its place in the order of
        // turns.
        const int bound = 3;
        MessageHandlerPrivate::get(transport->handler)->maxPending = bound;
        CONNECT_TRANSPORT();
        QVERIFY(transport->sendRequest(deviceRequest("1", c_machine, QStringLiteral("<L/>"))));
        // In this row the first request 1 is answered before the reconnect; in the other it is
        // still pending and gets replaced.
        if (answeredBefore) {
            deliver(answerPacket(c_machine, QStringLiteral("1"), QString()));
            CORVANE_TRY_COMPARE(transport->recorder.responses.size(), 1);
            transport->recorder.responses.clear();
        }
        // Closing the connection keeps the pending entries and their order.
        standIn->closeConnections();
        CORVANE_TRY_VERIFY(transport->recorder.log.contains(QStringLiteral("closed")));
        CONNECT_TRANSPORT();

        // Reuses id 1 with a different device ID, so the answer below shows which entry answered
        // it.
        Request later = deviceRequest("1", c_machine, QStringLiteral("<L/>"));
        RecordAccess::d(later)->deviceID = QStringLiteral("machine-2");
        QVERIFY(transport->sendRequest(later));
        // The entry from before the reconnect has its turn with the last of these.
        for (int id = 2; id <= bound; ++id) {
            QVERIFY(transport->sendRequest(
                deviceRequest(QString::number(id), c_machine, QStringLiteral("<L/>"))));
        }
        // The answer to 1 carries machine-2: the live request outlived the turn that belonged to
        // its predecessor.
        deliver(answerPacket(c_machine, QStringLiteral("1"), QString()));
        CORVANE_TRY_COMPARE(transport->recorder.responses.size(), 1);
        QCOMPARE(transport->recorder.responses.first().deviceID(), QStringLiteral("machine-2"));

        // The turns go on in order: the next send passes the answered request over, the one
        // after forgets request 2.
        QVERIFY(transport->sendRequest(
            deviceRequest(QString::number(bound + 1), c_machine, QStringLiteral("<L/>"))));
        QVERIFY(transport->sendRequest(
            deviceRequest(QString::number(bound + 2), c_machine, QStringLiteral("<L/>"))));
        // Request 2 was forgotten by the send of 5, so its answer is unexpected.
        deliver(answerPacket(c_machine, QStringLiteral("2"), QString()));
        QVERIFY(hub.sync());
        QCOMPARE(hub.count(c_critical, QStringLiteral("readResponse"),
                           QStringLiteral("unexpected response from \"%1\"").arg(c_machine)),
                 1);
        // Forgetting began once, so the warning is told once across both turns.
        QCOMPARE(hub.count(QStringLiteral("WARNING"), QStringLiteral("sendRequest"),
                           QStringLiteral("more than %1 requests wait for an answer, the oldest "
                                          "are forgotten")
                               .arg(bound)),
                 1);
        // Request 2's answer made no response; only the one for id 1 is recorded.
        QCOMPARE(transport->recorder.responses.size(), 1);
    }

    // A communicator that stops reading cannot make the unsent frames pile up: beyond the bound
    // frames are refused, told once when refusing starts and once, with the count, when a frame
    // goes out again.
    void framesAreRefusedWhileTheCommunicatorDoesNotRead()
    {
        EventHubCapture hub;
        // A bare QTcpServer gives a peer that reads only when the test tells it to.
        QTcpServer server;
        QVERIFY(server.listen(QHostAddress::LocalHost));
        transport->connectTo(QStringLiteral("127.0.0.1"), server.serverPort());
        CORVANE_TRY_VERIFY(server.hasPendingConnections());
        QTcpSocket* const peer = server.nextPendingConnection();
        // Qt would otherwise read on the peer's behalf whenever this thread waits.
        peer->setReadBufferSize(1);
        CORVANE_TRY_VERIFY(transport->recorder.log.contains(QStringLiteral("established")));

        MessageHandlerPrivate* const d = MessageHandlerPrivate::get(transport->handler);
        // Runs on the handler's thread through a blocking queued call, where the socket lives, and
        // returns its bytesToWrite.
        const auto unsent = [this, d] {
            qint64 bytes = 0;
            QMetaObject::invokeMethod(
                transport->handler, [d] { return d->socket->bytesToWrite(); },
                Qt::BlockingQueuedConnection, &bytes);
            return bytes;
        };
        // 256 KiB per event, so the socket's buffer fills after a few dozen sends.
        const QByteArray block(256 * 1024, 'd');
        int refused = 0;
        // Every refusal is counted, so the final warning's count can be checked against it.
        const auto raise = [&] {
            Event event(QStringLiteral("<State>1</State>"), QStringLiteral("STATE"), QString());
            event.addDataBlock(block);
            const bool sent = transport->send("raiseEvent", "Event", event);
            if (!sent)
                ++refused;
            return sent;
        };
        // Well beyond what the kernel's buffers can still take, the socket's own buffer holds
        // bytes for good; only then is the bound lowered below them.
        const qint64 piled = 16 * 1024 * 1024;
        // Stops as soon as more than 16 MiB wait. 400 sends of 256 KiB, 100 MiB in all, cap the
        // loop. Every send before the bound is lowered must succeed, so refused is still 0 here.
        for (int i = 0; i < 400 && unsent() <= piled; ++i)
            QVERIFY(raise());
        // Fails if 400 sends could not pile up 16 MiB in the socket.
        QVERIFY(unsent() > piled);
        const qint64 bound = 1024 * 1024;
        // Set on the handler's thread and blocking, so the 1 MiB bound is in place before the next
        // send, far below the more than 16 MiB already waiting.
        QMetaObject::invokeMethod(
            transport->handler, [d, bound] { d->maxBytesToWrite = bound; },
            Qt::BlockingQueuedConnection);

        // Two refusals, so refused ends at 2.
        QVERIFY(!raise());
        QVERIFY(!raise());
        const QString warning = QStringLiteral("WARNING");
        const QString source = QStringLiteral("writeNetworkPacket");
        QVERIFY(hub.sync());
        QCOMPARE(hub.count(warning, source,
                           QStringLiteral("more than %1 bytes wait to be sent, the communicator "
                                          "does not read; frames are refused")
                               .arg(bound)),
                 1);
        // Only the start of refusing is told; the second refusal adds no warning.
        QCOMPARE(hub.count(warning, source), 1);
        // Refusing while the peer does not read is a warning, not a critical.
        QCOMPARE(hub.count(c_critical, QString()), 0);

        // Once the communicator reads again, frames go out and the refusals are counted up.
        peer->setReadBufferSize(0);
        connect(peer, &QTcpSocket::readyRead, peer, [peer] { peer->readAll(); });
        peer->readAll();
        // Waits without sending: each further frame would be one more to drain.
        CORVANE_TRY_VERIFY(unsent() <= bound);
        // The first frame that goes out again ends the refusing and tells how many were refused,
        // here 2.
        QVERIFY(raise());
        QVERIFY(hub.sync());
        QCOMPARE(hub.count(warning, source,
                           QStringLiteral("%1 frames were refused while the communicator did not "
                                          "read")
                               .arg(refused)),
                 1);
        // Two warnings in all: one when refusing started, one when it stopped.
        QCOMPARE(hub.count(warning, source), 2);
    }

    void packets_data()
    {
        // "expected" is the recorder's log after the packet and "criticals" is every record the
        // hub captured, in order, as "source: message"; "%peer" is filled in by packets().
        QTest::addColumn<QByteArray>("packet");
        QTest::addColumn<QByteArrayList>("blocks");
        QTest::addColumn<QStringList>("expected");
        QTest::addColumn<QStringList>("criticals");

        const QByteArray event = eventElement(QStringLiteral("STATE"));
        const QString unexpected = QStringLiteral("readResponse: unexpected response from \"%1\"");
        const QString invalid = QStringLiteral("processReceiveBuffer: invalid packet received");
        // The root is matched case-sensitively, so <packet> is an invalid packet and its event is
        // not read.
        QTest::newRow("first element in other case")
            << QByteArray("<packet>" + event + "</packet>") << QByteArrayList() << QStringList()
            << QStringList{invalid};
        QTest::newRow("no XML") << QByteArray("not xml") << QByteArrayList() << QStringList()
                                << QStringList{invalid};
        // A declaration's encoding is not applied: packets are UTF-8.
        QTest::newRow("XML declaration naming another encoding")
            << QByteArray("<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n<Packet>" +
                          eventElement(QStringLiteral("St\u00e4te")) + "</Packet>")
            << QByteArrayList() << QStringList{QStringLiteral("event St\u00e4te")} << QStringList();
        // A declaration with single quotes, spaces and an odd spelling of UTF-8, with bytes in
        // front of it, is still read.
        QTest::newRow("XML declaration spelling UTF-8 freely")
            << QByteArray("\xEF\xBB\xBF <?xml version='1.0' encoding='u-t-f--8' ?><Packet>" +
                          event + "</Packet>")
            << QByteArrayList() << QStringList{"event STATE"} << QStringList();
        // A declaration without its closing ?> makes the whole packet invalid.
        QTest::newRow("XML declaration without its end")
            << QByteArray("<?xml version='1.0' encoding='utf-8'<Packet>" + event + "</Packet>")
            << QByteArrayList() << QStringList() << QStringList{invalid};
        // An unknown child is skipped whole, the EventRaised nested inside it included.
        QTest::newRow("unknown child skipped")
            << QByteArray("<Packet><Note><EventRaised/></Note>" + event + "</Packet>")
            << QByteArrayList() << QStringList{"event STATE"} << QStringList();
        // Records before a parse error are handed on, and the error itself logs no critical.
        QTest::newRow("what stands before a parse error")
            << QByteArray("<Packet>" + event + "<EventRaised></Packet>") << QByteArrayList()
            << QStringList{"event STATE"} << QStringList();
        // An event without a type is dropped without a critical; the next event is still read.
        QTest::newRow("event without type dropped")
            << QByteArray("<Packet>" + eventElement(QString()) + event + "</Packet>")
            << QByteArrayList() << QStringList{"event STATE"} << QStringList();
        // An unknown action gives a critical from fromXml, and the event after the request is
        // still read.
        QTest::newRow("request with unknown action")
            << QByteArray("<Packet SRC=\"a.b.c\"><Request ID=\"1\" ACTION=\"Jump\"/>" + event +
                          "</Packet>")
            << QByteArrayList() << QStringList{"event STATE"}
            << QStringList{"fromXml: action \"Jump\" not supported"};
        // SRC is quoted trimmed, an unknown child of the Response is skipped, and the event that
        // follows is read.
        QTest::newRow("answer from a device with nothing pending, then an event")
            << QByteArray("<Packet SRC=\" a.b.c \"><Response ID=\"1\"><Ack/><EventRaised/>"
                          "</Response>" +
                          event + "</Packet>")
            << QByteArrayList() << QStringList{"event STATE"}
            << QStringList{unexpected.arg(QStringLiteral("a.b.c"))};
        // The communicator's stray answer is skipped like a device's, so the rest is read.
        QTest::newRow("answer from the communicator with nothing pending, then an event")
            << QByteArray("<Packet><Response ID=\"1\"><Ack/><Group>g</Group></Response>" + event +
                          "</Packet>")
            << QByteArrayList() << QStringList{"event STATE"}
            << QStringList{unexpected.arg(QStringLiteral("communicator"))};
        // Refused before the reader parses any of it, so no entity is ever expanded; "%peer"
        // stands for the stand-in's address.
        const QString dtd = QStringLiteral("processReceiveBuffer: packet from %peer refused: it "
                                           "holds a document type declaration (DTD)");
        // Entity l0 holds the text, and each of seven further levels references the level below
        // ten times, so &l7; would expand to 10 to the power 7 copies of l0.
        QByteArray laughs = "<!DOCTYPE Packet [<!ENTITY l0 \"LAUGH\">";
        for (int level = 1; level < 8; ++level) {
            laughs += "<!ENTITY l" + QByteArray::number(level) + " \"";
            for (int i = 0; i < 10; ++i)
                laughs += "&l" + QByteArray::number(level - 1) + ";";
            laughs += "\">";
        }
        laughs += "]>";
        QTest::newRow("DTD with nested entities")
            << QByteArray(laughs + "<Packet>" + eventElement(QStringLiteral("STATE"), "&l7;") +
                          "</Packet>")
            << QByteArrayList() << QStringList() << QStringList{dtd};
        // One parameter entity referenced 1000 times inside the internal subset.
        QByteArray parameters = "<!DOCTYPE Packet [<!ENTITY % p \"<!ENTITY e 'LAUGH'>\">";
        parameters += QByteArray("%p;").repeated(1000) + "]>";
        QTest::newRow("DTD with parameter entities")
            << QByteArray(parameters + "<Packet>" + event + "</Packet>") << QByteArrayList()
            << QStringList() << QStringList{dtd};
        // The reader would read all of a misplaced DOCTYPE before reporting it.
        QTest::newRow("DTD inside the packet, behind an event")
            << QByteArray("<Packet>" + event + "<!DOCTYPE x [" + parameters.mid(18) + "</Packet>")
            << QByteArrayList() << QStringList() << QStringList{dtd};
        // The same document as UTF-16: the length is laughs plus the 9 characters of <Packet/>,
        // two bytes each, which works because laughs is ASCII, so its byte count equals its
        // character count.
        QTest::newRow("DTD in UTF-16")
            << QByteArray("\xFF\xFE" +
                          QByteArray(reinterpret_cast<const char*>(
                                         QString::fromUtf8(laughs + "<Packet/>").utf16()),
                                     (laughs.size() + 9) * 2))
            << QByteArrayList() << QStringList() << QStringList{dtd};
        // A declaration the transport does not cut off would have the reader decode the bytes
        // again and skip the comment that hides the DTD from the check, were the bytes handed to
        // the reader; decoded once, the reader reads what the check read.
        using namespace HostileDeclarations;
        const QString nul = QStringLiteral("processReceiveBuffer: packet from %peer refused: it "
                                           "holds the character U+0000, which no XML document "
                                           "may hold");
        const QString malformed =
            QStringLiteral("processReceiveBuffer: packet from %peer refused as malformed: it "
                           "holds an XML declaration past its start");
        // A document with a DTD whose entity e would put its text into the event's content; the
        // rows below wrap it in the forms HostileDeclarations builds.
        const QString hidden =
            QStringLiteral("<!DOCTYPE Packet [<!ENTITY e \"LAUGH\">]><Packet>%1</Packet>")
                .arg(QString::fromUtf8(eventElement(QStringLiteral("STATE"), "&e;")));
        QTest::newRow("second declaration naming UTF-16, a comment where the reader skips")
            << secondDeclaration(namingUtf16(hidden)) << QByteArrayList() << QStringList()
            << QStringList{malformed};
        QTest::newRow("second declaration naming UTF-32, a comment where the reader skips")
            << secondDeclaration(namingUtf32(hidden)) << QByteArrayList() << QStringList()
            << QStringList{malformed};
        QTest::newRow("second declaration naming the encoding twice")
            << secondDeclaration(namingTheEncodingTwice(hidden)) << QByteArrayList()
            << QStringList() << QStringList{malformed};
        // Read as UTF-8 behind the declaration cut off, the wider encoding's bytes hold U+0000.
        QTest::newRow("declaration naming UTF-16, a comment where the reader skips")
            << namingUtf16(hidden) << QByteArrayList() << QStringList() << QStringList{nul};
        QTest::newRow("declaration naming UTF-32, a comment where the reader skips")
            << namingUtf32(hidden) << QByteArrayList() << QStringList() << QStringList{nul};
        QTest::newRow("declaration naming the encoding twice")
            << namingTheEncodingTwice(hidden) << QByteArrayList() << QStringList()
            << QStringList{nul};
        // A declaration past the start refuses the whole packet, so unlike a parse error the event
        // before it is not read either.
        QTest::newRow("declaration behind an event")
            << QByteArray("<Packet>" + event + "<?xml version=\"1.0\"?></Packet>")
            << QByteArrayList() << QStringList() << QStringList{malformed};
        // A packet in UTF-16 with its own declaration is read.
        QTest::newRow("UTF-16 with byte order mark and its declaration")
            << QTextCodec::codecForName("UTF-16")->fromUnicode(
                   QStringLiteral("<?xml version=\"1.0\" encoding=\"UTF-16\"?><Packet>") +
                   QString::fromUtf8(event) + QStringLiteral("</Packet>"))
            << QByteArrayList() << QStringList{"event STATE"} << QStringList();
        // DOCTYPE as text inside a comment or a CDATA section is not a declaration, so the packet
        // is read.
        QTest::newRow("DOCTYPE as text in a comment and a CDATA section")
            << QByteArray("<Packet><!-- <!DOCTYPE x> -->" +
                          eventElement(QStringLiteral("STATE"), "<![CDATA[<!DOCTYPE y>]]>") +
                          "</Packet>")
            << QByteArrayList() << QStringList{"event STATE"} << QStringList();
        // A packet whose characters spell UTF-16 code units holds U+0000 between them; Qt's
        // reader, handed that text as UTF-8 without a fixed decoder, would take it for UTF-16.
        const QString spelled = asCharacters(codeUnits(hidden, 2, false));
        QTest::newRow("UTF-8 declaration, then the packet in UTF-16LE")
            << (declaring(QStringLiteral("UTF-8")).toUtf8() + codeUnits(hidden, 2, false))
            << QByteArrayList() << QStringList() << QStringList{nul};
        QTest::newRow("UTF-8 byte order mark, then the packet in UTF-16LE")
            << QByteArray("\xEF\xBB\xBF" + codeUnits(hidden, 2, false)) << QByteArrayList()
            << QStringList() << QStringList{nul};
        QTest::newRow("UTF-16LE packet whose characters spell a UTF-16LE packet")
            << codeUnits(QChar(QChar::ByteOrderMark) + spelled, 2, false) << QByteArrayList()
            << QStringList() << QStringList{nul};
        QTest::newRow("UTF-32LE packet whose characters are the bytes of a UTF-16LE packet")
            << codeUnits(
                   QChar(QChar::ByteOrderMark) +
                       asCharacters(codeUnits(QChar(QChar::ByteOrderMark) + hidden, 2, false)),
                   4, false)
            << QByteArrayList() << QStringList() << QStringList{nul};
        // Builds count attributes named a0, a1 and so on, each with the value 1.
        const auto attributes = [](int count) {
            QByteArray tag;
            for (int i = 0; i < count; ++i)
                tag += " a" + QByteArray::number(i) + "=\"1\"";
            return tag;
        };
        // TYPE and these three make the event's four own attributes.
        const QByteArray machine = "GROUP=\"Plant\" DEVICE_TYPE=\"Lathe\" DEVICE_NAME=\"m1\"";
        // The event's four attributes and 60 more: the bound.
        QTest::newRow("event with 64 attributes read")
            << QByteArray("<Packet><EventRaised><Event TYPE=\"STATE\" " + machine + attributes(60) +
                          "/></EventRaised></Packet>")
            << QByteArrayList() << QStringList{"event STATE"} << QStringList();
        // One attribute over the bound of 64, so the whole packet is refused.
        QTest::newRow("event with 65 attributes refused")
            << QByteArray("<Packet><EventRaised><Event TYPE=\"STATE\" " + machine + attributes(61) +
                          "/></EventRaised></Packet>")
            << QByteArrayList() << QStringList()
            << QStringList{QStringLiteral("processReceiveBuffer: packet from %peer refused: a "
                                          "start tag holds more than 64 attributes")};
        // Builds count namespace declarations, p0 onwards, each URI uri-1 copies of 'u' plus one
        // digit, so declaring(1024) gives a URI of exactly 1024 characters.
        const auto declaring = [](int uri, int count = 1) {
            QByteArray declarations;
            for (int i = 0; i < count; ++i)
                declarations += " xmlns:p" + QByteArray::number(i) + "=\"" +
                                QByteArray(uri - 1, 'u') + QByteArray::number(i % 10) + "\"";
            return declarations;
        };
        // An element and an attribute in the p0 namespace, so the declarations are in use.
        const QByteArray used = "<p0:a p0:v=\"1\"/>";
        // Exactly at both bounds: a URI of 1024 characters and an element name of 256.
        QTest::newRow("namespace URI of 1024 characters, names of 256, read")
            << QByteArray(
                   "<Packet" + declaring(1024) + ">" +
                   eventElement(QStringLiteral("STATE"),
                                QString::fromLatin1(used + "<" + QByteArray(256, 'n') + "/>")) +
                   "</Packet>")
            << QByteArrayList() << QStringList{"event STATE"} << QStringList();
        // One character over the URI bound.
        QTest::newRow("namespace URI of 1025 characters refused")
            << QByteArray("<Packet" + declaring(1025) + ">" +
                          eventElement(QStringLiteral("STATE"), QString::fromLatin1(used)) +
                          "</Packet>")
            << QByteArrayList() << QStringList()
            << QStringList{QStringLiteral("processReceiveBuffer: packet from %peer refused: a "
                                          "namespace URI is longer than 1024 characters")};
        // Three URIs of 1024 on the Packet and a fourth on the inner element: 4096 characters in
        // scope at once, exactly the bound.
        QTest::newRow("namespace URIs in scope of 4096 characters read")
            << QByteArray("<Packet" + declaring(1024, 3) + ">" +
                          eventElement(QStringLiteral("STATE"),
                                       QString::fromLatin1(
                                           "<p3:b" + declaring(1024).replace("p0", "p3") + "/>")) +
                          "</Packet>")
            << QByteArrayList() << QStringList{"event STATE"} << QStringList();
        // The same plus xmlns:q with a one-character URI, 4097 in scope, one over the bound.
        QTest::newRow("namespace URIs in scope of 4097 characters refused")
            << QByteArray(
                   "<Packet" + declaring(1024, 3) + ">" +
                   eventElement(QStringLiteral("STATE"),
                                QString::fromLatin1("<p3:b" + declaring(1024).replace("p0", "p3") +
                                                    " xmlns:q=\"u\"/>")) +
                   "</Packet>")
            << QByteArrayList() << QStringList()
            << QStringList{QStringLiteral("processReceiveBuffer: packet from %peer refused: the "
                                          "namespace URIs in scope at once hold more than 4096 "
                                          "characters")};
        // An element name one character over the 256 bound.
        QTest::newRow("element name of 257 characters refused")
            << QByteArray("<Packet>" +
                          eventElement(QStringLiteral("STATE"),
                                       QString::fromLatin1("<" + QByteArray(257, 'n') + "/>")) +
                          "</Packet>")
            << QByteArrayList() << QStringList()
            << QStringList{QStringLiteral("processReceiveBuffer: packet from %peer refused: a "
                                          "name in a tag is longer than 256 characters")};
        // An attribute name over the same bound gives the same message.
        QTest::newRow("attribute name of 257 characters refused")
            << QByteArray(
                   "<Packet>" +
                   eventElement(QStringLiteral("STATE"),
                                QString::fromLatin1("<a " + QByteArray(257, 'n') + "=\"1\"/>")) +
                   "</Packet>")
            << QByteArrayList() << QStringList()
            << QStringList{QStringLiteral("processReceiveBuffer: packet from %peer refused: a "
                                          "name in a tag is longer than 256 characters")};
        // 300 nested elements inside the event, past the 256 depth bound.
        QTest::newRow("event content nested 300 deep refused")
            << QByteArray(
                   "<Packet>" +
                   eventElement(QStringLiteral("STATE"), QByteArray("<a>").repeated(300) +
                                                             QByteArray("</a>").repeated(300)) +
                   "</Packet>")
            << QByteArrayList() << QStringList()
            << QStringList{QStringLiteral("processReceiveBuffer: packet from %peer refused: its "
                                          "elements are nested more than 256 deep")};
        // Replacing " a" by " xmlns:a" turns 33 attributes into 33 namespace declarations, one
        // over the bound of 32.
        QTest::newRow("33 namespace declarations on the packet refused")
            << QByteArray("<Packet" + attributes(33).replace(" a", " xmlns:a") + ">" +
                          eventElement(QStringLiteral("STATE")) + "</Packet>")
            << QByteArrayList() << QStringList()
            << QStringList{QStringLiteral("processReceiveBuffer: packet from %peer refused: more "
                                          "than 32 namespace declarations are in scope at once")};
        // A SRC of 1500 characters is quoted by its first 1000 followed by the full length.
        QTest::newRow("device path quoted up to 1,000 characters")
            << QStringLiteral("<Packet SRC=\"%1\"><Response ID=\"1\"/></Packet>")
                   .arg(QString(1500, QLatin1Char('p')))
                   .toUtf8()
            << QByteArrayList() << QStringList()
            << QStringList{unexpected.arg(QString(1000, QLatin1Char('p'))) +
                           QStringLiteral("... (1500 characters)")};
    }

    void packets()
    {
        QFETCH(QByteArray, packet);
        QFETCH(QByteArrayList, blocks);
        QFETCH(QStringList, expected);
        QFETCH(QStringList, criticals);
        // The peer's address is known only at run time, so the placeholder in the expected texts
        // is filled here.
        criticals.replaceInStrings(QStringLiteral("%peer"),
                                   QStringLiteral("127.0.0.1:%1").arg(standIn->port()));
        EventHubCapture hub;
        CONNECT_TRANSPORT();
        deliver(packet, blocks);
        // The log must match exactly, no more and no fewer records than expected.
        QCOMPARE(transport->recorder.log, expected);
        // Whatever the packet, the next one came on the same connection.
        QCOMPARE(standIn->connectionCount(), 1);
        QVERIFY(hub.sync());
        QStringList logged;
        // Every captured record must be a critical, so any row that logs a warning fails here.
        for (const EventHubCapture::Record& record : hub.records()) {
            QCOMPARE(record.kind, c_critical);
            logged << record.source + QStringLiteral(": ") + record.message;
        }
        QCOMPARE(logged, criticals);
    }

    // Every form a peer can give a packet that declares entities (see byteForms) is refused or
    // read without entity text, and the connection reads on.
    void noFormOfADtdPacketIsRead()
    {
        CONNECT_TRANSPORT();
        int forms = 0;
        const QString event =
            QString::fromUtf8(eventElement(QStringLiteral("STATE"), QByteArray("%1")));
        // Every document from dtdDocuments in every byte form that byteForms makes of it, all sent
        // over one connection.
        for (const auto& document :
             HostileDeclarations::dtdDocuments(QStringLiteral("Packet"), event)) {
            for (const HostileDeclarations::Form& form :
                 HostileDeclarations::byteForms(document.second)) {
                standIn->sendPacket(form.bytes);
                ++forms;
            }
        }
        // Checks that the forms were generated at all, not just that none of them leaked.
        QVERIFY(forms > 400);
        // The final marker follows all forms, so every one has been handled before the check.
        deliver("<Packet/>");
        QStringList breaches;
        // LAUGH in the type or content of any event means an entity was expanded.
        for (const Event& received : qAsConst(transport->recorder.events)) {
            if ((received.type() + received.content()).contains(QStringLiteral("LAUGH")))
                breaches << received.content();
        }
        // Up to five offending contents are printed on failure.
        QVERIFY2(breaches.isEmpty(), qPrintable(breaches.mid(0, 5).join(QLatin1Char('\n'))));
        // No form made the transport reconnect.
        QCOMPARE(standIn->connectionCount(), 1);
    }

    // The search for the next element looks for a stop among the tokens in front of it, which
    // Qt's own search reads without coming back: the records' loops would otherwise hold a stop
    // behind a packet of comments or processing instructions.
    void nextStartElementLooksForAStop_data()
    {
        QTest::addColumn<QByteArray>("between");
        QTest::newRow("processing instructions") << QByteArray("<?a?>");
        QTest::newRow("comments") << QByteArray("<!--a-->");
        QTest::newRow("text between comments") << QByteArray("text<!--a-->");
    }

    void nextStartElementLooksForAStop()
    {
        QFETCH(QByteArray, between);
        bool found = true;
        bool stopped = false;
        // Runs on a thread of its own, because the stop is the interruption request of the reading
        // thread.
        std::unique_ptr<QThread> reading(QThread::create([&] {
            // 10000 copies of the filler stand before <b/>.
            QXmlStreamReader reader("<r>" + between.repeated(10000) + "<b/></r>");
            // Positions the reader on <r>, so the search below starts among the fillers.
            reader.readNextStartElement();
            // The stop is asked before the search, so nextStartElement must see it while it is
            // still among the fillers.
            QThread::currentThread()->requestInterruption();
            found = nextStartElement(reader);
            stopped = readingStopped(reader);
        }));
        reading->start();
        // A deadline, so a search that hangs fails the test instead of blocking it; found and
        // stopped are read only after the thread has ended.
        QVERIFY(reading->wait(QDeadlineTimer(CorvaneTest::deadline())));
        QVERIFY2(!found, "the element behind the tokens was read despite the stop");
        QVERIFY(stopped);
    }

    // Two packets too large to read in one pass. The first holds 3 times 1024 times 1024 copies of
    // the four-byte <a/>, 12 MiB of filler. The second holds 2 times 1024 times 1024 copies of a
    // seven-byte empty comment, 14 MiB, between two identifications.
    void stopLeavesAPacketBeingRead_data()
    {
        QTest::addColumn<QByteArray>("packet");
        // What the first record is told by, and the kind of the records.
        QTest::addColumn<QString>("first");
        QTest::addColumn<QString>("kind");

        // An identification naming the device, so the row can tell the first from the last.
        const auto identification = [](const char* name) {
            return QByteArray("<Identification><Group>Plant</Group><DeviceType>Lathe</DeviceType>"
                              "<DeviceName>") +
                   name + "</DeviceName><Version>1</Version></Identification>";
        };
        QTest::newRow("filler between two events")
            << "<Packet>" + eventElement(QStringLiteral("FIRST")) + "<Filler>" +
                   QByteArray("<a/>").repeated(3 * 1024 * 1024) + "</Filler>" +
                   eventElement(QStringLiteral("LAST")) + "</Packet>"
            << "event FIRST"
            << "event ";
        // The device announcement's content is read once more for its identifications.
        QTest::newRow("comments between two identifications of an announcement")
            << "<Packet>" +
                   eventElement(QStringLiteral("DEVICE_CONNECT"),
                                QString::fromUtf8(identification("first") +
                                                  QByteArray("<!---->").repeated(2 * 1024 * 1024) +
                                                  identification("last"))) +
                   "</Packet>"
            << "<DeviceName>first</DeviceName>"
            << "deviceConnected ";
    }

    // A stop does not wait until a large packet has been read to its end: the transport leaves
    // it where it is, says so, and the records behind that point never come.
    void stopLeavesAPacketBeingRead()
    {
        QFETCH(QByteArray, packet);
        QFETCH(QString, first);
        QFETCH(QString, kind);

        EventHubCapture hub;
        CONNECT_TRANSPORT();
        // As the connector's destruction stops it, asked from the transport's own thread as the
        // first record is handed on: the stop comes while the rest is read, however busy the
        // machine.
        const auto stopAtTheFirst = [] { QThread::currentThread()->requestInterruption(); };
        // A direct connection runs the lambda on the handler's thread as it emits, so the
        // interruption lands on that thread while the rest of the packet is still being read.
        QObject::connect(
            transport->handler, &MessageHandler::eventReceived, transport->handler,
            [stopAtTheFirst](const Event& event) {
                if (event.type() == QLatin1String("FIRST"))
                    stopAtTheFirst();
            },
            Qt::DirectConnection);
        // The same for the announcement, stopping at the identification named first.
        QObject::connect(
            transport->handler, &MessageHandler::deviceConnected, transport->handler,
            [stopAtTheFirst](const QString&, const QString& identification) {
                if (identification.contains(QLatin1String("first")))
                    stopAtTheFirst();
            },
            Qt::DirectConnection);
        standIn->sendPacket(packet);
        // Waits until the first record is in the log, so the stop has been asked.
        CORVANE_TRY_VERIFY(transport->recorder.log.join(QLatin1Char('\n')).contains(first));
        // A blocking queued call returns only after the handler's thread has run it, so the
        // handler is done with the packet by the time the warnings are read.
        QMetaObject::invokeMethod(transport->handler, "cleanup", Qt::BlockingQueuedConnection);
        QVERIFY(hub.sync());
        QStringList warnings;
        for (const EventHubCapture::Record& record : hub.records()) {
            if (record.kind == QLatin1String("WARNING"))
                warnings << record.source + QStringLiteral(": ") + record.message;
        }
        // Exactly one warning: the drop, told once.
        QCOMPARE(warnings.size(), 1);
        // Names the peer and the whole packet's byte count; the character position where reading
        // stopped follows and is not compared.
        const QString dropped = QStringLiteral("processReceiveBuffer: packet from 127.0.0.1:%1 of "
                                               "%2 bytes dropped at the stop; its records from "
                                               "character ")
                                    .arg(standIn->port())
                                    .arg(packet.size());
        QVERIFY2(warnings.first().startsWith(dropped), qPrintable(warnings.first()));
        // Not even an empty one for the record the stop came upon.
        QCOMPARE(transport->recorder.log.filter(kind).size(), 1);
    }

    // Text that is not valid UTF-8 is read with replacement characters, told once a connection
    // with the peer and the count of the first packet; a new connection is told again.
    void invalidTextIsToldOncePerConnection()
    {
        EventHubCapture hub;
        CONNECT_TRANSPORT();
        // ISO-8859-1 bytes, as a peer that writes another encoding sends them.
        const QByteArray latin1 = "<Packet>" +
                                  eventElement(QStringLiteral("STATE"), "<SERIALNO>L1-@</SERIALNO>")
                                      .replace("@", "\xE9\xE0\xFC") +
                                  "</Packet>";
        // Two packets over one connection, each holding the three bytes that are not valid UTF-8.
        deliver(latin1);
        deliver(latin1);
        QCOMPARE(transport->recorder.events.size(), 2);
        // Each of the three bytes became its own U+FFFD.
        QVERIFY(transport->recorder.events.first().content().contains(
            QStringLiteral("L1-\uFFFD\uFFFD\uFFFD")));
        QVERIFY(hub.sync());
        // The count 3 is the first packet's; the second packet over the same connection is not
        // told.
        const QString told =
            QStringLiteral("packet from 127.0.0.1:%1 holds 3 byte sequences that are not valid "
                           "UTF-8; they are read as replacement characters (told once per "
                           "connection)")
                .arg(standIn->port());
        QCOMPARE(hub.count(QStringLiteral("WARNING"), QStringLiteral("processReceiveBuffer"), told),
                 1);

        // A new connection is told again, so the count of that warning rises to 2.
        transport->disconnect();
        CORVANE_TRY_COMPARE(standIn->openConnections(), 0);
        CONNECT_TRANSPORT();
        deliver(latin1);
        QVERIFY(hub.sync());
        QCOMPARE(hub.count(QStringLiteral("WARNING"), QStringLiteral("processReceiveBuffer"), told),
                 2);
    }

    // An answer and an event in one frame are handled in that order and both take its blocks;
    // SRC and ID are read trimmed.
    void recordsOfOneFrameShareItsBlocks()
    {
        StandInDqpCommunicator::DeviceAnswer silence;
        silence.reply = Reply::Silence;
        standIn->setDeviceAnswer(QString(), silence);
        CONNECT_TRANSPORT();
        QVERIFY(transport->sendRequest(deviceRequest("7", c_machine, QStringLiteral("<L/>"))));
        // SRC and ID are padded with spaces and still match the pending request 7.
        deliver(QStringLiteral("<Packet SRC=\"  %1 \"><Response ID=\" 7 \"><Ack/></Response>%2"
                               "</Packet>")
                    .arg(c_machine, QString::fromUtf8(eventElement(QStringLiteral("STATE"))))
                    .toUtf8(),
                {"x", "y"});
        // Response first, then event: the order they stand in the packet.
        QCOMPARE(transport->recorder.log, (QStringList{"response 7", "event STATE"}));
        // Both records take the frame's two blocks.
        QCOMPARE(transport->recorder.responses.first().dataBlocks(), 2);
        QCOMPARE(transport->recorder.events.first().dataBlocks(), 2);
        QCOMPARE(transport->recorder.events.first().dataBlock(1), QByteArray("y"));
    }

    // A frame the reader refuses costs the connection nothing.
    void refusedFrameKeepsTheConnection()
    {
        EventHubCapture hub;
        CONNECT_TRANSPORT();
        // A header alone, one the reader rejects.
        standIn->sendRaw(StandInDqpCodec::header({0xFFFFFFFF}));
        // Read after the rejected header, so the connection went on reading frames.
        deliver(QByteArray("<Packet/>"));
        QVERIFY(hub.sync());
        QCOMPARE(hub.count(c_critical, QStringLiteral("socketReadyRead"),
                           QStringLiteral("invalid header received")),
                 1);
        // The connection stays open: no close and no "closed" in the log.
        QCOMPARE(standIn->openConnections(), 1);
        QVERIFY(!transport->recorder.log.contains(QStringLiteral("closed")));
    }

    // A peer that sends faster than the receiving thread takes the records waits: reading pauses
    // while the records handed on and not yet taken reach the bound, and nothing is lost.
    void floodWaitsForTheReceivingThread()
    {
        EventHubCapture hub;
        CONNECT_TRANSPORT();
        // Atomic, because it is raised on the handler's thread and read here.
        QAtomicInt handedOn;
        // A direct connection counts each event as it is emitted, before this thread takes it.
        const QMetaObject::Connection counting = connect(
            transport->handler, &MessageHandler::eventReceived, transport->handler,
            [&handedOn] { handedOn.ref(); }, Qt::DirectConnection);

        // The bound is lowered, so the flood is small enough for a slow machine.
        MessageHandlerPrivate* const d = MessageHandlerPrivate::get(transport->handler);
        // The default bound is 64 MiB.
        QCOMPARE(d->maxBacklog, qint64(64 * 1024 * 1024));
        const qint64 maxBacklog = 1024 * 1024;
        // Lowered on the handler's thread, blocking, so it is in place before the flood arrives.
        QMetaObject::invokeMethod(
            transport->handler, [d, maxBacklog] { d->maxBacklog = maxBacklog; },
            Qt::BlockingQueuedConnection);
        // 80 frames with a 64 KiB block each, about 5 MiB, well past the lowered bound.
        const int frames = 80;
        const QByteArray block(64 * 1024, 'b');
        QByteArray flood;
        for (int i = 0; i < frames; ++i) {
            flood += StandInDqpCodec::encode(
                "<Packet>" + eventElement(QStringLiteral("F%1").arg(i)) + "</Packet>", {block});
        }
        // A copy of the shared pointer keeps the backlog alive and lets its paused flag be read
        // from this thread.
        const QSharedPointer<MessageBacklog> backlog = d->backlog;
        standIn->sendRaw(flood);

        // This thread takes nothing meanwhile, so the transport fills its backlog and pauses;
        // what it handed on until then is all it hands on before this thread takes some.
        QDeadlineTimer deadline(CorvaneTest::deadline());
        // msleep, not qWait, so this thread's event loop does not run and takes none of the queued
        // events meanwhile.
        while (!backlog->paused.loadAcquire() && !deadline.hasExpired())
            QThread::msleep(5);
        QVERIFY(backlog->paused.loadAcquire());
        const int handed = handedOn.loadAcquire();
        // 1 MiB over 64 KiB is 16, plus the one record that reaches the bound, so at most 17 are
        // handed on before the pause.
        const int bound = int(maxBacklog / block.size()) + 1;
        QVERIFY2(handed > 0 && handed <= bound, qPrintable(QString::number(handed)));

        // Waiting runs this thread's event loop, which takes the records, so reading resumes and
        // all 80 arrive.
        CORVANE_TRY_COMPARE(transport->recorder.events.size(), frames);
        disconnect(counting);
        // Order kept across the pauses.
        for (int i = 0; i < frames; ++i)
            QCOMPARE(transport->recorder.events.at(i).type(), QStringLiteral("F%1").arg(i));
        // Even the last block arrived whole.
        QCOMPARE(transport->recorder.events.last().dataBlock(0).size(), block.size());
        // One warning per pause, each pause ended by one resume; the last resume may follow the
        // last record.
        QVERIFY(hub.sync());
        const QString source = QStringLiteral("socketReadyRead");
        const QString paused = QStringLiteral("receiver falls behind, reading paused");
        const QString resumed = QStringLiteral("receiver caught up, reading resumed");
        QVERIFY(hub.count(QStringLiteral("WARNING"), source, paused) >= 1);
        // Every pause ends with a resume, so their counts match once the last resume is told.
        CORVANE_TRY_COMPARE(hub.count(QStringLiteral("INFORMATION"), source, resumed),
                            hub.count(QStringLiteral("WARNING"), source, paused));
    }
};

// Runs the tests under a QCoreApplication; the moc include is needed because the Q_OBJECT class is
// declared in this .cpp file.
QTEST_GUILESS_MAIN(tst_MessageHandler)
#include "tst_messagehandler.moc"
