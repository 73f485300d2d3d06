/*
 * Exercises the Request record through its public calls and, via RecordAccess::d, its private
 * data. The tests cover construction defaults, how a receiver slot string is sorted into a
 * response slot or a content slot, and queued delivery of answers. They also cover the answer
 * skeleton from response(), writing and reading XML, copy independence and data blocks. Failed
 * reads are observed through the EventManager critical signal, whose payload is itself an XML
 * record. The GUI-less test main supplies the QCoreApplication whose event loop runs the queued
 * receiver calls.
 */
#include "dqptestrecords.h"
#include "kestrum/dqp/recordaccess_p.h"
#include "kestrum/dqp/request.h"
#include "kestrum/dqp/request_p.h"
#include "kestrum/dqp/response_p.h"
#include "kestrum/eventmanager.h"
#include "tests/support/testdeadline.h"

#include <QSignalSpy>
#include <QXmlStreamReader>
#include <QXmlStreamWriter>
#include <QtTest>

using DqpTestRecords::numberedRequest;
using DqpTestRecords::writtenInPacket;
using Kestrum::EventManager;
using Kestrum::DQP::RecordAccess;
using Kestrum::DQP::Request;
using Kestrum::DQP::RequestPrivate;
using Kestrum::DQP::RequestType;
using Kestrum::DQP::Response;
using Kestrum::DQP::ResponseType;

namespace {

// Takes answers the way a library user does: the slot parameter is written with the name the
// record is registered under.
class Receiver : public QObject
{
    Q_OBJECT
public:
    // Each list collects what one slot was handed, in call order; tests check the sizes to see
    // which slot, if any, was reached.
    QList<Response> responses;
    QStringList contents;
    QList<int> counts;

public slots:
    void onAnswer(Response response) { responses.append(response); }
    void onText(QString content) { contents.append(content); }
    // onCount takes neither a Response nor a QString, so no request routes to it; tests assert
    // that counts stays empty.
    void onCount(int count) { counts.append(count); }
};

} // namespace

