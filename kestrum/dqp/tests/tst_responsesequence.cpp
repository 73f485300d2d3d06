/*
 * Tests ResponseSequence, the answer built from a RequestSequence whose two Get members have the
 * IDs 7.1 and 7.2. Each test starts from that skeleton and drives it through respond(), ack(),
 * nack(), clear() or fromXml(). It then checks the resulting types, error texts, member list and
 * written XML. Parsing is checked against mixed-case tags, members out of order and an ID no
 * request has, with the warning that fromXml sends through the EventManager. The last test checks
 * that a copied sequence no longer follows the original.
 */
#include "dqptestrecords.h"
#include "kestrum/dqp/recordaccess_p.h"
#include "kestrum/dqp/request_p.h"
#include "kestrum/dqp/requestsequence.h"
#include "kestrum/dqp/requestsequence_p.h"
#include "kestrum/dqp/response_p.h"
#include "kestrum/dqp/responsesequence.h"
#include "kestrum/dqp/responsesequence_p.h"
#include "kestrum/eventmanager.h"
#include "tests/support/testdeadline.h"

#include <QSignalSpy>
#include <QXmlStreamReader>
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

// The answer skeleton of a sequence with the members "7.1" and "7.2".
ResponseSequence skeleton()
{
    RequestSequence sequence(QStringLiteral("dev"));
    // RequestSequence is built from the device alone, so the sequence ID is set through
    // RecordAccess; the member IDs 7.1 and 7.2 are picked to sit under it.
    RecordAccess::d(sequence)->id = QStringLiteral("7");
    for (const char* id : {"7.1", "7.2"})
        sequence.addRequest(numberedRequest(QString::fromLatin1(id), RequestType::Get));
    // response() yields one unanswered member per request, in the order the requests were added.
    return sequence.response();
}

} // namespace

class TestResponseSequence : public QObject
{
    Q_OBJECT
private slots:
    void write_data()
    {
        QTest::addColumn<int>("type");
        QTest::addColumn<QString>("expected");

        QTest::newRow("positive, Ack first")
            << int(ResponseType::Ack)
            << "<Response ID=\"7\"><Ack></Ack><Response ID=\"7.1\"><L/><Ack></Ack></Response>"
               "<Response ID=\"7.2\"><Nack><E/></Nack></Response></Response>";
        // Without a type of its own the sequence writes an empty Nack element, while both members
        // keep the answers they were given.
        QTest::newRow("unanswered, empty Nack")
            << int(ResponseType::None)
            << "<Response ID=\"7\"><Nack/><Response ID=\"7.1\"><L/><Ack></Ack></Response>"
               "<Response ID=\"7.2\"><Nack><E/></Nack></Response></Response>";
    }

    void write()
    {
        QFETCH(int, type);
        QFETCH(QString, expected);

        ResponseSequence answer = skeleton();
        Response first;
        first.ack(QStringLiteral("<L/>"));
        RecordAccess::d(first)->id = QStringLiteral("7.1");
        QVERIFY(answer.respond(QStringLiteral("7.1"), first));
        // Taken from the skeleton, this member already carries the ID 7.2, so unlike first it
        // needs none set.
        Response second = answer.responses().at(1);
        second.nack(QStringLiteral("<E/>"));
        QVERIFY(answer.respond(QStringLiteral("7.2"), second));
        // The type is written to the record directly rather than through ack() or nack(), which
        // answering() shows reaching the members; here the members keep their own answers.
        RecordAccess::d(answer)->type = ResponseType(type);
        // Each member writes its content, here <L/>, ahead of its Ack or Nack element.
        QCOMPARE(answer.xml(), expected);
    }

