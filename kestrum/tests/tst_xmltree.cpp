/*
 * Tests for the Kestrum::writeTree overloads and writeTextElement. These copy XML from a stream
 * reader, a raw source or a fragment string into a writer or a string. Each slot takes its rows
 * from its _data slot. The helper in the anonymous namespace places a reader on the element to
 * copy, and the copy goes on from that start tag. Failures of writeTextElement are checked through
 * the critical signal of the EventManager singleton.
 */
#include "kestrum/eventmanager.h"
#include "kestrum/xmltree.h"
#include "tests/support/testdeadline.h"

#include <QBuffer>
#include <QSignalSpy>
#include <QXmlStreamReader>
#include <QXmlStreamWriter>
#include <QtTest>

using Kestrum::EventManager;

namespace {

// Moves the reader onto the start tag of the first element with that name.
bool moveTo(QXmlStreamReader& reader, const QString& name)
{
    while (!reader.atEnd()) {
        if (reader.readNext() == QXmlStreamReader::StartElement && reader.name() == name)
            return true;
    }
    // Returns false when no such start tag comes before the end or an error, and the reader is
    // then left at its end.
    return false;
}

} // namespace

class TestXmlTree : public QObject
{
    Q_OBJECT
private slots:
    void tokenCopy_data()
    {
        QTest::addColumn<QString>("document");
        QTest::addColumn<QString>("element");
        QTest::addColumn<bool>("withCurrent");
        QTest::addColumn<QString>("expected");
        QTest::addColumn<bool>("ok");

        // Element a has attributes and two children, and z follows it, so a copy that ran past the
        // end tag of a would show up in the output.
        const QString doc = QStringLiteral("<r><a x=\"1\"><b>t</b><c/></a><z/></r>");
        QTest::newRow("children only") << doc << "a" << false << "<b>t</b><c/>" << true;
        QTest::newRow("with current") << doc << "a" << true << "<a x=\"1\"><b>t</b><c/></a>"
                                      << true;
        QTest::newRow("empty element") << doc << "c" << false << "" << true;
        // CDATA, a comment, a processing instruction and an escaped ampersand all come out in
        // their source form.
        QTest::newRow("every token kind")
            << "<a><![CDATA[<x>]]><!--c--><?pi d?>t&amp;u</a>" << "a" << false
            << "<![CDATA[<x>]]><!--c--><?pi d?>t&amp;u" << true;
        // The mismatched end tag stops the copy: what was written up to the error stays in the
        // output, and false is returned.
        QTest::newRow("broken inside") << "<r><a><b>t</c></a></r>" << "a" << false << "<b>t"
                                       << false;
    }

    void tokenCopy()
    {
        QFETCH(QString, document);
        QFETCH(QString, element);
        QFETCH(bool, withCurrent);
        QFETCH(QString, expected);
        QFETCH(bool, ok);

        QXmlStreamReader reader(document);
        QVERIFY(moveTo(reader, element));
        QString out;
        QXmlStreamWriter writer(&out);
        // Auto formatting is on, yet the expected output has no line breaks, and the flag must be
        // on again after the call.
        writer.setAutoFormatting(true);
        QCOMPARE(Kestrum::writeTree(reader, writer, withCurrent, false), ok);
        QVERIFY(writer.autoFormatting());
        QCOMPARE(out, expected);
        // Only a successful copy leaves the reader on the end tag of the element it started from,
        // ready for the caller to read on.
        if (ok) {
            QVERIFY(reader.isEndElement());
            QCOMPARE(reader.name().toString(), element);
        }

        QXmlStreamReader again(document);
        QVERIFY(moveTo(again, element));
        // The overload that returns a string must give the same text as the writer overload,
        // including the partial text of the broken row.
        QCOMPARE(Kestrum::writeTree(again, withCurrent, false), expected);
    }

    void fragmentCopy_data()
    {
        QTest::addColumn<QString>("fragment");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<QString>("expected");

        QTest::newRow("text") << "just text" << true << "just text";
        QTest::newRow("empty") << "" << true << "";
        QTest::newRow("mixed") << "a<b/>c<!--d--><e f=\"g\">h</e>" << true
                               << "a<b/>c<!--d--><e f=\"g\">h</e>";
        QTest::newRow("unicode") << QStringLiteral("\u00e4<x>\u00df</x>") << true
                                 << QStringLiteral("\u00e4<x>\u00df</x>");
        // A writer leaves a start tag open until the next token, so the unclosed fragment yields
        // "<a" without its closing bracket.
        QTest::newRow("start tag alone") << "<a>" << false << "<a";
        // A declaration inside the fragment is refused, and nothing is written.
        QTest::newRow("xml declaration") << "<?xml version=\"1.0\"?><a/>" << false << "";
        // Closing the wrapper early must not drop the rest silently.
        QTest::newRow("closes wrapper") << "x</Root><y/>" << false << "x";
        // The rows name the wrapper Root: the text before the stray end tag is written, but the
        // call still fails.
        QTest::newRow("closes wrapper at end") << "x</Root>" << false << "x";
    }

