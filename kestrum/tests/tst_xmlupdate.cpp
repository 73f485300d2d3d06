/*
 * Tests for XmlUpdate, an editor that holds one parsed document and changes it through path
 * expressions. setDocument loads the text and decides whether the editor is valid. The edit
 * methods return how many matched nodes they handled, or a negative code. The query methods read
 * the document through the same kind of expression. Changes are counted between startUpdate and
 * finishUpdate, which emits documentChanged once with the total. Further slots cover failed loads,
 * character data, nodes freed during an edit, items held across edits, edits from other threads
 * and a full configuration document.
 */
#include "kestrum/xmlupdate.h"

#include "tests/support/testdeadline.h"
#include <QDomDocument>
#include <QSignalSpy>
#include <QThread>
#include <QXmlItem>
#include <QXmlResultItems>
#include <QXmlStreamReader>
#include <QtTest>

using Kestrum::XmlUpdate;

namespace {

// Base document for the edit rows: the first Item holds text, the second is empty and Empty has no
// content, so each kind of target is present.
const char* const c_document = "<Root><List><Item id=\"1\">a</Item><Item id=\"2\"/></List>"
                               "<Empty/></Root>";

// The configuration document the DQP connector starts from.
const char* const c_dqpConfiguration = R"(<?xml version="1.0" encoding="UTF-8"?>
<DQP>
  <Identification>
    <DeviceType>DEFAULT</DeviceType>
    <DeviceName>tevanor</DeviceName>
    <Version>1.0</Version>
  </Identification>
  <CommunicatorList>
    <Communicator ID="1" ADDR="127.0.0.1" PORT="8100"/>
  </CommunicatorList>
  <Events>
    <SubscribedEvents>
      <Event TYPE="DEVICE_CONNECT"/>
      <Event TYPE="DEVICE_DISCONNECT"/>
      <Event TYPE="SHUTDOWN"/>
      <Event TYPE="STATUS_CHANGED"/>
    </SubscribedEvents>
    <PublishedEvents>
      <Event TYPE="STATUS_CHANGED"/>
    </PublishedEvents>
  </Events>
  <DeviceList/>
  <OnShutdown>SHUTDOWN</OnShutdown>
  <Audit>
    <Path/>
    <!--<Error/>-->
    <!--<Info/>-->
  </Audit>
</DQP>
)";

// The form the editor writes, so that expected documents can be given compactly.
QString normalised(const QString& xml)
{
    QDomDocument document;
    // A text that does not parse gives a marker string holding it, so the comparison fails and
    // shows the input.
    if (!document.setContent(xml, false))
        return QStringLiteral("<not well-formed: %1>").arg(xml);
    // Indents by one space per level; the configuration test checks that the editor's own text
    // uses this same indentation.
    return document.toString(1);
}

} // namespace

