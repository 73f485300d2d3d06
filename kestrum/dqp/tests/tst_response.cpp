/*
 * Exercises Response, the answer record: its XML form in both directions, the ack and nack calls
 * that set type, content and error, the split of error text into messages, validity and copying.
 * Header fields come from the constructor (device id, id, destination) or from a Request's
 * response() skeleton. fromXml fills only type, content and error and keeps that header. Private
 * fields are set through RecordAccess::d where a test needs a state that one public call does not
 * give alone.
 */
#include "kestrum/dqp/recordaccess_p.h"
#include "kestrum/dqp/request.h"
#include "kestrum/dqp/request_p.h"
#include "kestrum/dqp/response.h"
#include "kestrum/dqp/response_p.h"

#include <QXmlStreamReader>
#include <QXmlStreamWriter>
#include <QtTest>

using Kestrum::DQP::RecordAccess;
using Kestrum::DQP::Request;
using Kestrum::DQP::RequestType;
using Kestrum::DQP::Response;
using Kestrum::DQP::ResponsePrivate;
using Kestrum::DQP::ResponseType;

class TestResponse : public QObject
{
    Q_OBJECT
private slots:
    // Registers the short name, which copiesAreIndependent checks maps to the same id as
    // qMetaTypeId.
    void initTestCase() { qRegisterMetaType<Response>("Response"); }

    void write_data()
    {
        QTest::addColumn<int>("type");
        QTest::addColumn<QString>("content");
        QTest::addColumn<QString>("error");
        QTest::addColumn<QString>("expected");

        // Ack writes the body first and then an Ack element, and the error text is not written for
        // a positive answer.
        QTest::newRow("positive, body before the Ack")
            << int(ResponseType::Ack) << "<NotificationList><N/></NotificationList>"
            << "e"
            << "<Response ID=\"3\"><NotificationList><N/></NotificationList><Ack></Ack></Response>";
        QTest::newRow("positive without body") << int(ResponseType::Ack) << ""
                                               << ""
                                               << "<Response ID=\"3\"><Ack></Ack></Response>";
        // An unanswered response is sent as Nack and its body is dropped; an empty Nack is
        // self-closed, while Ack always gets separate start and end tags.
        QTest::newRow("unanswered goes out negative") << int(ResponseType::None) << "<Body/>"
                                                      << ""
                                                      << "<Response ID=\"3\"><Nack/></Response>";
        // For Nack the error text is placed as markup inside the Nack element, and the body is
        // dropped.
        QTest::newRow("negative with error")
            << int(ResponseType::Nack) << "<Body/>"
            << "<E>x</E>plain"
            << "<Response ID=\"3\"><Nack><E>x</E>plain</Nack></Response>";
    }

    void write()
    {
        QFETCH(int, type);
        QFETCH(QString, content);
        QFETCH(QString, error);
        QFETCH(QString, expected);

        // Constructor order is device id, id, destination, but only the ID attribute is written.
        Response response(QStringLiteral("dev"), QStringLiteral("3"), QStringLiteral("G.T.N"));
        ResponsePrivate* d = RecordAccess::d(response);
        d->type = ResponseType(type);
        d->content = content;
        d->error = error;
        QCOMPARE(response.xml(), expected);

        // Writing into a caller's writer must give exactly the same text as xml().
        QByteArray bytes;
        QXmlStreamWriter writer(&bytes);
        response.write(writer);
        QCOMPARE(QString::fromUtf8(bytes), expected);
    }

    void read_data()
    {
        QTest::addColumn<QString>("xml");
        QTest::addColumn<int>("type");
        QTest::addColumn<QString>("content");
        QTest::addColumn<QString>("error");
        QTest::addColumn<QStringList>("messages");

        // After reading, content and error are each wrapped in a Response element, empty here;
        // with no error elements errorMessages gives a list holding one empty string.
        QTest::newRow("only Ack") << "<Response ID=\"1\"><Ack/></Response>"
                                  << int(ResponseType::Ack) << "<Response/>"
                                  << "<Response/>" << QStringList{""};
        // Ack matches without regard to case; text directly under Response is dropped, and the Ack
        // element itself is left out of the body.
        QTest::newRow("body and ack in other case")
            << "<Response ID=\"1\">text<L a=\" b \"><I/></L><M/><ACK/></Response>"
            << int(ResponseType::Ack) << "<Response><L a=\" b \"><I/></L><M/></Response>"
            << "<Response/>" << QStringList{""};
        // Text between the error elements stays in error, but each message is one top-level
        // element.
        QTest::newRow("Nack with two messages")
            << "<Response ID=\"1\"><Nack><Error>a</Error>between<Error>b</Error></Nack></Response>"
            << int(ResponseType::Nack) << "<Response/>"
            << "<Response><Error>a</Error>between<Error>b</Error></Response>"
            << QStringList{"<Error>a</Error>", "<Error>b</Error>"};
        // The later of Ack and Nack decides the type, and a Nack's error stays even when an Ack
        // follows.
        QTest::newRow("Ack then nack") << "<Response><Ack/><nack><E/></nack></Response>"
                                       << int(ResponseType::Nack) << "<Response/>"
                                       << "<Response><E/></Response>" << QStringList{"<E/>"};
        QTest::newRow("Nack then Ack") << "<Response><Nack><E/></Nack><Ack/></Response>"
                                       << int(ResponseType::Ack) << "<Response/>"
                                       << "<Response><E/></Response>" << QStringList{"<E/>"};
        // With neither element the type is None and the body is kept as content.
        QTest::newRow("neither") << "<Response><Body/></Response>" << int(ResponseType::None)
                                 << "<Response><Body/></Response>"
                                 << "<Response/>" << QStringList{""};
    }