    void read()
    {
        ResponseSequence answer = skeleton();
        // The <Old/> error set here must not survive the parse, since only a and b are expected
        // afterwards.
        answer.nack(QStringLiteral("<Old/>"));
        QSignalSpy spy(EventManager::instance(),
                       QOverload<const QString&>::of(&EventManager::warning));
        // The input mixes letter cases (ack, response, NACK), lists 7.2 before 7.1 and holds an
        // ID, 7.9, that matches no request.
        QXmlStreamReader reader(
            QStringLiteral("<Response ID=\"7\"><ack/>"
                           "<Response ID=\"7.2\"><NotificationList/><Ack/></Response>"
                           "<response ID=\"7.1\"><Ack/></response>"
                           "<Response ID=\"7.9\"><Ack/></Response>"
                           "<NACK><Error>a</Error><Error>b</Error></NACK>"
                           "</Response>"));
        reader.readNextStartElement();
        answer.fromXml(reader);
        // fromXml must leave the reader on the closing tag of the outer Response, so a caller can
        // carry on reading after it.
        QVERIFY(reader.isEndElement());

        QCOMPARE(answer.type(), ResponseType::Nack);
        QCOMPARE(answer.errorMessages(), (QStringList{"<Error>a</Error>", "<Error>b</Error>"}));
        const QList<Response> members = answer.responses();
        QCOMPARE(members.size(), 2);
        // 7.1 arrives only as a lowercase response element, and it stays unanswered.
        QCOMPARE(members.at(0).type(), ResponseType::None);
        QCOMPARE(members.at(1).type(), ResponseType::Ack);
        // Children of a member other than its answer, here NotificationList, become its content,
        // wrapped in a Response element.
        QCOMPARE(members.at(1).content(),
                 QStringLiteral("<Response><NotificationList/></Response>"));
        QCOMPARE(members.at(1).id(), QStringLiteral("7.2"));

        // The warning reaches the spy only after crossing the dispatch thread and the manager's
        // queue, so the count is polled rather than read at once.
        CORVANE_TRY_COMPARE(spy.count(), 1);
        // The spied argument is a whole Log record, so its SRC attribute and text are read back
        // with a second reader.
        QXmlStreamReader record(spy.at(0).at(0).toString());
        QVERIFY(record.readNextStartElement());
        QCOMPARE(record.attributes().value("SRC").toString(), QStringLiteral("fromXml"));
        QCOMPARE(record.readElementText(), QStringLiteral("unknown response in response sequence"));
    }

    void readOnlyAck()
    {
        ResponseSequence answer = skeleton();
        QXmlStreamReader reader(QStringLiteral("<Response ID=\"7\"><Ack/></Response>"));
        reader.readNextStartElement();
        answer.fromXml(reader);
        QCOMPARE(answer.type(), ResponseType::Ack);
        // Even with no error body, error() yields an empty Response element and errorMessages() a
        // list holding one null string.
        QCOMPARE(answer.error(), QStringLiteral("<Response/>"));
        QCOMPARE(answer.errorMessages(), QStringList{QString()});
        QCOMPARE(answer.isValid(), true);
    }

    void answering()
    {
        ResponseSequence answer = skeleton();
        QVERIFY(!answer.isValid());
        Response first = answer.responses().at(0);
        first.ack();
        QVERIFY(answer.respond(QStringLiteral("7.1"), first));
        // nack() on the sequence marks the still unanswered 7.2 as Nack but leaves the Ack already
        // given to 7.1.
        answer.nack();
        QCOMPARE(answer.type(), ResponseType::Nack);
        QCOMPARE(answer.responses().at(0).type(), ResponseType::Ack);
        QCOMPARE(answer.responses().at(1).type(), ResponseType::Nack);

        answer.clear();
        QCOMPARE(answer.type(), ResponseType::None);
        // clear() resets the types yet keeps both members.
        QCOMPARE(answer.responses().size(), 2);
        QCOMPARE(answer.responses().at(0).type(), ResponseType::None);
        // respond() files by the ID it is given: first came from member 7.1 and is accepted under
        // 7.2.
        QVERIFY(answer.respond(QStringLiteral("7.2"), first));

        // ack() on the sequence also reaches its members.
        answer.ack();
        QCOMPARE(answer.responses().at(0).type(), ResponseType::Ack);
        answer.nack(QStringLiteral("<E><M/></E>"));
        QCOMPARE(answer.type(), ResponseType::Nack);
        QCOMPARE(answer.error(), QStringLiteral("<E><M/></E>"));
        // error() keeps the whole body, while errorMessages() lists the children of its root
        // element, here only <M/>.
        QCOMPARE(answer.errorMessages(), QStringList{QStringLiteral("<M/>")});
        // The error text of the sequence is not copied into its members.
        QVERIFY(answer.responses().at(0).error().isEmpty());

        const ResponseSequence made(QStringLiteral("dev"), QStringLiteral("3"));
        QCOMPARE(made.deviceID(), QStringLiteral("dev"));
        QCOMPARE(made.id(), QStringLiteral("3"));
        // A default-constructed sequence has no members, so respond() finds nothing to answer.
        QVERIFY(!ResponseSequence().respond(QStringLiteral("3"), first));
    }

    void copiesAreDeep()
    {
        ResponseSequence answer = skeleton();
        const ResponseSequence copy = answer;
        answer.ack();
        QCOMPARE(copy.type(), ResponseType::None);
        QCOMPARE(copy.responses().at(0).type(), ResponseType::None);
        QCOMPARE(answer.responses().at(0).type(), ResponseType::Ack);
    }
};

QTEST_GUILESS_MAIN(TestResponseSequence)
#include "tst_responsesequence.moc"