class TestXmlUpdate : public QObject
{
    Q_OBJECT
private slots:
    void edits_data()
    {
        QTest::addColumn<QString>("operation");
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("argument");
        QTest::addColumn<QString>("value");
        // result is what the edit call returns: a count of nodes handled, zero when nothing
        // applies, or a negative code for an error. changes is the total that documentChanged must
        // report, and zero means no signal.
        QTest::addColumn<int>("result");
        QTest::addColumn<int>("changes");
        QTest::addColumn<QString>("expected"); // empty: the document is unchanged

        const QString same;
        // Every matched element gets the attribute, so both Items count and both change.
        QTest::newRow("setAttribute on every element")
            << "setAttribute"
            << "/Root/List/Item"
            << "k"
            << "v" << 2 << 2
            << "<Root><List><Item id=\"1\" k=\"v\">a</Item><Item id=\"2\" k=\"v\"/></List>"
               "<Empty/></Root>";
        // Relative paths are evaluated from the document element, and unlike modify, setAttribute
        // keeps the blanks around its value.
        QTest::newRow("setAttribute relative, value not trimmed")
            << "setAttribute"
            << "List/Item[@id='2']"
            << "id"
            << " 3 " << 1 << 1
            << "<Root><List><Item id=\"1\">a</Item><Item id=\" 3 \"/></List><Empty/></Root>";
        // Characters XML cannot hold are replaced, as the event hub replaces them.
        QTest::newRow("setAttribute control characters")
            << "setAttribute"
            << "/Root/Empty"
            << "k"
            << "a\x01"
               "b\x1f"
            << 1 << 1
            << "<Root><List><Item id=\"1\">a</Item><Item id=\"2\"/></List>"
               "<Empty k=\"a\xEF\xBF\xBD"
               "b\xEF\xBF\xBD\"/></Root>";
        // modify passes text through the same replacement of control characters as attribute
        // values.
        QTest::newRow("modify control characters")
            << "modify"
            << "/Root/List/Item[@id='2']"
            << "x\x02"
               "y\x1e"
            << "" << 1 << 1
            << "<Root><List><Item id=\"1\">a</Item><Item id=\"2\">x\xEF\xBF\xBD"
               "y\xEF\xBF\xBD"
               "</Item></List><Empty/></Root>";
        QTest::newRow("setAttribute finds nothing") << "setAttribute"
                                                    << "/Root/Nope"
                                                    << "k"
                                                    << "v" << 0 << 0 << same;
        // The path matches attribute nodes, not elements, so they are passed over and the count is
        // zero.
        QTest::newRow("setAttribute skips attributes") << "setAttribute"
                                                       << "/Root/List/Item/@id"
                                                       << "k"
                                                       << "v" << 0 << 0 << same;
        // A path that does not compile returns -2, and nothing is touched.
        QTest::newRow("setAttribute path does not compile") << "setAttribute"
                                                            << "/Root/["
                                                            << "k"
                                                            << "v" << -2 << 0 << same;
        // A wildcard, a predicate or an empty string as the attribute name sets nothing and
        // returns 0, not an error.
        QTest::newRow("setAttribute wildcard name") << "setAttribute"
                                                    << "/Root/Empty"
                                                    << "*"
                                                    << "v" << 0 << 0 << same;
        QTest::newRow("setAttribute name with predicate") << "setAttribute"
                                                          << "/Root/Empty"
                                                          << "ID[1]"
                                                          << "v" << 0 << 0 << same;
        QTest::newRow("setAttribute empty name") << "setAttribute"
                                                 << "/Root/Empty"
                                                 << ""
                                                 << "v" << 0 << 0 << same;

        QTest::newRow("append") << "append"
                                << "/Root/Empty"
                                << "<N a=\"1\"><M/></N>"
                                << "" << 1 << 1
                                << "<Root><List><Item id=\"1\">a</Item><Item id=\"2\"/></List>"
                                   "<Empty><N a=\"1\"><M/></N></Empty></Root>";
        // Both branches of the union are targets, and the fragment is appended to each.
        QTest::newRow("append to every element")
            << "append"
            << "/Root/List | /Root/Empty"
            << "<N/>"
            << "" << 2 << 2
            << "<Root><List><Item id=\"1\">a</Item><Item id=\"2\"/><N/></List>"
               "<Empty><N/></Empty></Root>";
        // An element with text content takes no appended children, and this counts as zero, not as
        // an error.
        QTest::newRow("append skips text content") << "append"
                                                   << "/Root/List/Item[1]"
                                                   << "<N/>"
                                                   << "" << 0 << 0 << same;
        // A missing last step is created as an element and the fragment is appended to it. The
        // result is 1, and the changes are 2 because the creation counts too.
        QTest::newRow("append creates the missing element")
            << "append"
            << "/Root/New"
            << "<X/>"
            << "" << 1 << 2
            << "<Root><List><Item id=\"1\">a</Item><Item id=\"2\"/></List><Empty/>"
               "<New><X/></New></Root>";
        // Each missing level counts as a change: creating A and B plus the append gives 3, while
        // the result stays 1.
        QTest::newRow("append creates missing levels")
            << "append"
            << "/Root/A/B"
            << "<X/>"
            << "" << 1 << 3
            << "<Root><List><Item id=\"1\">a</Item><Item id=\"2\"/></List><Empty/>"
               "<A><B><X/></B></A></Root>";
        // Only plain name steps are created; a step with a predicate finds nothing and creates
        // nothing.
        QTest::newRow("append does not create a step with predicate") << "append"
                                                                      << "/Root/New[1]"
                                                                      << "<X/>"
                                                                      << "" << 0 << 0 << same;
        // The document element is never created by a path, so a different root name gives 0.
        QTest::newRow("append never creates the document element") << "append"
                                                                   << "/Other"
                                                                   << "<X/>"
                                                                   << "" << 0 << 0 << same;
        // Creating under an element that holds text fails with -3, and the document stays as it
        // was.
        QTest::newRow("append under a text element creates nothing") << "append"
                                                                     << "/Root/List/Item[1]/New"
                                                                     << "<X/>"
                                                                     << "" << -3 << 0 << same;
        // Two top-level elements in the fragment give -4 for append, and nothing is added.
        QTest::newRow("append two top-level elements") << "append"
                                                       << "/Root/Empty"
                                                       << "<a/><b/>"
                                                       << "" << -4 << 0 << same;
        // The fragment is checked before missing levels are made, so New is not created when the
        // fragment is bad.
        QTest::newRow("append bad fragment on a missing path") << "append"
                                                               << "/Root/New"
                                                               << "<a>"
                                                               << "" << -4 << 0 << same;
        // The DOM parser would expand what the declaration defines.
        QTest::newRow("append fragment with a DTD")
            << "append"
            << "/Root/Empty"
            << "<!DOCTYPE a [<!ENTITY e \"LAUGH\">]><a>&e;</a>"
            << "" << -4 << 0 << same;
        // With a bad path and a bad fragment, the path error wins and gives -2.
        QTest::newRow("append bad fragment, bad path") << "append"
                                                       << "/Root/["
                                                       << "<a>"
                                                       << "" << -2 << 0 << same;

        // modify trims the new text, so " b " becomes b. Text equal to the current text after
        // trimming counts as no change.
        QTest::newRow("modify text")
            << "modify"
            << "/Root/List/Item[1]"
            << " b "
            << "" << 1 << 1
            << "<Root><List><Item id=\"1\">b</Item><Item id=\"2\"/></List><Empty/></Root>";
        QTest::newRow("modify same text") << "modify"
                                          << "/Root/List/Item[1]"
                                          << " a "
                                          << "" << 0 << 0 << same;
        // An element with element children is not modified, and the row expects 0.
        QTest::newRow("modify element content") << "modify"
                                                << "/Root/List"
                                                << "x"
                                                << "" << 0 << 0 << same;
        QTest::newRow("modify empty element")
            << "modify"
            << "/Root/Empty"
            << "7"
            << "" << 1 << 1
            << "<Root><List><Item id=\"1\">a</Item><Item id=\"2\"/></List><Empty>7</Empty>"
               "</Root>";
        // Each matched attribute is set, but only the first id differs from the new value, so one
        // change counts.
        QTest::newRow("modify attributes")
            << "modify"
            << "/Root/List/Item/@id"
            << "2"
            << "" << 1 << 1
            << "<Root><List><Item id=\"2\">a</Item><Item id=\"2\"/></List><Empty/></Root>";
        QTest::newRow("modify text node")
            << "modify"
            << "/Root/List/Item[1]/text()"
            << "z"
            << "" << 1 << 1
            << "<Root><List><Item id=\"1\">z</Item><Item id=\"2\"/></List><Empty/></Root>";
        // A missing attribute on an existing element is created with the value; the creation and
        // the value count as two changes.
        QTest::newRow("modify creates the attribute")
            << "modify"
            << "/Root/@ID"
            << "5"
            << "" << 1 << 2
            << "<Root ID=\"5\"><List><Item id=\"1\">a</Item><Item id=\"2\"/></List><Empty/>"
               "</Root>";
        // A missing last element step is likewise created and filled: the result is 1 and the
        // changes are 2.
        QTest::newRow("modify creates the element")
            << "modify"
            << "/Root/Empty/Name"
            << "n"
            << "" << 1 << 2
            << "<Root><List><Item id=\"1\">a</Item><Item id=\"2\"/></List>"
               "<Empty><Name>n</Name></Empty></Root>";
        // A wildcard or a predicate on the attribute step leaves nothing to create.
        QTest::newRow("modify attribute wildcard creates nothing") << "modify"
                                                                   << "/Root/Empty/@*"
                                                                   << "x"
                                                                   << "" << 0 << 0 << same;
        QTest::newRow("modify attribute with predicate creates nothing") << "modify"
                                                                         << "/Root/Empty/@ID[1]"
                                                                         << "x"
                                                                         << "" << 0 << 0 << same;
        // The attribute's element is missing and is not created, giving -3.
        QTest::newRow("modify attribute of a missing element") << "modify"
                                                               << "/Root/Nope/@a"
                                                               << "x"
                                                               << "" << -3 << 0 << same;
        QTest::newRow("modify path does not compile") << "modify"
                                                      << "/Root/["
                                                      << "x"
                                                      << "" << -2 << 0 << same;

        QTest::newRow("replace")
            << "replace"
            << "/Root/Empty"
            << "<Full>f</Full>"
            << "" << 1 << 1
            << "<Root><List><Item id=\"1\">a</Item><Item id=\"2\"/></List><Full>f</Full>"
               "</Root>";
        // For replace and merge a bad fragment gives -1, not the -4 that append returns.
        QTest::newRow("replace bad fragment") << "replace"
                                              << "/Root/Empty"
                                              << "<a/><b/>"
                                              << "" << -1 << 0 << same;
        QTest::newRow("replace bad fragment, bad path") << "replace"
                                                        << "/Root/["
                                                        << "<a/><b/>"
                                                        << "" << -2 << 0 << same;
        QTest::newRow("replace skips attributes") << "replace"
                                                  << "/Root/List/Item/@id"
                                                  << "<X/>"
                                                  << "" << 0 << 0 << same;

        // merge adds the fragment to each matched element and returns the match count, yet the row
        // expects no documentChanged signal.
        QTest::newRow("merge ignores content and change count")
            << "merge"
            << "/Root/List/Item"
            << "<m/>"
            << "" << 2 << 0
            << "<Root><List><Item id=\"1\">a<m/></Item><Item id=\"2\"><m/></Item></List>"
               "<Empty/></Root>";
        QTest::newRow("merge bad fragment") << "merge"
                                            << "/Root/Empty"
                                            << "<a/><b/>"
                                            << "" << -1 << 0 << same;

        // remove handles attributes as well as elements, with one change per removed node.
        QTest::newRow("remove attributes")
            << "remove"
            << "/Root/List/Item/@id"
            << ""
            << "" << 2 << 2 << "<Root><List><Item>a</Item><Item/></List><Empty/></Root>";
        QTest::newRow("remove elements") << "remove"
                                         << "/Root/List/Item"
                                         << ""
                                         << "" << 2 << 2 << "<Root><List/><Empty/></Root>";
        // Only the first Item holds text, so //text() finds one node.
        QTest::newRow("remove text") << "remove"
                                     << "//text()"
                                     << ""
                                     << "" << 1 << 1
                                     << "<Root><List><Item id=\"1\"/><Item id=\"2\"/></List>"
                                        "<Empty/></Root>";
        QTest::newRow("remove finds nothing") << "remove"
                                              << "/Root/Nope"
                                              << ""
                                              << "" << 0 << 0 << same;
        // The document node itself is not removed and not counted.
        QTest::newRow("remove document node") << "remove"
                                              << "/"
                                              << ""
                                              << "" << 0 << 0 << same;
        QTest::newRow("remove path does not compile") << "remove"
                                                      << "["
                                                      << ""
                                                      << "" << -2 << 0 << same;
    }