    void fragmentCopy()
    {
        QFETCH(QString, fragment);
        QFETCH(bool, ok);
        QFETCH(QString, expected);

        QString out;
        QXmlStreamWriter writer(&out);
        QCOMPARE(Kestrum::writeTree(fragment, writer, false), ok);
        QCOMPARE(out, expected);
    }

    void writeTextElement_data()
    {
        QTest::addColumn<QString>("tag");
        QTest::addColumn<QString>("content");
        QTest::addColumn<QString>("expected");
        QTest::addColumn<QString>("failure");

        QTest::newRow("text and element") << "Item" << "a<b/>" << "<Item>a<b/></Item>" << "";
        // The tag name is trimmed, and empty content gives a self-closing element.
        QTest::newRow("padded tag, empty content") << "  Item " << "" << "<Item/>" << "";
        QTest::newRow("prefixed name") << "ns:Item" << "x" << "<ns:Item>x</ns:Item>" << "";
        QTest::newRow("empty tag") << "" << "x" << "" << "no tag name given";
        QTest::newRow("blank tag") << "   " << "x" << "" << "no tag name given";
        QTest::newRow("broken content") << "Item" << "a<b" << "" << "failed to write content";
        // Content that would close the wrapper is refused in the same way as broken content.
        QTest::newRow("content closes wrapper")
            << "Item" << "a</Root><evil/>" << "" << "failed to write content";
        // Names with a blank, with markup or with a leading digit are refused, and the message
        // quotes the name.
        QTest::newRow("tag with blank") << "a b" << "x" << "" << "failed to write tag name 'a b'";
        QTest::newRow("tag with markup")
            << "a><evil/" << "x" << "" << "failed to write tag name 'a><evil/'";
        QTest::newRow("tag with digit first") << "1a" << "x" << ""
                                              << "failed to write tag name '1a'";
    }

    void writeTextElement()
    {
        QFETCH(QString, tag);
        QFETCH(QString, content);
        QFETCH(QString, expected);
        QFETCH(QString, failure);

        QSignalSpy spy(EventManager::instance(),
                       QOverload<const QString&>::of(&EventManager::critical));
        QCOMPARE(Kestrum::writeTextElement(tag, content), expected);
        if (failure.isEmpty())
            return;
        // Each failure returns an empty string and is reported once through the critical signal.
        CORVANE_TRY_COMPARE(spy.count(), 1);
        // The signal carries an XML record: its first element names the source in an SRC attribute
        // and holds the message as its text.
        QXmlStreamReader record(spy.at(0).at(0).toString());
        QVERIFY(record.readNextStartElement());
        QCOMPARE(record.attributes().value("SRC").toString(), QStringLiteral("writeTextElement"));
        QCOMPARE(record.readElementText(), failure);
    }

    void rawCopy_data()
    {
        QTest::addColumn<QString>("source");
        QTest::addColumn<QString>("element");
        QTest::addColumn<bool>("withCurrent");
        QTest::addColumn<QString>("expected");

        // The raw copy keeps the source text as it stands, line breaks and indentation included.
        QTest::newRow("whole element") << "<r><a k=\"v\">\n <b/>\n</a></r>" << "a" << true
                                       << "<a k=\"v\">\n <b/>\n</a>";
        QTest::newRow("content") << "<r><a><b/></a></r>" << "a" << false << "<b/>";
        QTest::newRow("content, next element at once") << "<r><a><b/></a><c/></r>" << "a"
                                                        << false << "<b/>";
        QTest::newRow("empty element tag") << "<r><a/></r>" << "a" << false << "";
        // An empty-element tag is copied as written, not expanded into a start tag and an end tag.
        QTest::newRow("empty element tag whole") << "<r><a/><c/></r>" << "a" << true << "<a/>";
        QTest::newRow("root with current") << "<a>x<!--c--></a>" << "a" << true
                                           << "<a>x<!--c--></a>";
        QTest::newRow("content of an element with attributes")
            << "<r><a x=\"1\" y=\"2\"><b>t</b><c/></a><d/></r>" << "a" << false
            << "<b>t</b><c/>";
    }

    void rawCopy()
    {
        QFETCH(QString, source);
        QFETCH(QString, element);
        QFETCH(bool, withCurrent);
        QFETCH(QString, expected);

        QXmlStreamReader reader(source);
        QVERIFY(moveTo(reader, element));
        // The reader was built on source, and this overload is given that same string to copy
        // from.
        QCOMPARE(Kestrum::writeTree(reader, source, withCurrent), expected);
        QVERIFY(reader.isEndElement());

        QBuffer buffer;
        buffer.setData(source.toUtf8());
        QVERIFY(buffer.open(QIODevice::ReadOnly));
        QXmlStreamReader fromDevice(&buffer);
        QVERIFY(moveTo(fromDevice, element));
        // The device overload must give the same text from the buffer the reader is drawing on.
        QCOMPARE(Kestrum::writeTree(fromDevice, &buffer, withCurrent), expected);
        QVERIFY(fromDevice.isEndElement());
        // The reader carries on from where it stopped.
        while (!fromDevice.atEnd())
            fromDevice.readNext();
        QVERIFY(!fromDevice.hasError());
    }
};

QTEST_GUILESS_MAIN(TestXmlTree)
#include "tst_xmltree.moc"
