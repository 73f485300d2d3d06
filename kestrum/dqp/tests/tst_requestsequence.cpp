/*
 * Exercises RequestSequence, which groups member Requests under one id and is answered with a
 * ResponseSequence. The tests cover filtering members by type, sorting the slot string into a
 * sequence slot and queued delivery of the combined answer. They also cover writing and reading
 * the nested Request elements, and the answer skeleton whose per-member responses are looked up by
 * id. Id, source and destination are set through RecordAccess::d where a test needs fixed header
 * values. Read problems are observed through the EventManager critical signal.
 */
#include "dqptestrecords.h"
#include "kestrum/dqp/recordaccess_p.h"
#include "kestrum/dqp/request_p.h"
#include "kestrum/dqp/requestsequence.h"
#include "kestrum/dqp/requestsequence_p.h"
#include "kestrum/dqp/response_p.h"
#include "kestrum/dqp/responsesequence_p.h"
#include "kestrum/eventmanager.h"
#include "tests/support/testdeadline.h"

#include <QSignalSpy>
#include <QXmlStreamReader>
#include <QXmlStreamWriter>
#include <QtTest>

using DqpTestRecords::numberedRequest;
using Kestrum::EventManager;
using Kestrum::DQP::RecordAccess;
using Kestrum::DQP::Request;
using Kestrum::DQP::RequestSequence;
using Kestrum::DQP::RequestType;
using Kestrum::DQP::Response;
using Kestrum::DQP::ResponseSequence;
using Kestrum::DQP::ResponseType;

namespace {

class Receiver : public QObject
{
    Q_OBJECT
public:
    // Collects each combined answer delivered to onDone; counts must stay empty because no
    // sequence routes to onCount.
    QList<ResponseSequence> answers;
    QList<int> counts;

public slots:
    void onDone(ResponseSequence answer) { answers.append(answer); }
    void onCount(int count) { counts.append(count); }
};

} // namespace