    void edits()
    {
        QFETCH(QString, operation);
        QFETCH(QString, path);
        QFETCH(QString, argument);
        QFETCH(QString, value);
        QFETCH(int, result);
        QFETCH(int, changes);
        QFETCH(QString, expected);

        // Each row starts from the same base document. before is its text as the editor writes it,
        // so an unchanged document compares equal.
        XmlUpdate editor;
        QVERIFY(editor.setDocument(QString::fromLatin1(c_document)));
        const QString before = editor.document();
        QSignalSpy changed(&editor, &XmlUpdate::documentChanged);
        editor.startUpdate();

        int actual = 0;
        if (operation == QLatin1String("setAttribute"))
            actual = editor.setAttribute(path, argument, value);
        else if (operation == QLatin1String("append"))
            actual = editor.append(path, argument);
        else if (operation == QLatin1String("modify"))
            actual = editor.modify(path, argument);
        else if (operation == QLatin1String("replace"))
            actual = editor.replace(path, argument);
        else if (operation == QLatin1String("merge"))
            actual = editor.merge(path, argument);
        else if (operation == QLatin1String("remove"))
            actual = editor.remove(path);
        QCOMPARE(actual, result);

        QCOMPARE(editor.document(), expected.isEmpty() ? before : normalised(expected));
        editor.finishUpdate();
        // finishUpdate emits at most once, carrying the total of changes since startUpdate, and
        // stays silent when there were none.
        QCOMPARE(changed.count(), changes > 0 ? 1 : 0);
        if (changes > 0)
            QCOMPARE(changed.at(0).at(0).toInt(), changes);
        // Whatever the edit did, the document still parses, also for the library's own reader.
        QDomDocument check;
        QVERIFY(check.setContent(editor.document()));
        QXmlStreamReader reader(editor.document());
        while (!reader.atEnd())
            reader.readNext();
        QVERIFY2(!reader.hasError(), qPrintable(reader.errorString()));
    }