    void read()
    {
        QFETCH(QString, xml);
        QFETCH(int, type);
        QFETCH(QString, content);
        QFETCH(QString, error);
        QFETCH(QStringList, messages);

        // The response comes from a request's skeleton so the header has known values; the
        // request's destination becomes the response's source.
        Request request(QStringLiteral("dev"), RequestType::Get);
        RecordAccess::d(request)->id = QStringLiteral("1");
        RecordAccess::d(request)->destination = QStringLiteral("G.T.N");
        Response response = request.response();
        // A stale data block that reading must clear.
        response.addDataBlock("old");

        QXmlStreamReader reader(xml);
        reader.readNextStartElement();
        response.fromXml(reader);
        QVERIFY(reader.isEndElement());
        QCOMPARE(reader.name(), QLatin1String("Response"));
        QCOMPARE(response.type(), ResponseType(type));
        QCOMPARE(response.content(), content);
        QCOMPARE(response.error(), error);
        QCOMPARE(response.errorMessages(), messages);
        QVERIFY(!response.hasDataBlocks());
        // The header comes from the skeleton, not from the element.
        QCOMPARE(response.id(), QStringLiteral("1"));
        QCOMPARE(response.source(), QStringLiteral("G.T.N"));
        QCOMPARE(response.deviceID(), QStringLiteral("dev"));
        // The skeleton's destination is the request's empty source but the device id is set, so
        // validity here depends only on the type.
        QCOMPARE(response.isValid(), type != int(ResponseType::None));
    }

    void readCutOff_data()
    {
        QTest::addColumn<QString>("xml");
        QTest::addColumn<int>("type");
        QTest::addColumn<QString>("content");
        QTest::addColumn<QString>("error");

        // A packet that breaks off still leaves both wrappers well-formed for the receivers.
        QTest::newRow("inside the body")
            << "<Response ID=\"1\"><Body><X a=\"1\">text" << int(ResponseType::None)
            << "<Response><Body><X a=\"1\"/></Body></Response>"
            << "<Response/>";
        // The break comes inside F within E within Nack: the earlier Ack is overridden by Nack and
        // the error is closed as <E>a<F/></E>.
        QTest::newRow("inside the Nack")
            << "<Response ID=\"1\"><Ack/><Nack><E>a<F>" << int(ResponseType::Nack) << "<Response/>"
            << "<Response><E>a<F/></E></Response>";
    }

    void readCutOff()
    {
        QFETCH(QString, xml);
        QFETCH(int, type);
        QFETCH(QString, content);
        QFETCH(QString, error);

        Response response;
        QXmlStreamReader reader(xml);
        reader.readNextStartElement();
        response.fromXml(reader);
        // The reader holds the premature-end error, yet the response still records what was read
        // up to the break.
        QVERIFY(reader.hasError());
        QCOMPARE(response.type(), ResponseType(type));
        QCOMPARE(response.content(), content);
        QCOMPARE(response.error(), error);
    }

    void errorMessages_data()
    {
        QTest::addColumn<QString>("error");
        QTest::addColumn<QStringList>("messages");

        // Plain text, or an element with only text, has no child elements, which gives the single
        // empty string.
        QTest::newRow("plain text") << "timeout" << QStringList{""};
        QTest::newRow("one element with text") << "<E>timeout</E>" << QStringList{""};
        // Messages are the child elements of the error's top element, each written back out in
        // full.
        QTest::newRow("nested in a local top element")
            << "<E><M>a</M><M k=\"v\"/></E>" << QStringList{"<M>a</M>", "<M k=\"v\"/>"};
        // Ill-formed error text yields no messages.
        QTest::newRow("not xml") << "<E><M>a</E>" << QStringList{""};
        // Messages complete before the break are kept; here that is the one <M/>.
        QTest::newRow("broken after a message") << "<E><M/><M>a</E>" << QStringList{"<M/>"};
        QTest::newRow("empty") << "" << QStringList{""};
    }