class TestRequestSequence : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase()
    {
        // Registered under the short names that slot strings use; the queued call to onDone needs
        // ResponseSequence registered.
        qRegisterMetaType<RequestSequence>("RequestSequence");
        qRegisterMetaType<ResponseSequence>("ResponseSequence");
    }

    void membersByType()
    {
        // The device-id constructor also gives the default timeout of 30000.
        RequestSequence sequence(QStringLiteral("dev"));
        QCOMPARE(sequence.deviceID(), QStringLiteral("dev"));
        QCOMPARE(sequence.timeout(), qint64(30000));
        sequence.addRequest(numberedRequest("1", RequestType::Get, "<A/>"));
        sequence.addRequest(numberedRequest("2", RequestType::Set, "<B/>"));
        sequence.addRequest(numberedRequest("3", RequestType::Get, "<C/>"));

        // Filtering by type keeps the order of addition: of ids 1, 2 and 3 the Gets are 1 and 3,
        // so the contents are <A/> then <C/>.
        const QList<Request> gets = sequence.requestList(RequestType::Get);
        QCOMPARE(gets.size(), 2);
        QCOMPARE(gets.at(0).content(), QStringLiteral("<A/>"));
        QCOMPARE(gets.at(1).content(), QStringLiteral("<C/>"));
        QCOMPARE(sequence.requestList().size(), 3);
        QCOMPARE(sequence.requestList().at(1).id(), QStringLiteral("2"));
        QVERIFY(sequence.contains(RequestType::Set));
        QVERIFY(!sequence.contains(RequestType::Add));
        QVERIFY(sequence.requestList(RequestType::Remove).isEmpty());
        QVERIFY(!RequestSequence().contains(RequestType::Set));
    }

    void slotClassification_data()
    {
        QTest::addColumn<QString>("slot");
        QTest::addColumn<QString>("sequenceSlot");

        QTest::newRow("bare name") << "onDone"
                                   << "onDone";
        // The const reference is normalised away, so the parameter still matches ResponseSequence
        // and the bare name is kept.
        QTest::newRow("sequence parameter") << "onDone(const ResponseSequence&)"
                                            << "onDone";
        QTest::newRow("slot macro") << SLOT(onDone(ResponseSequence)) << "onDone";
        // Already in normal form but taking something else: no slot, the answer goes to the
        // signal.
        QTest::newRow("other parameter in normal form") << "onCount(int)"
                                                        << "";
        // A single Response parameter does not match; only a slot taking the whole sequence
        // qualifies.
        QTest::newRow("single response") << "onDone(Response)"
                                         << "";
    }

    void slotClassification()
    {
        QFETCH(QString, slot);
        QFETCH(QString, sequenceSlot);

        Receiver receiver;
        RequestSequence sequence(&receiver, slot);
        // One member, so the delivered answer must hold exactly one inner response.
        sequence.addRequest(numberedRequest("1", RequestType::Get));
        QCOMPARE(RecordAccess::d(sequence)->sequenceSlot, sequenceSlot);
        QCOMPARE(RecordAccess::d(sequence)->receiver.data(), &receiver);

        // ack on the combined answer sets its type; invokeReceiver succeeds only when a sequence
        // slot was found, and the call runs once events are processed.
        ResponseSequence answer = sequence.response();
        answer.ack();
        QCOMPARE(answer.invokeReceiver(), !sequenceSlot.isEmpty());
        QCoreApplication::processEvents();
        QCOMPARE(receiver.answers.size(), sequenceSlot.isEmpty() ? 0 : 1);
        QVERIFY(receiver.counts.isEmpty());
        if (!receiver.answers.isEmpty()) {
            QCOMPARE(receiver.answers.at(0).type(), ResponseType::Ack);
            QCOMPARE(receiver.answers.at(0).responses().size(), 1);
        }
    }

    void invokeWithoutReceiver()
    {
        auto* receiver = new Receiver;
        RequestSequence sequence(receiver, QStringLiteral("onDone"));
        ResponseSequence answer = sequence.response();
        delete receiver;
        QVERIFY(!answer.invokeReceiver());
        // A default sequence has no receiver at all, which also makes invokeReceiver return false.
        QVERIFY(!RequestSequence().response().invokeReceiver());
    }

    void write()
    {
        RequestSequence sequence;
        // The sequence id is written into the private data directly.
        RecordAccess::d(sequence)->id = QStringLiteral("9");
        sequence.addRequest(numberedRequest("9.1", RequestType::Get, "<A/>"));
        // A member of type None is written without ACTION and self-closed; members appear in order
        // inside the Sequence element.
        sequence.addRequest(numberedRequest("9.2", RequestType::None));
        const QString expected = QStringLiteral("<Request ID=\"9\" ACTION=\"Sequence\"><Request "
                                                "ID=\"9.1\" ACTION=\"Get\"><A/></Request>"
                                                "<Request ID=\"9.2\"/></Request>");
        QCOMPARE(sequence.xml(), expected);
        // An empty sequence still writes its empty ID attribute and the Sequence action, as one
        // self-closed element.
        QCOMPARE(RequestSequence().xml(), QStringLiteral("<Request ID=\"\" ACTION=\"Sequence\"/>"));
    }

    void read()
    {
        RequestSequence sequence;
        RecordAccess::d(sequence)->source = QStringLiteral("G.From.F");
        RecordAccess::d(sequence)->destination = QStringLiteral("G.To.T");
        // This member exists before reading, and fromXml appends to the list rather than replacing
        // it.
        sequence.addRequest(numberedRequest("0", RequestType::Add));

        QSignalSpy spy(EventManager::instance(),
                       QOverload<const QString&>::of(&EventManager::critical));
        // The lowercase request element is not taken as a member, since element names match with
        // case unlike action values; Jump is an action that is refused.
        QXmlStreamReader reader(QStringLiteral("<Request ID=\"4\" ACTION=\"Sequence\">"
                                               "<Request ID=\"4.1\" ACTION=\"get\"><A/></Request>"
                                               "<request ID=\"x\" ACTION=\"Get\"/>"
                                               "<Request ID=\"4.2\" ACTION=\"Jump\"><B/></Request>"
                                               "<Request ID=\"4.3\" ACTION=\"Remove\"/>"
                                               "</Request>"));
        reader.readNextStartElement();
        QVERIFY(sequence.fromXml(reader));
        // fromXml leaves the reader on the sequence's end tag.
        QVERIFY(reader.isEndElement());
        QCOMPARE(sequence.id(), QStringLiteral("4"));

        const QList<Request> members = sequence.requestList();
        QCOMPARE(members.size(), 4);
        QCOMPARE(members.at(0).id(), QStringLiteral("0"));
        QCOMPARE(members.at(1).id(), QStringLiteral("4.1"));
        QCOMPARE(members.at(1).type(), RequestType::Get);
        QCOMPARE(members.at(1).content(),
                 QStringLiteral("<Request ID=\"4.1\" ACTION=\"get\"><A/></Request>"));
        // Each read member takes the source and destination the sequence had before the read.
        QCOMPARE(members.at(1).source(), QStringLiteral("G.From.F"));
        QCOMPARE(members.at(1).destination(), QStringLiteral("G.To.T"));
        QCOMPARE(members.at(2).id(), QStringLiteral("4.2"));
        // A member with a refused action is still added, with its id but type None and no content,
        // and only one critical report is raised for the whole element.
        QCOMPARE(members.at(2).type(), RequestType::None);
        QVERIFY(members.at(2).content().isEmpty());
        QCOMPARE(members.at(3).type(), RequestType::Remove);
        QCOMPARE(sequence.requestList(RequestType::None).size(), 1);
        CORVANE_TRY_COMPARE(spy.count(), 1);
    }

    void answerSkeleton()
    {
        Receiver receiver;
        RequestSequence sequence(QStringLiteral("dev"), &receiver, QStringLiteral("onDone"));
        RecordAccess::d(sequence)->id = QStringLiteral("5");
        RecordAccess::d(sequence)->source = QStringLiteral("G.Me.M");
        RecordAccess::d(sequence)->destination = QStringLiteral("G.You.Y");
        sequence.addRequest(numberedRequest("5.1", RequestType::Get));
        sequence.addRequest(numberedRequest("5.2", RequestType::Set));
        // Two members share id 5.2, to check which one respond() reaches.
        sequence.addRequest(numberedRequest("5.2", RequestType::Add));

        // The skeleton swaps source and destination, copies id and device id, and holds one inner
        // response per member; a member's own empty destination stays empty in its response.
        ResponseSequence first = sequence.response();
        QCOMPARE(first.id(), QStringLiteral("5"));
        QCOMPARE(first.source(), QStringLiteral("G.You.Y"));
        QCOMPARE(first.destination(), QStringLiteral("G.Me.M"));
        QCOMPARE(first.deviceID(), QStringLiteral("dev"));
        QCOMPARE(first.type(), ResponseType::None);
        QCOMPARE(first.responses().size(), 3);
        QCOMPARE(first.responses().at(1).id(), QStringLiteral("5.2"));
        QCOMPARE(first.responses().at(0).destination(), QString());

        // An answer given through the private data stays across later calls.
        ResponseSequence& embedded = RecordAccess::d(sequence)->response;
        // The first inner answer is marked Ack in the stored skeleton; a later response() takes
        // the new header (id 6) but keeps the inner answers already given.
        RecordAccess::d(RecordAccess::d(embedded)->responses[0])->type = ResponseType::Ack;
        RecordAccess::d(sequence)->id = QStringLiteral("6");
        const ResponseSequence second = sequence.response();
        QCOMPARE(second.id(), QStringLiteral("6"));
        QCOMPARE(second.responses().size(), 3);
        QCOMPARE(second.responses().at(0).type(), ResponseType::Ack);

        // Two members with one id: only the later is reachable.
        Response answer;
        answer.ack(QStringLiteral("<X/>"));
        // With two members sharing 5.2, the later one at index 2 gets the answer's type and
        // content <X/>, while index 1 stays None.
        QVERIFY(first.respond(QStringLiteral("5.2"), answer));
        QCOMPARE(first.responses().at(1).type(), ResponseType::None);
        QCOMPARE(first.responses().at(2).type(), ResponseType::Ack);
        QCOMPARE(first.responses().at(2).content(), QStringLiteral("<X/>"));
        // An empty id or an id no member carries makes respond return false.
        QVERIFY(!first.respond(QString(), answer));
        QVERIFY(!first.respond(QStringLiteral("5.9"), answer));
    }
};

QTEST_GUILESS_MAIN(TestRequestSequence)
#include "tst_requestsequence.moc"