    void queries_data()
    {
        QTest::addColumn<QString>("xq");
        QTest::addColumn<QString>("expected");

        QTest::newRow("relative") << "List/Item[2]/@id/string()"
                                  << "2";
        QTest::newRow("absolute") << "/Root/List/Item[1]/string()"
                                  << "a";
        QTest::newRow("nodes as markup") << "/Root/Empty"
                                         << "<Empty/>";
        // Several atomic values are joined by a single blank; nodes come back as their markup.
        QTest::newRow("atomic values") << "(1, 'b')"
                                       << "1 b";
        // A compile error and a runtime error both yield an empty string.
        QTest::newRow("does not compile") << "/Root/["
                                          << "";
        QTest::newRow("fails") << "error()"
                               << "";
    }

    void queries()
    {
        QFETCH(QString, xq);
        QFETCH(QString, expected);
        XmlUpdate editor;
        QVERIFY(editor.setDocument(QString::fromLatin1(c_document)));
        QCOMPARE(editor.query(xq), expected);
    }

    void reads()
    {
        XmlUpdate editor;
        QVERIFY(editor.setDocument(QString::fromLatin1(c_document)));
        QCOMPARE(editor.count(QStringLiteral("/Root/List/Item")), 2);
        // A path that does not compile counts 0 matches, and its list is empty.
        QCOMPARE(editor.count(QStringLiteral("/Root/[")), 0);
        QCOMPARE(editor.queryList(QStringLiteral("/Root/List/Item/@id/string()")),
                 QStringList({QStringLiteral("1"), QStringLiteral("2")}));
        QVERIFY(editor.queryList(QStringLiteral("/Root/[")).isEmpty());

        // The rows show which results count as true: the boolean true, the string 'TRUE', and a
        // sequence holding true after false. The number 1 and false() do not count as true.
        QVERIFY(editor.queryBool(QStringLiteral("true()")));
        QVERIFY(editor.queryBool(QStringLiteral("'TRUE'")));
        QVERIFY(editor.queryBool(QStringLiteral("(false(), true())")));
        QVERIFY(!editor.queryBool(QStringLiteral("1")));
        QVERIFY(!editor.queryBool(QStringLiteral("false()")));

        // A bound variable can be used by later count and edit paths as $id.
        QVERIFY(editor.bind(QStringLiteral("id"), QStringLiteral("2")));
        QCOMPARE(editor.count(QStringLiteral("/Root/List/Item[@id = $id]")), 1);
        // The value may be given as a number; it is set on the one Item whose id is 2.
        QCOMPARE(editor.setAttribute(QStringLiteral("/Root/List/Item[@id = $id]"),
                                     QStringLiteral("k"), 1),
                 1);

        QXmlResultItems items;
        // The overload that fills a QXmlResultItems gives node items that a later query can take
        // as its context.
        editor.query(QStringLiteral("/Root/List/Item"), &items);
        const QXmlItem first = items.next();
        QVERIFY(first.isNode());
        // string(@id) runs with the first Item as its context, so its id 1 comes back.
        QCOMPARE(editor.query(first, QStringLiteral("string(@id)")), QStringLiteral("1"));
        QVERIFY(editor.elapsed() >= 0);
    }