    void errorMessages()
    {
        QFETCH(QString, error);
        QFETCH(QStringList, messages);

        Response response;
        response.nack(error);
        QCOMPARE(response.errorMessages(), messages);
    }

    void answering()
    {
        Response response(QStringLiteral("dev"), QStringLiteral("7"), QStringLiteral("G.T.N"));
        QCOMPARE(response.deviceID(), QStringLiteral("dev"));
        QCOMPARE(response.id(), QStringLiteral("7"));
        QCOMPARE(response.destination(), QStringLiteral("G.T.N"));
        QVERIFY(!response.isValid());

        // After ack with content, a data block and error text from errorWriter, a nack() without
        // text changes only the type: content and the data block survive.
        response.ack(QStringLiteral("<A/>"));
        response.addDataBlock("block");
        response.errorWriter()->writeTextElement(QStringLiteral("E"), QString());
        response.nack();
        QCOMPARE(response.type(), ResponseType::Nack);
        QCOMPARE(response.content(), QStringLiteral("<A/>"));
        QCOMPARE(response.dataBlocks(), 1);
        // ack() without content keeps the existing content as well.
        response.ack();
        QCOMPARE(response.type(), ResponseType::Ack);
        QVERIFY(response.isValid());

        // nack with a text replaces error with it and clears content and data blocks.
        response.nack(QStringLiteral("<F/>"));
        QCOMPARE(response.type(), ResponseType::Nack);
        QVERIFY(response.content().isEmpty());
        QCOMPARE(response.error(), QStringLiteral("<F/>"));
        QVERIFY(!response.hasDataBlocks());

        // clear resets the answer, type and error, but keeps the header id and destination.
        response.clear();
        QCOMPARE(response.type(), ResponseType::None);
        QVERIFY(response.error().isEmpty());
        QCOMPARE(response.id(), QStringLiteral("7"));
        QCOMPARE(response.destination(), QStringLiteral("G.T.N"));
        // The writers went with the texts: new ones start on empty texts.
        response.writer()->writeTextElement(QStringLiteral("B"), QString());
        QCOMPARE(response.content(), QStringLiteral("<B></B>"));
    }

    void validity_data()
    {
        QTest::addColumn<int>("type");
        QTest::addColumn<QString>("destination");
        QTest::addColumn<QString>("deviceID");
        QTest::addColumn<bool>("valid");

        // Validity needs an answer type and at least one address, destination or device id; either
        // one alone is enough.
        QTest::newRow("unanswered") << int(ResponseType::None) << "G.T.N"
                                    << "dev" << false;
        QTest::newRow("no address") << int(ResponseType::Ack) << ""
                                    << "" << false;
        QTest::newRow("destination") << int(ResponseType::Nack) << "G.T.N"
                                     << "" << true;
        QTest::newRow("device id") << int(ResponseType::Ack) << ""
                                   << "dev" << true;
    }

    void validity()
    {
        QFETCH(int, type);
        QFETCH(QString, destination);
        QFETCH(QString, deviceID);
        QFETCH(bool, valid);

        Response response(deviceID, QStringLiteral("1"), destination);
        RecordAccess::d(response)->type = ResponseType(type);
        QCOMPARE(response.isValid(), valid);
    }

    void copiesAreIndependent()
    {
        Response first;
        first.writer()->writeTextElement(QStringLiteral("a"), QString());
        const Response copy = first;
        first.writer()->writeTextElement(QStringLiteral("b"), QString());
        QCOMPARE(copy.content(), QStringLiteral("<a></a>"));
        QCOMPARE(first.content(), QStringLiteral("<a></a><b></b>"));
        // Both out-of-range indices give null on a response without blocks.
        QVERIFY(copy.dataBlock(-1).isNull());
        QVERIFY(copy.dataBlock(0).isNull());

        // A Response round-trips through QVariant with its content intact.
        const QVariant value = QVariant::fromValue(first);
        QCOMPARE(QMetaType::type("Response"), qMetaTypeId<Response>());
        QCOMPARE(value.value<Response>().content(), first.content());
    }
};

// Runs the tests under a QCoreApplication without a GUI.
QTEST_GUILESS_MAIN(TestResponse)
#include "tst_response.moc"