class TestRequest : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase()
    {
        // The names registered here are the ones slot strings must use for their parameter types,
        // and queued delivery of these types needs them registered.
        qRegisterMetaType<Request>("Request");
        qRegisterMetaType<Response>("Response");
    }

    void construction()
    {
        const Request empty;
        QCOMPARE(empty.type(), RequestType::None);
        QVERIFY(empty.id().isEmpty() && empty.content().isEmpty() && empty.deviceID().isEmpty());
        // The default timeout is 30000 for every constructor form used in this test, with or
        // without a device or type.
        QCOMPARE(empty.timeout(), qint64(30000));
        QVERIFY(!empty.hasDataBlocks());

        const Request full(QStringLiteral("dev"), QStringLiteral("<A/>"), RequestType::Add);
        QCOMPARE(full.deviceID(), QStringLiteral("dev"));
        QCOMPARE(full.content(), QStringLiteral("<A/>"));
        QCOMPARE(full.type(), RequestType::Add);
        QCOMPARE(full.timeout(), qint64(30000));

        // Argument order decides which field a string fills: with the type first the string is
        // content, while the (QString, RequestType) form below fills the device id.
        const Request typed(RequestType::Command, QStringLiteral("<C/>"));
        QCOMPARE(typed.type(), RequestType::Command);
        QCOMPARE(typed.content(), QStringLiteral("<C/>"));
        QCOMPARE(Request(QStringLiteral("d"), RequestType::Get).deviceID(), QStringLiteral("d"));
    }

    void slotClassification_data()
    {
        QTest::addColumn<QString>("slot");
        QTest::addColumn<QString>("responseSlot");
        QTest::addColumn<QString>("contentSlot");

        QTest::newRow("bare name") << "onAnswer"
                                   << "onAnswer"
                                   << "";
        QTest::newRow("response parameter") << "onAnswer(Response)"
                                            << "onAnswer"
                                            << "";
        // SLOT() prefixes a method code digit to the signature; the classifier still reduces it to
        // the bare name.
        QTest::newRow("slot macro") << SLOT(onAnswer(Response)) << "onAnswer"
                                    << "";
        // Spaces and the const reference are normalised away before the parameter is compared, so
        // this still counts as a Response slot.
        QTest::newRow("unnormalised response") << " onAnswer ( const Response & ) "
                                               << "onAnswer"
                                               << "";
        QTest::newRow("string reference") << "onText(const QString&)"
                                          << ""
                                          << "onText";
        // Already in normal form: still sorted by its parameter list.
        QTest::newRow("string in normal form") << "onText(QString)"
                                               << ""
                                               << "onText";
        // A parameter that is neither Response nor QString leaves both slots empty, so the request
        // has no route for its answer.
        QTest::newRow("other parameter") << "onCount(int)"
                                         << ""
                                         << "";
        // Only the registered short name matches; the namespace-qualified spelling is not taken as
        // a Response parameter.
        QTest::newRow("full type name") << "onAnswer(Kestrum::DQP::Response)"
                                        << ""
                                        << "";
        // An empty slot string also leaves both slots empty.
        QTest::newRow("empty") << ""
                               << ""
                               << "";
    }

    void slotClassification()
    {
        QFETCH(QString, slot);
        QFETCH(QString, responseSlot);
        QFETCH(QString, contentSlot);

        Receiver receiver;
        const Request request(RequestType::Get, &receiver, slot);
        // RecordAccess::d exposes the private data, the only place where the test can see which
        // slot field got the name.
        const RequestPrivate* d = RecordAccess::d(request);
        QCOMPARE(d->responseSlot, responseSlot);
        QCOMPARE(d->contentSlot, contentSlot);
        // The receiver pointer is stored for every row, even when no slot was recognised.
        QCOMPARE(d->receiver.data(), &receiver);
    }

    void invokeReceiver_data()
    {
        QTest::addColumn<QString>("slot");
        QTest::addColumn<bool>("accepted");
        QTest::addColumn<int>("responses");
        QTest::addColumn<int>("contents");

        // A bare name is taken as a response slot, so the whole Response is delivered.
        QTest::newRow("response slot") << "onAnswer" << true << 1 << 0;
        QTest::newRow("content slot") << "onText(const QString&)" << true << 0 << 1;
        QTest::newRow("content slot in normal form") << "onText(QString)" << true << 0 << 1;
        // A slot string that classifies to nothing is refused by invokeReceiver without any
        // warning.
        QTest::newRow("no matching slot") << "onCount(int)" << false << 0 << 0;
        // onMissing is a bare name and so becomes a response slot, but the receiver has no such
        // method; the call fails with a "No such method" warning and invokeReceiver returns false.
        QTest::newRow("unknown method") << "onMissing" << false << 0 << 0;
    }

    void invokeReceiver()
    {
        QFETCH(QString, slot);
        QFETCH(bool, accepted);
        QFETCH(int, responses);
        QFETCH(int, contents);

        Receiver receiver;
        Request request(QStringLiteral("dev"), QStringLiteral("<Q/>"), RequestType::Get, &receiver,
                        slot);
        // The id is written into the private data directly, so the delivered answer can be checked
        // for 4.
        RecordAccess::d(request)->id = QStringLiteral("4");
        // ack copies the request's receiver and slot into the answer, which is what invokeReceiver
        // later uses.
        Response answer = request.ack(QStringLiteral("<NotificationList/>"));
        // The warning only arises in the onMissing row, and ignoreMessage must be registered
        // before the call that prints it.
        if (slot == QLatin1String("onMissing"))
            QTest::ignoreMessage(QtWarningMsg, QRegularExpression("No such method"));
        QCOMPARE(answer.invokeReceiver(), accepted);
        // Queued: nothing has run yet.
        QVERIFY(receiver.responses.isEmpty() && receiver.contents.isEmpty());
        // Running pending events delivers the queued call: a content slot receives the answer's
        // content, a response slot the whole Response.
        QCoreApplication::processEvents();
        QCOMPARE(receiver.responses.size(), responses);
        QCOMPARE(receiver.contents.size(), contents);
        QVERIFY(receiver.counts.isEmpty());
        if (responses) {
            QCOMPARE(receiver.responses.at(0).id(), QStringLiteral("4"));
            QCOMPARE(receiver.responses.at(0).type(), ResponseType::Ack);
        }
        if (contents)
            QCOMPARE(receiver.contents.at(0), QStringLiteral("<NotificationList/>"));
    }

    void invokeWithoutReceiver()
    {
        // Deleting the receiver after the answer exists must make invokeReceiver refuse, and so
        // must a null receiver given from the start.
        auto* receiver = new Receiver;
        const Request request(RequestType::Get, receiver, QStringLiteral("onAnswer"));
        Response answer = request.response();
        delete receiver;
        QVERIFY(!answer.invokeReceiver());
        QVERIFY(!Request(RequestType::Get, nullptr, QStringLiteral("onAnswer"))
                     .response()
                     .invokeReceiver());
    }

    void answerSkeleton()
    {
        Receiver receiver;
        Request request(QStringLiteral("dev"), RequestType::Get, &receiver,
                        QStringLiteral("onAnswer"));
        // Source and destination are set in the private data so the swap in the skeleton can be
        // checked.
        RequestPrivate* d = RecordAccess::d(request);
        d->id = QStringLiteral("9");
        d->source = QStringLiteral("G.Me.Here");
        d->destination = QStringLiteral("G.Lathe.L1");

        // response() builds the skeleton from the current request: id and device id copied, source
        // and destination exchanged so the answer travels back, type None, and receiver and slot
        // carried along.
        const Response skeleton = request.response();
        QCOMPARE(skeleton.id(), QStringLiteral("9"));
        QCOMPARE(skeleton.source(), QStringLiteral("G.Lathe.L1"));
        QCOMPARE(skeleton.destination(), QStringLiteral("G.Me.Here"));
        QCOMPARE(skeleton.deviceID(), QStringLiteral("dev"));
        QCOMPARE(skeleton.type(), ResponseType::None);
        QCOMPARE(RecordAccess::d(skeleton)->receiver.data(), &receiver);
        QCOMPARE(RecordAccess::d(skeleton)->responseSlot, QStringLiteral("onAnswer"));

        const Response ack = request.ack(QStringLiteral("<Body/>"));
        QCOMPARE(ack.type(), ResponseType::Ack);
        QCOMPARE(ack.content(), QStringLiteral("<Body/>"));
        QCOMPARE(ack.destination(), QStringLiteral("G.Me.Here"));
        // nack puts its text in error, not content, and the answer's content stays empty.
        const Response nack = request.nack(QStringLiteral("timeout"));
        QCOMPARE(nack.type(), ResponseType::Nack);
        QCOMPARE(nack.error(), QStringLiteral("timeout"));
        QVERIFY(nack.content().isEmpty());
        // The answers are copies; the skeleton inside the request stays unanswered.
        QCOMPARE(request.response().type(), ResponseType::None);

        // The header follows later changes of the request.
        d->id = QStringLiteral("10");
        // Example: id 9 was copied above; after setting 10, a fresh response() reports 10, so no
        // header is cached from the first call.
        QCOMPARE(request.response().id(), QStringLiteral("10"));
    }

    void write_data()
    {
        // The type column is an int so that out-of-range values such as 7 can be fed in; text is
        // what xml() yields, packet what the same request writes inside a Packet element.
        QTest::addColumn<int>("type");
        QTest::addColumn<QString>("content");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("packet");

        // With no action the ACTION attribute is left out; xml() self-closes an empty element,
        // while inside a packet start and end tags are written separately.
        QTest::newRow("no action") << int(RequestType::None) << ""
                                   << "<Request ID=\"5\"/>"
                                   << "<Request ID=\"5\"></Request>";
        QTest::newRow("get with body")
            << int(RequestType::Get) << "<NotificationList/>"
            << "<Request ID=\"5\" ACTION=\"Get\"><NotificationList/></Request>"
            << "<Request ID=\"5\" ACTION=\"Get\"><NotificationList/></Request>";
        QTest::newRow("command") << int(RequestType::Command) << ""
                                 << "<Request ID=\"5\" "
                                    "ACTION=\"Command\"/>"
                                 << "<Request ID=\"5\" ACTION=\"Command\"></Request>";
        // The value 7 gets no ACTION attribute, the same as None.
        QTest::newRow("value above the actions") << 7 << ""
                                                 << "<Request ID=\"5\"/>"
                                                 << "<Request ID=\"5\"></Request>";
        // A packet carries the body as written, parsed nowhere on the way.
        QTest::newRow("body copied unparsed to a device")
            << int(RequestType::Set) << "<a x='1'>&amp; \xc3\xa4<b>"
            << "<Request ID=\"5\" ACTION=\"Set\"><a x=\"1\">&amp; \xc3\xa4<b/></a></Request>"
            << "<Request ID=\"5\" ACTION=\"Set\"><a x='1'>&amp; \xc3\xa4<b></Request>";
    }

    void write()
    {
        QFETCH(int, type);
        QFETCH(QString, content);
        QFETCH(QString, text);
        QFETCH(QString, packet);

        const Request request = numberedRequest(QStringLiteral("5"), RequestType(type), content);
        // xml() re-serialises the body: in the last row single quotes turn double and the open a
        // and b are closed, whereas writtenInPacket embeds the body text exactly as given.
        QCOMPARE(request.xml(), text);
        QCOMPARE(writtenInPacket(request), "<Packet>" + packet + "</Packet>");
    }

    void read_data()
    {
        QTest::addColumn<QString>("xml");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<int>("type");
        QTest::addColumn<QString>("failure");

        QTest::newRow("Get") << "<Request ID=\"3\" ACTION=\"Get\"><L k=\" v \"/></Request>" << true
                             << int(RequestType::Get) << "";
        // Action names match without regard to case: get, Get and GET all give Get.
        QTest::newRow("get") << "<Request ID=\"3\" ACTION=\"get\"/>" << true
                             << int(RequestType::Get) << "";
        QTest::newRow("GET") << "<Request ID=\"3\" ACTION=\"GET\"/>" << true
                             << int(RequestType::Get) << "";
        QTest::newRow("remove") << "<Request ID=\"3\" ACTION=\"remove\"/>" << true
                                << int(RequestType::Remove) << "";
        // A Sequence action is refused by a single Request, and the type keeps its earlier value
        // Modify rather than becoming None.
        QTest::newRow("sequence") << "<Request ID=\"3\" ACTION=\"Sequence\"><Request/></Request>"
                                  << false << int(RequestType::Modify)
                                  << "action \"Sequence\" not supported";
        // A missing ACTION is read as the empty action and refused the same way.
        QTest::newRow("no action") << "<Request ID=\"3\"><A/></Request>" << false
                                   << int(RequestType::Modify) << "action \"\" not supported";
        // Long action values are cut to their first 1000 characters in the report, followed by the
        // full length, here 5000.
        QTest::newRow("huge action quoted short")
            << "<Request ID=\"3\" ACTION=\"" + QString(5000, 'x') + "\"/>" << false
            << int(RequestType::Modify)
            << "action \"" + QString(1000, 'x') + "\"... (5000 characters) not supported";
    }

    void read()
    {
        QFETCH(QString, xml);
        QFETCH(bool, ok);
        QFETCH(int, type);
        QFETCH(QString, failure);

        // Failures are reported as critical events carrying an XML record, and the spy collects
        // them.
        QSignalSpy spy(EventManager::instance(),
                       QOverload<const QString&>::of(&EventManager::critical));
        Request request(RequestType::Modify, QStringLiteral("<Before/>"));
        // A writer is opened over the existing content before reading; a failed read must still
        // leave the earlier content in place.
        request.writer();
        // The Request is followed by a Next element to prove that fromXml stops exactly at the
        // Request's end tag and consumes nothing after it.
        QXmlStreamReader reader(QStringLiteral("<Packet>") + xml +
                                QStringLiteral("<Next/></Packet>"));
        // The first call enters Packet and the second lands on Request, the position fromXml
        // expects.
        reader.readNextStartElement();
        QVERIFY(reader.readNextStartElement());
        QCOMPARE(request.fromXml(reader), ok);
        // The id is taken even when the action is refused.
        QCOMPARE(request.id(), QStringLiteral("3"));
        QCOMPARE(request.type(), RequestType(type));
        QVERIFY(reader.isEndElement());
        QCOMPARE(reader.name(), QLatin1String("Request"));
        QVERIFY(reader.readNextStartElement());
        QCOMPARE(reader.name(), QLatin1String("Next"));
        if (ok) {
            // On success content is the whole Request element, wrapper included, not just its
            // children.
            QCOMPARE(request.content(), xml);
            // Waits up to 100 ms to make sure no critical report turns up late.
            QVERIFY(spy.wait(100) == false);
            return;
        }
        QCOMPARE(request.content(), QStringLiteral("<Before/>"));
        CORVANE_TRY_COMPARE(spy.count(), 1);
        // The report's root element names the failing method in its SRC attribute and holds the
        // message as its text.
        QXmlStreamReader record(spy.at(0).at(0).toString());
        QVERIFY(record.readNextStartElement());
        QCOMPARE(record.attributes().value("SRC").toString(), QStringLiteral("fromXml"));
        QCOMPARE(record.readElementText(), failure);
    }

    void readCutOff()
    {
        Request request;
        // The input breaks off inside a; fromXml still returns true, the reader holds the error,
        // and content is closed so that it stays well-formed.
        QXmlStreamReader reader(QStringLiteral("<Request ID=\"1\" ACTION=\"Get\"><a><b/>"));
        reader.readNextStartElement();
        QVERIFY(request.fromXml(reader));
        QVERIFY(reader.hasError());
        QCOMPARE(request.content(),
                 QStringLiteral("<Request ID=\"1\" ACTION=\"Get\"><a><b/></a></Request>"));
    }

    void readDropsTheWriter()
    {
        Request request;
        // The a element goes in before the read; reading replaces the content and discards that
        // writer, so the next writer() appends after the read element and a is gone.
        request.writer()->writeTextElement(QStringLiteral("a"), QString());
        QXmlStreamReader reader(QStringLiteral("<Request ID=\"1\" ACTION=\"Get\"/>"));
        reader.readNextStartElement();
        QVERIFY(request.fromXml(reader));
        request.writer()->writeTextElement(QStringLiteral("b"), QString());
        QCOMPARE(request.content(), QStringLiteral("<Request ID=\"1\" ACTION=\"Get\"/><b></b>"));
    }

    void copiesAreIndependent()
    {
        Request first(RequestType::Get, QString());
        first.writer()->writeTextElement(QStringLiteral("a"), QString());
        // The copy takes the content written so far, and later writes on first reach only first.
        const Request copy = first;
        first.writer()->writeTextElement(QStringLiteral("b"), QString());
        QCOMPARE(first.content(), QStringLiteral("<a></a><b></b>"));
        QCOMPARE(copy.content(), QStringLiteral("<a></a>"));

        RecordAccess::d(first)->destination = QStringLiteral("G.T.N");
        // The embedded answer skeleton is copied too: marking first's as Ack leaves the copy's at
        // None.
        RecordAccess::d(RecordAccess::d(first)->response)->type = ResponseType::Ack;
        QVERIFY(copy.destination().isEmpty());
        QCOMPARE(copy.response().type(), ResponseType::None);
        QCOMPARE(first.response().type(), ResponseType::Ack);
    }

    void dataBlocks()
    {
        Request request;
        request.addDataBlock("one");
        QCOMPARE(request.dataBlocks(), 1);
        QVERIFY(request.hasDataBlocks());
        QCOMPARE(request.dataBlock(0), QByteArray("one"));
        // Out-of-range indices, negative or equal to the count, give a null byte array.
        QVERIFY(request.dataBlock(-1).isNull());
        QVERIFY(request.dataBlock(request.dataBlocks()).isNull());
        request.clearDataBlocks();
        QVERIFY(!request.hasDataBlocks());
    }
};

// Runs the tests under a QCoreApplication, whose event processing the queued slot deliveries need.
QTEST_GUILESS_MAIN(TestRequest)
#include "tst_request.moc"