    void notValid()
    {
        XmlUpdate editor;
        QVERIFY(!editor.isValid());
        QVERIFY(editor.setDocument(QString::fromLatin1(c_document)));
        // A load that fails drops the earlier valid document: the editor becomes invalid and its
        // text empty.
        QVERIFY(!editor.setDocument(QStringLiteral("<Root><a></Root>")));
        QVERIFY(!editor.isValid());
        QVERIFY(editor.document().isEmpty());
        const QString path = QStringLiteral("/Root/List");
        // Without a document every edit returns -1, and reads give an empty result, 0, false or a
        // null item.
        QCOMPARE(editor.setAttribute(path, QStringLiteral("a"), 1), -1);
        QCOMPARE(editor.append(path, QStringLiteral("<a/>")), -1);
        QCOMPARE(editor.modify(path, 1), -1);
        QCOMPARE(editor.replace(path, QStringLiteral("<a/>")), -1);
        QCOMPARE(editor.merge(path, QStringLiteral("<a/>")), -1);
        QCOMPARE(editor.remove(path), -1);
        QVERIFY(editor.query(QStringLiteral("1")).isEmpty());
        QCOMPARE(editor.count(path), 0);
        QVERIFY(!editor.queryBool(QStringLiteral("true()")));
        QVERIFY(!editor.bind(QStringLiteral("v"), QStringLiteral("x")));
        QXmlResultItems items;
        editor.query(path, &items);
        QVERIFY(items.next().isNull());

        // A later valid load works again, and a relative path is taken from the new document
        // element Other.
        QVERIFY(editor.setDocument(QStringLiteral("<Other><x/></Other>")));
        QCOMPARE(editor.count(QStringLiteral("x")), 1);
    }

    void characterData()
    {
        XmlUpdate editor;
        // The CDATA section counts as the text of a, and the comment in b is character data that
        // modify reaches through comment().
        QVERIFY(editor.setDocument(QStringLiteral("<r><a><![CDATA[old]]></a><b><!--c--></b></r>")));
        QCOMPARE(editor.modify(QStringLiteral("/r/a"), QStringLiteral("new")), 1);
        QCOMPARE(editor.modify(QStringLiteral("/r/b/comment()"), QStringLiteral("d")), 1);
        // b holds only a comment, so modify on it returns 0; appending to a, which holds text,
        // gives 0 too.
        QCOMPARE(editor.modify(QStringLiteral("/r/b"), QStringLiteral("e")), 0);
        QCOMPARE(editor.append(QStringLiteral("/r/a"), QStringLiteral("<x/>")), 0);
        // The replaced CDATA comes out as plain text.
        QCOMPARE(editor.document(), normalised(QStringLiteral("<r><a>new</a><b><!--d--></b></r>")));
    }

