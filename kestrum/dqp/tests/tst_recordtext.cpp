// What a received record keeps of the packet it was read from: the text the peer sent, cut out
// of the text the reader reads, with what it needs to stand on its own and nothing more. Proved
// for every shape of packet that costs the reader most (DqpPacketShapes) from its text through
// the transport's reading to the records: the copy is never longer than its source plus a
// constant, reads token for token as its source read, passes the reader's check again, and the
// reading takes memory in proportion to the packet.

#include "kestrum/dqp/recordtext_p.h"
#include "kestrum/dqp/recordxml_p.h"
#include "kestrum/outsidexmlreader.h"

#include "allocationmeter.h"
#include "dqppacketshapes.h"
#include "transportreading.h"

#include <QtTest>

#include <cstring>

using namespace Kestrum::DQP;
using DqpPacketShapes::Place;
using Kestrum::OutsideXmlReader;

namespace {

// The most memory the transport's reading of a packet may take per byte of the packet: its text,
// the reader's buffer of one token's text and the copy of a record, each two bytes a character,
// and room.
const qint64 c_bytesPerPacketByte = 8;

// A packet that comes in pieces of StopAsking::c_piece bytes, as a socket's would, and asks the
// reading thread to stop once the reader has taken in stopAt bytes of it.
class StopAsking : public QIODevice
{
public:
    static constexpr qint64 c_piece = 512;

    StopAsking(const QString& text, qint64 stopAt) : m_bytes(text.toUtf8()), m_stopAt(stopAt)
    {
        open(QIODevice::ReadOnly);
    }

    // Where the stop was asked: the bytes taken in by then.
    qint64 askedAt() const { return m_askedAt; }

protected:
    qint64 readData(char* data, qint64 maxSize) override
    {
        if (m_askedAt < 0 && m_read >= m_stopAt) {
            m_askedAt = m_read;
            QThread::currentThread()->requestInterruption();
        }
        const qint64 n = qMin(qMin(maxSize, c_piece), qint64(m_bytes.size()) - m_read);
        std::memcpy(data, m_bytes.constData() + m_read, size_t(n));
        m_read += n;
        return n;
    }
    qint64 writeData(const char*, qint64) override { return -1; }

private:
    QByteArray m_bytes;
    qint64 m_stopAt;
    qint64 m_read = 0;
    qint64 m_askedAt = -1;
};

// Where the element the two readers stand on reads differently, token by token to its end tag:
// kind, names, namespaces, attributes and text as the readers give them; empty when it does not.
QString difference(QXmlStreamReader& source, QXmlStreamReader& copy)
{
    int depth = 0;
    for (int token = 0;; ++token) {
        if (source.hasError() || copy.hasError())
            return QStringLiteral("error at token %1: %2 / %3")
                .arg(token)
                .arg(source.errorString(), copy.errorString());
        if (source.tokenType() != copy.tokenType() ||
            source.qualifiedName() != copy.qualifiedName() ||
            source.namespaceUri() != copy.namespaceUri() || source.text() != copy.text() ||
            source.attributes() != copy.attributes())
            return QStringLiteral("token %1: %2 %3 / %4 %5")
                .arg(token)
                .arg(source.tokenString(), source.qualifiedName().toString(), copy.tokenString(),
                     copy.qualifiedName().toString());
        if (source.isStartElement())
            ++depth;
        else if (source.isEndElement() && --depth == 0)
            return QString();
        source.readNext();
        copy.readNext();
    }
}

// The element at `at` in the packet, read in its place, against the copy's first element, or
// with `inWrapper` the first element inside it.
QString difference(const QByteArray& packet, int at, const QString& copy, bool inWrapper)
{
    QXmlStreamReader source(packet);
    while (!source.atEnd() && !(source.readNext() == QXmlStreamReader::StartElement &&
                                source.characterOffset() > at)) {
    }
    QXmlStreamReader copied(copy);
    copied.readNextStartElement();
    if (inWrapper)
        copied.readNextStartElement();
    return difference(source, copied);
}

QString elementOf(const QString& xml)
{
    OutsideXmlReader reader(xml);
    reader.readNextStartElement();
    reader.readNextStartElement();
    return elementText(reader);
}

} // namespace