    void changeNotification()
    {
        XmlUpdate editor;
        QVERIFY(editor.setDocument(QStringLiteral("<Root/>")));
        QSignalSpy changed(&editor, &XmlUpdate::documentChanged);

        editor.startUpdate();
        // The append creates List and then adds Item: the result is 1 and the changes are 2.
        QCOMPARE(editor.append(QStringLiteral("/Root/List"), QStringLiteral("<Item/>")), 1);
        editor.finishUpdate();
        QCOMPARE(changed.count(), 1);
        QCOMPARE(changed.at(0).at(0).toInt(), 2);

        // A second finishUpdate with no changes since the last one emits nothing.
        editor.finishUpdate();
        QCOMPARE(changed.count(), 1);

        // Edits without startUpdate are reported by the next finishUpdate.
        QCOMPARE(editor.modify(QStringLiteral("/Root/@ID"), 5), 1);
        // The first modify created ID (2 changes) and the second changed it (1), so the signal
        // carries 3.
        QCOMPARE(editor.modify(QStringLiteral("/Root/@ID"), 6), 1);
        editor.finishUpdate();
        QCOMPARE(changed.count(), 2);
        QCOMPARE(changed.at(1).at(0).toInt(), 3);

        editor.modify(QStringLiteral("/Root/@ID"), 7);
        editor.startUpdate();
        // startUpdate drops the changes made before it, so this pair emits nothing for the earlier
        // modify.
        editor.finishUpdate();
        QCOMPARE(changed.count(), 2);
    }

    // Edits free nodes that the evaluation would still visit, or that the focus names.
    void editsThatFreeNodes_data()
    {
        // result is the count the edit returns. rootName is the name of the document element
        // afterwards, empty when none is left. elements is how many elements remain.
        QTest::addColumn<QString>("operation");
        QTest::addColumn<QString>("path");
        QTest::addColumn<int>("result");
        QTest::addColumn<QString>("expected");
        QTest::addColumn<QString>("rootName");
        QTest::addColumn<int>("elements");

        QTest::newRow("remove every element") << "remove"
                                              << "//*" << 5 << ""
                                              << "" << 0;
        // This document holds no text or other nodes, so //node() matches the same five elements.
        QTest::newRow("remove every node") << "remove"
                                           << "//node()" << 5 << ""
                                           << "" << 0;
        QTest::newRow("remove the document element") << "remove"
                                                     << "/R" << 1 << ""
                                                     << "" << 0;
        QTest::newRow("remove nested elements") << "remove"
                                                << "//I" << 4 << "<R/>"
                                                << "R" << 1;
        QTest::newRow("replace nested elements") << "replace"
                                                 << "//I" << 4 << "<R><J/><J/></R>"
                                                 << "R" << 3;
        QTest::newRow("replace every element") << "replace"
                                               << "//*" << 5 << "<J/>"
                                               << "J" << 1;
        // "." is the focus, which is the document element, so replacing it swaps the root.
        QTest::newRow("replace the document element") << "replace"
                                                      << "." << 1 << "<J/>"
                                                      << "J" << 1;
    }

    void editsThatFreeNodes()
    {
        QFETCH(QString, operation);
        QFETCH(QString, path);
        QFETCH(int, result);
        QFETCH(QString, expected);
        QFETCH(QString, rootName);
        QFETCH(int, elements);

        XmlUpdate editor;
        QVERIFY(editor.setDocument(QStringLiteral("<R><I><I><I/></I></I><I/></R>")));
        const int actual = operation == QLatin1String("remove")
                               ? editor.remove(path)
                               : editor.replace(path, QStringLiteral("<J/>"));
        QCOMPARE(actual, result);
        QCOMPARE(editor.document(), expected.isEmpty() ? QString() : normalised(expected));

        // The focus follows the new document element, or the document node when none is left.
        QCOMPARE(editor.query(QStringLiteral("name(/*)")), rootName);
        QCOMPARE(editor.query(QStringLiteral("string(name(self::*))")), rootName);
        QCOMPARE(editor.count(QStringLiteral("//*")), elements);
        // While a document element is left, "." must name it and accept an append.
        if (!rootName.isEmpty())
            QCOMPARE(editor.append(QStringLiteral("."), QStringLiteral("<K/>")), 1);

        // Loading a new document moves the focus to its element.
        QVERIFY(editor.setDocument(QStringLiteral("<S/>")));
        QCOMPARE(editor.query(QStringLiteral("name(.)")), QStringLiteral("S"));
    }

    // An item kept by the caller names its node until the next document, and no longer.
    void heldItems_data()
    {
        // edit names the change to apply; expected is the string value the held item must give
        // afterwards.
        QTest::addColumn<QString>("edit");
        QTest::addColumn<QString>("expected");

        QTest::newRow("node removed") << "remove"
                                      << "a";
        QTest::newRow("node replaced") << "replace"
                                       << "a";
        QTest::newRow("another document") << "setDocument"
                                          << "";
        QTest::newRow("a text that does not parse") << "bad document"
                                                    << "";
    }

    void heldItems()
    {
        QFETCH(QString, edit);
        QFETCH(QString, expected);

        XmlUpdate editor;
        QVERIFY(editor.setDocument(QString::fromLatin1(c_document)));
        QXmlItem item;
        {
            // The result set goes out of scope before the edit, and the item is kept on its own.
            QXmlResultItems items;
            editor.query(QStringLiteral("/Root/List/Item"), &items);
            item = items.next();
        }
        QVERIFY(item.isNode());

        if (edit == QLatin1String("remove"))
            QCOMPARE(editor.remove(QStringLiteral("/Root/List")), 1);
        else if (edit == QLatin1String("replace"))
            QCOMPARE(editor.replace(QStringLiteral("/Root/List"), QStringLiteral("<New/>")), 1);
        else if (edit == QLatin1String("setDocument"))
            QVERIFY(editor.setDocument(QStringLiteral("<Other><Item id=\"9\">z</Item></Other>")));
        else
            QVERIFY(!editor.setDocument(QStringLiteral("<Other>")));

        // After remove or replace, the held Item still gives its text a and its id 1, though it is
        // no longer in the document. After any load, successful or not, it gives empty strings.
        QCOMPARE(editor.query(item, QStringLiteral("string(.)")), expected);
        QCOMPARE(editor.query(item, QStringLiteral("string(@id)")),
                 expected.isEmpty() ? QString() : QStringLiteral("1"));
    }

    void editsFromSeveralThreads()
    {
        XmlUpdate editor;
        QVERIFY(editor.setDocument(QStringLiteral("<Root/>")));
        int reported = 0;
        // A direct connection runs the lambda in the emitting worker thread; reported is read only
        // after each thread has been waited for.
        connect(
            &editor, &XmlUpdate::documentChanged, &editor,
            [&reported](int changes) { reported += changes; }, Qt::DirectConnection);

        // Each thread is waited for before the next one starts, so the rounds run one after
        // another, not at the same time.
        for (int round = 0; round < 3; ++round) {
            std::unique_ptr<QThread> thread(QThread::create([&editor, round] {
                editor.startUpdate();
                editor.append(QStringLiteral("/Root/List"),
                              QStringLiteral("<Item n=\"%1\"/>").arg(round));
                // The modify picks the Item that this round appended by its n attribute, so it
                // sets t0, t1 or t2.
                editor.modify(QStringLiteral("/Root/List/Item[@n = '%1']").arg(round),
                              QStringLiteral("t%1").arg(round));
                editor.finishUpdate();
            }));
            thread->start();
            QVERIFY(thread->wait(CorvaneTest::deadline()));
        }
        // The main thread edits without startUpdate, and the next finishUpdate reports it; the
        // first Item, whose text was t0, becomes main.
        QCOMPARE(editor.modify(QStringLiteral("/Root/List/Item[1]"), QStringLiteral("main")), 1);
        editor.finishUpdate();

        QCOMPARE(editor.queryList(QStringLiteral("/Root/List/Item/string()")),
                 QStringList({QStringLiteral("main"), QStringLiteral("t1"), QStringLiteral("t2")}));
        // List created once (1), three appends, three texts, one change from the main thread.
        QCOMPARE(reported, 8);
    }