class TestRecordText : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase()
    {
        qRegisterMetaType<Event>("Event");
        qRegisterMetaType<Response>("Response");
    }

    // What the element holds is kept as the peer wrote it; declarations from outside the element
    // that it uses go once onto its start tag, and only those.
    void keepsTheElementAsItStands_data()
    {
        QTest::addColumn<QString>("xml");
        QTest::addColumn<QString>("kept");

        QTest::newRow("text a writer escapes")
            << "<r><E v='\"&gt;'>\"&gt;'&amp;&#13;<![CDATA[<&]]></E></r>"
            << "<E v='\"&gt;'>\"&gt;'&amp;&#13;<![CDATA[<&]]></E>";
        QTest::newRow("empty elements, end tags and comments as written")
            << "<r><E><a/><b></b><c ></c ><!-- c --><?p d?></E></r>"
            << "<E><a/><b></b><c ></c ><!-- c --><?p d?></E>";
        QTest::newRow("a prefix from outside, used by many siblings, declared once")
            << "<r xmlns:p='urn:x' xmlns:q='urn:unused'><E><p:a/><p:a/><p:a p:v='1'/></E></r>"
            << "<E xmlns:p=\"urn:x\"><p:a/><p:a/><p:a p:v='1'/></E>";
        QTest::newRow("the default namespace from outside") << "<r xmlns='urn:d'><E><a/></E></r>"
                                                            << "<E xmlns=\"urn:d\"><a/></E>";
        QTest::newRow("declarations inside stay where they stand, nothing is added")
            << "<r><E xmlns:p='u'><p:a xmlns:q='v'><q:b/></p:a><q:c xmlns:q='w'/></E></r>"
            << "<E xmlns:p='u'><p:a xmlns:q='v'><q:b/></p:a><q:c xmlns:q='w'/></E>";
        QTest::newRow("a prefix declared again inside needs none from outside")
            << "<r xmlns:p='urn:x'><E><p:a xmlns:p='urn:y'/></E></r>"
            << "<E><p:a xmlns:p='urn:y'/></E>";
        QTest::newRow("a URI from outside in the quotes it holds fewest of, never longer")
            << "<r xmlns:p='a\"b&amp;&lt;&#9;'><E><p:a/></E></r>"
            << "<E xmlns:p='a\"b&amp;&lt;&#9;'><p:a/></E>";
        QTest::newRow("seventeen levels each declaring a namespace, declared once each")
            << "<r>" + QStringLiteral("<E xmlns:p0='u0'>") +
                   [] {
                       QString levels;
                       for (int i = 1; i < 17; ++i)
                           levels += QStringLiteral("<p%1:a xmlns:p%1='u%1'>").arg(i);
                       for (int i = 16; i > 0; --i)
                           levels += QStringLiteral("</p%1:a>").arg(i);
                       return levels;
                   }() +
                   "</E></r>"
            << QString();
        QTest::newRow("cut short by a parse error: closed again, the broken text left out")
            << "<r><E><a><b>text</b>more&bogus;</a></E></r>"
            << "<E><a><b>text</b></a></E>";
        QTest::newRow("behind a byte order mark")
            << QStringLiteral("\uFEFF<r><E a='1'>\"</E></r>") << "<E a='1'>\"</E>";
        QTest::newRow("behind an XML declaration")
            << "<?xml version='1.0' encoding='ISO-8859-1'?><r><E a='1'>\"\u00e4</E></r>"
            << "<E a='1'>\"\u00e4</E>";
        QTest::newRow("cut short in a tag: the text before it stays")
            << "<r><E><a>text<b c='1' c='2'/></a></E></r>"
            << "<E><a>text</a></E>";
    }

    void keepsTheElementAsItStands()
    {
        QFETCH(QString, xml);
        QFETCH(QString, kept);

        const QString text = elementOf(xml);
        if (kept.isNull()) {
            // The same, read on its own.
            const int from = xml.indexOf(QStringLiteral("<E"));
            QCOMPARE(text, xml.mid(from, xml.lastIndexOf(QStringLiteral("</r>")) - from));
        } else {
            QCOMPARE(text, kept);
        }
        QCOMPARE(OutsideXmlReader::refusal(text), OutsideXmlReader::Refusal::None);
    }

    // An answer's body elements go into a "Response" of our own, what a "Nack" holds into
    // another; declarations from outside go once onto each.
    void answerKeepsItsPartsInAWrapper()
    {
        OutsideXmlReader reader(QStringLiteral(
            "<r xmlns:p='urn:x'><Response ID='1'><p:A v='\"'>\"</p:A><Nack xmlns:q='urn:y'>"
            "<q:E>\"</q:E>t</Nack><B/><p:C/></Response></r>"));
        reader.readNextStartElement();
        reader.readNextStartElement();
        Response response;
        response.fromXml(reader);
        QCOMPARE(response.content(),
                 QStringLiteral("<Response xmlns:p=\"urn:x\"><p:A v='\"'>\"</p:A><B/><p:C/>"
                                "</Response>"));
        QCOMPARE(response.error(),
                 QStringLiteral("<Response xmlns:q=\"urn:y\"><q:E>\"</q:E>t</Response>"));
        QCOMPARE(response.type(), ResponseType::Nack);
    }

    // The Nacks of one answer each bring their own declarations to the error's wrapper: taken
    // together they would pass the reader's bounds on namespaces in scope (and a list of them
    // growing with the answer made every later element look through all of them). What they
    // hold is kept up to those bounds, and the error passes the check again.

    void errorOfManyNacksKeepsTheBoundsOnNamespaces_data()
    {
        QTest::addColumn<int>("nacks");
        // Prefixes each Nack declares and uses, and the length of each URI as it is spelled.
        QTest::addColumn<int>("prefixes");
        QTest::addColumn<int>("uriLength");
        // What fills each URI up to its length: a reference is counted as it is spelled.
        QTest::addColumn<QString>("filling");
        // Whether the prefixes after the first are declared on the elements that use them
        // rather than on the Nack.
        QTest::addColumn<bool>("inside");
        // Whether every Nack's messages are kept.
        QTest::addColumn<bool>("whole");

        const QString u = QStringLiteral("u");
        QTest::newRow("one Nack at the bound on declarations")
            << 1 << 32 << 8 << u << false << true;
        QTest::newRow("one Nack at the bound on characters")
            << 1 << 4 << 1024 << u << false << true;
        QTest::newRow("a few Nacks under the bounds together")
            << 3 << 10 << 100 << u << false << true;
        QTest::newRow("many Nacks, 32 declarations each") << 400 << 32 << 8 << u << false << false;
        QTest::newRow("many Nacks, 4 URIs of 1,024 characters each")
            << 400 << 4 << 1024 << u << false << false;
        QTest::newRow("many Nacks, one declaration each") << 2000 << 1 << 40 << u << false << false;
        // The wrapper's declarations are in scope for the Nacks kept before them as well.
        QTest::newRow("many Nacks, URIs declared inside them too")
            << 400 << 4 << 1024 << u << true << false;
        QTest::newRow("many Nacks, 31 declarations inside each")
            << 400 << 32 << 8 << u << true << false;
        // Written back, a URI is spelled as briefly as it may be; declared inside, as it stood.
        const QString amp = QStringLiteral("&amp;");
        QTest::newRow("one Nack at the bound on characters, references")
            << 1 << 4 << 1024 << amp << true << true;
        QTest::newRow("many Nacks, one URI of references each")
            << 20 << 1 << 1020 << amp << false << false;
        QTest::newRow("many Nacks, one URI of needless references each")
            << 20 << 1 << 1020 << QStringLiteral("&#117;") << false << true;
        QTest::newRow("many Nacks, URIs of needless references inside them too")
            << 400 << 4 << 1024 << QStringLiteral("&#117;") << true << false;
    }

    void errorOfManyNacksKeepsTheBoundsOnNamespaces()
    {
        QFETCH(int, nacks);
        QFETCH(int, prefixes);
        QFETCH(int, uriLength);
        QFETCH(QString, filling);
        QFETCH(bool, inside);
        QFETCH(bool, whole);

        QString xml = QStringLiteral("<r><Response ID='1'>");
        for (int n = 0; n < nacks; ++n) {
            QStringList declarations;
            for (int p = 0; p < prefixes; ++p) {
                const QString uri = QStringLiteral("urn:%1:%2:").arg(n).arg(p);
                declarations += QStringLiteral(" xmlns:n%1p%2='%3'")
                                    .arg(n)
                                    .arg(p)
                                    .arg(uri + filling.repeated(qMax(0, uriLength - uri.size()) /
                                                                filling.size()));
            }
            xml += QStringLiteral("<Nack");
            for (int p = 0; p < prefixes; ++p) {
                if (!inside || p == 0)
                    xml += declarations.at(p);
            }
            xml += QLatin1Char('>');
            for (int p = 0; p < prefixes; ++p) {
                xml += QStringLiteral("<n%1p%2:E%3>m%1</n%1p%2:E>")
                           .arg(n)
                           .arg(p)
                           .arg(inside && p > 0 ? declarations.at(p) : QString());
            }
            xml += QStringLiteral("</Nack>");
        }
        xml += QStringLiteral("<B/></Response></r>");
        QCOMPARE(OutsideXmlReader::refusal(xml), OutsideXmlReader::Refusal::None);

        OutsideXmlReader reader(xml);
        reader.readNextStartElement();
        reader.readNextStartElement();
        Response response;
        response.fromXml(reader);
        // The body behind the Nacks is still read.
        QCOMPARE(response.content(), QStringLiteral("<Response><B/></Response>"));
        QCOMPARE(response.type(), ResponseType::Nack);
        const QString error = response.error();
        QCOMPARE(OutsideXmlReader::refusal(error), OutsideXmlReader::Refusal::None);
        QVERIFY(error.size() <= xml.size() + RecordText::c_maxAddedCharacters);
        const QStringList messages = response.errorMessages();
        QVERIFY2(messages.size() >= prefixes, qPrintable(error.left(1000)));
        // Each message with the declaration it needs.
        QVERIFY2(messages.first().startsWith(QStringLiteral("<n0p0:E xmlns:n0p0=")) &&
                     messages.first().endsWith(QStringLiteral(">m0</n0p0:E>")),
                 qPrintable(messages.first().left(1000)));
        if (whole)
            QCOMPARE(messages.size(), nacks * prefixes);
        else
            QVERIFY(messages.size() < nacks * prefixes);
    }

    // A reader of the caller's own, whose text the library does not know, is copied through
    // Qt's writer, as it always was.
    void copiesTheTokensOfAnotherReader()
    {
        QXmlStreamReader reader(QStringLiteral("<r><E v='1'>\"<a></a></E></r>"));
        reader.readNextStartElement();
        reader.readNextStartElement();
        QCOMPARE(elementText(reader), QStringLiteral("<E v=\"1\">&quot;<a/></E>"));
    }

    void readingLooksForAStopByCharacters_data()
    {
        QTest::addColumn<QString>("read");
        QTest::addColumn<QString>("token");
        QTest::addColumn<qint64>("stopAt");

        const QString comment = QStringLiteral("<!--%1-->").arg(QString(20000, QLatin1Char('c')));
        const QString instruction =
            QStringLiteral("<?p %1?>").arg(QString(20000, QLatin1Char('i')));
        const QString tag = QStringLiteral("<a v='%1'/>").arg(QString(20000, QLatin1Char('v')));
        // The stop asked before the reading, and once the reading is past ten looks.
        for (const qint64 stopAt : {qint64(0), 10 * StopLook::c_charactersPerLook}) {
            const char* const when = stopAt == 0 ? "at once" : "after ten looks";
            QTest::addRow("next start element, over comments, %s", when)
                << "next start element" << comment << stopAt;
            QTest::addRow("next start element, over instructions, %s", when)
                << "next start element" << instruction << stopAt;
            for (const char* read : {"skip", "keep", "answer"}) {
                QTest::addRow("%s, over comments, %s", read, when)
                    << QString::fromLatin1(read) << comment << stopAt;
                QTest::addRow("%s, over long tags, %s", read, when)
                    << QString::fromLatin1(read) << tag << stopAt;
            }
        }
    }

    // However few the tokens, a stop comes within a few thousand characters of reading, at the
    // first look or at any later one: 256 tokens of 20,000 characters here would be read through
    // before a look by tokens. The packet comes in pieces, and the stop is asked once the reader
    // has taken in stopAt characters.
    void readingLooksForAStopByCharacters()
    {
        QFETCH(QString, read);
        QFETCH(QString, token);
        QFETCH(qint64, stopAt);

        qint64 offset = 0;
        qint64 askedAt = -1;
        bool stopped = false;
        std::unique_ptr<QThread> reading(QThread::create([&] {
            StopAsking packet(QStringLiteral("<Response>") + token.repeated(100) +
                                  QStringLiteral("<b/></Response>"),
                              stopAt);
            QXmlStreamReader reader(&packet);
            reader.readNextStartElement();
            if (read == QLatin1String("next start element"))
                nextStartElement(reader);
            else if (read == QLatin1String("skip"))
                skipElement(reader);
            else if (read == QLatin1String("keep"))
                elementText(reader);
            else
                Response().fromXml(reader);
            offset = reader.characterOffset();
            askedAt = packet.askedAt();
            stopped = readingStopped(reader);
        }));
        reading->start();
        QVERIFY(reading->wait());
        QVERIFY(stopped);
        QVERIFY(askedAt >= stopAt);
        QVERIFY2(offset <= askedAt + StopLook::c_charactersPerLook + 2 * token.size(),
                 qPrintable(QStringLiteral("asked to stop at character %1, stopped at %2")
                                .arg(askedAt)
                                .arg(offset)));
    }

    // Every shape through the reading and the copy at both sizes; beside the records and in an
    // answer, where the reading or the copy is the same, at the smaller.
    void copiesCostInProportionToThePacket_data()
    {
        DqpPacketShapes::addRows({Place::BesideRecords, Place::InAnswer});
    }

    // Through the transport's reading, from the packet's text to the records it hands on.
    void copiesCostInProportionToThePacket()
    {
        QFETCH(int, shape);
        QFETCH(int, mib);
        QFETCH(int, place);

        const QByteArray packet = DqpPacketShapes::packetOfRow(shape, mib, place);
        QVERIFY(AllocationMeter::available());
        TransportReading records;
        qint64 peak = 0;
        {
            AllocationMeter meter;
            records = TransportReading::of(packet);
            peak = meter.peak();
        }
        QVERIFY2(
            peak <= c_bytesPerPacketByte * packet.size(),
            qPrintable(
                QStringLiteral("%1 bytes taken for a packet of %2").arg(peak).arg(packet.size())));

        // The state event in or behind the units still arrives, and so does the answer.
        QCOMPARE(records.events.size(), Place(place) == Place::InAnswer ? 0 : 1);
        QCOMPARE(records.responses.size(), Place(place) == Place::InAnswer ? 1 : 0);
        if (Place(place) == Place::BesideRecords)
            return;
        const QString copy = Place(place) == Place::InEvent ? records.events.first().content()
                                                            : records.responses.first().content();
        const QPair<int, int> source = DqpPacketShapes::unitsElement(packet, Place(place));
        const int sourceLength = source.second - source.first;
        QVERIFY2(copy.size() <= sourceLength + RecordText::c_maxAddedCharacters,
                 qPrintable(QStringLiteral("a copy of %1 characters of %2")
                                .arg(copy.size())
                                .arg(sourceLength)));
        QCOMPARE(OutsideXmlReader::refusal(copy), OutsideXmlReader::Refusal::None);
        // Read token by token, at the smaller size, where that costs the test little.
        if (mib == 1) {
            const QString differs =
                difference(packet, source.first, copy, Place(place) == Place::InAnswer);
            QVERIFY2(differs.isEmpty(), qPrintable(differs));
        }
    }
};

QTEST_GUILESS_MAIN(TestRecordText)
#include "tst_recordtext.moc"