    // The edits the DQP connector makes to its configuration document.
    void dqpConfiguration()
    {
        XmlUpdate editor;
        // The configuration holds one communicator, four subscribed events and one published
        // event, an empty device list and two comments under Audit.
        QVERIFY(editor.setDocument(QString::fromUtf8(c_dqpConfiguration)));
        const QString communicator =
            QStringLiteral("/DQP/CommunicatorList/Communicator[@ID=\"%1\"]");

        QCOMPARE(editor.setAttribute(communicator.arg(1), QStringLiteral("ADDR"),
                                     QStringLiteral("10.0.0.5")),
                 1);
        // An integer value is written as its decimal text. An id with no match sets nothing and
        // returns 0.
        QCOMPARE(editor.setAttribute(communicator.arg(1), QStringLiteral("PORT"), 9000), 1);
        QCOMPARE(editor.setAttribute(communicator.arg(7), QStringLiteral("PORT"), 1), 0);

        // The name is trimmed. The type is already DEFAULT, so setting it again is no change and
        // returns 0.
        QCOMPARE(editor.modify(QStringLiteral("/DQP/Identification/DeviceName"),
                               QStringLiteral(" LwDqp ")),
                 1);
        QCOMPARE(editor.modify(QStringLiteral("/DQP/Identification/DeviceType"),
                               QStringLiteral("DEFAULT")),
                 0);
        QCOMPARE(
            editor.modify(QStringLiteral("/DQP/Identification/Version"), QStringLiteral("2.1")), 1);

        // Emptying both event lists counts each removed Event: one published and four subscribed.
        QCOMPARE(editor.remove(QStringLiteral("/DQP/Events/PublishedEvents/Event")), 1);
        QCOMPARE(editor.remove(QStringLiteral("/DQP/Events/SubscribedEvents/Event")), 4);
        // Appends keep their order, so the list reads back with EVENT_A first.
        for (const char* type : {"EVENT_A", "DEVICE_CONNECT", "DEVICE_DISCONNECT", "SHUTDOWN"}) {
            QCOMPARE(editor.append(QStringLiteral("/DQP/Events/SubscribedEvents"),
                                   QStringLiteral("<Event TYPE=\"%1\"/>").arg(QLatin1String(type))),
                     1);
        }

        // The device list is still empty, so the remove finds nothing and returns 0.
        QCOMPARE(editor.remove(QStringLiteral("/DQP/DeviceList/Device[CommunicatorID=\"1\"]")), 0);
        QCOMPARE(editor.append(QStringLiteral("/DQP/DeviceList"),
                               QStringLiteral("<Device ID=\"X\"><CommunicatorID>1</CommunicatorID>"
                                              "<DeviceType>X</DeviceType><DeviceName>001"
                                              "</DeviceName><Versions/></Device>")),
                 1);

        // A new communicator id, carried into the device entries.
        QCOMPARE(
            editor.setAttribute(communicator.arg(1), QStringLiteral("ID"), QStringLiteral("B")), 1);
        // Only the device whose CommunicatorID text is 1 is matched, and it is set to B.
        QCOMPARE(editor.modify(QStringLiteral("/DQP/DeviceList/Device/CommunicatorID[.=\"1\"]"),
                               QStringLiteral("B")),
                 1);

        // The query joins the new id, the address and the port of the one communicator.
        QCOMPARE(
            editor.query(QStringLiteral("for $c in /DQP/CommunicatorList/Communicator "
                                        "return concat($c/@ID, ' ', $c/@ADDR, ' ', $c/@PORT)")),
            QStringLiteral("B 10.0.0.5 9000"));
        // The blanks around the device name were trimmed by modify.
        QCOMPARE(editor.queryList(QStringLiteral("/DQP/Identification/*/string()")),
                 QStringList(
                     {QStringLiteral("DEFAULT"), QStringLiteral("LwDqp"), QStringLiteral("2.1")}));
        QCOMPARE(editor.queryList(QStringLiteral("/DQP/Events/SubscribedEvents/Event/@TYPE/"
                                                 "string()")),
                 QStringList({QStringLiteral("EVENT_A"), QStringLiteral("DEVICE_CONNECT"),
                              QStringLiteral("DEVICE_DISCONNECT"), QStringLiteral("SHUTDOWN")}));
        QCOMPARE(editor.count(QStringLiteral("/DQP/Events/PublishedEvents/*")), 0);
        QCOMPARE(editor.count(QStringLiteral("/DQP/DeviceList/Device[CommunicatorID=\"B\"]")), 1);
        // Both comments under Audit survive all the edits.
        QCOMPARE(editor.count(QStringLiteral("/DQP/Audit/comment()")), 2);

        // A document without the section gets it created.
        QCOMPARE(editor.remove(QStringLiteral("/DQP/Events")), 1);
        // With Events removed, append creates Events and PublishedEvents again before it adds the
        // Event.
        QCOMPARE(editor.append(QStringLiteral("/DQP/Events/PublishedEvents"),
                               QStringLiteral("<Event TYPE=\"STATUS_CHANGED\"/>")),
                 1);
        QCOMPARE(editor.query(QStringLiteral("string(/DQP/Events/PublishedEvents/Event/@TYPE)")),
                 QStringLiteral("STATUS_CHANGED"));

        // The text the connector applies again.
        const QString text = editor.document();
        // The final text must parse, indent by one space per level and keep the comments as
        // written.
        QDomDocument applied;
        QVERIFY(applied.setContent(text));
        QVERIFY(text.contains(QStringLiteral("\n <Identification>\n  <DeviceType>")));
        QVERIFY(text.contains(QStringLiteral("<!--<Error/>-->")));
    }
};

QTEST_GUILESS_MAIN(TestXmlUpdate)
#include "tst_xmlupdate.moc"
