/*
 * Checks DomNodeModel, which parses a text into a QDomDocument and lets QXmlQuery read its nodes
 * through an XQuery node model. Most checks evaluate one query over a shared fixture, with the
 * document element as focus, and compare the serialised result. Others call the model's node
 * mapping, naming and ordering methods directly. Each test builds its own QXmlNamePool and model,
 * and setDocument must succeed before indexes are taken. A failed setDocument empties the model,
 * so indexes taken earlier map to null nodes.
 */
#include "kestrum/domnodemodel.h"

#include <QDomDocument>
#include <QXmlItem>
#include <QXmlNamePool>
#include <QXmlQuery>
#include <QtTest>

using Kestrum::DomNodeModel;

namespace {

// Document element a has three attributes and five child nodes, in order: b holding t1, a comment,
// b holding t2 and an empty i, a processing instruction, and p:x, whose prefix is never declared.
// The counts in queries_data follow from this layout.
const char* const c_fixture = "<a x=\"1\" y=\"2\" z=\"3\"><b>t1</b><!--c--><b>t2<i/></b>"
                              "<?pi data?><p:x/></a>";

// The engine over the model, with the document element as context item.
QString evaluate(const QXmlNamePool& pool, const DomNodeModel& model, const QString& xq)
{
    // A fresh query per call shares the model's name pool, so the names the model hands out
    // resolve in the query.
    QXmlQuery query(QXmlQuery::XQuery10, pool);
    query.setFocus(QXmlItem(model.fromDomNode()));
    query.setQuery(xq);
    // Neither sentinel string equals any expected value in the tables, so a compile or run failure
    // shows up in the QCOMPARE message.
    if (!query.isValid())
        return QStringLiteral("<does not compile>");
    QString result;
    if (!query.evaluateTo(&result))
        return QStringLiteral("<fails>");
    // trimmed drops any whitespace around the serialised sequence, so rows state the bare value.
    return result.trimmed();
}

} // namespace

class TestDomNodeModel : public QObject
{
    Q_OBJECT
private slots:
    // Each row is an XQuery expression evaluated with a as context, and the exact text it must
    // serialise to.
    void queries_data()
    {
        QTest::addColumn<QString>("xq");
        QTest::addColumn<QString>("expected");

        QTest::newRow("context") << "name(.)"
                                 << "a";
        QTest::newRow("children") << "count(b)"
                                  << "2";
        QTest::newRow("child text") << "string(b[2])"
                                    << "t2";
        // Comment and processing-instruction text does not count toward an element's string value,
        // so only t1 and t2 remain.
        QTest::newRow("element text is descendant text") << "string(.)"
                                                         << "t1t2";
        QTest::newRow("document value") << "string(/)"
                                        << "t1t2";
        // //node() selects the children of every node below the document node: a, b, t1, the
        // comment, b, t2, i, the processing instruction and p:x make nine. The document node
        // itself is no one's child.
        QTest::newRow("all nodes") << "count(//node())"
                                   << "9";
        QTest::newRow("parent") << "name(b[2]/i/..)"
                                << "b";
        // The ancestors of i are b, a and the document node.
        QTest::newRow("ancestors") << "count(b[2]/i/ancestor::node())"
                                   << "3";
        QTest::newRow("following sibling") << "name(b[1]/following-sibling::*[1])"
                                           << "b";
        // The preceding siblings of p:x are b, the comment, b and the processing instruction.
        QTest::newRow("preceding siblings") << "count(*[last()]/preceding-sibling::node())"
                                            << "4";
        // With its prefix undeclared, p:x stays whole as the local name and carries no namespace.
        QTest::newRow("prefixed name") << "name(*[3])"
                                       << "p:x";
        QTest::newRow("prefix stays in the local name") << "local-name(*[3])"
                                                        << "p:x";
        QTest::newRow("no namespace") << "string(namespace-uri(*[3]))"
                                      << "";
        QTest::newRow("processing instruction")
            << "concat(name(processing-instruction()), '=', processing-instruction())"
            << "pi=data";
        QTest::newRow("comment") << "string(comment())"
                                 << "c";
        QTest::newRow("attribute value") << "string(@y)"
                                         << "2";
        // In DOM an attribute's parentNode is null, so the model has to supply the owner element
        // as the parent.
        QTest::newRow("attribute parent") << "@x/.. is ."
                                          << "true";
        QTest::newRow("attribute has no children") << "count(@x/node())"
                                                   << "0";
        // Five children: b, comment, b, processing instruction and p:x. The three attributes are
        // not among them.
        QTest::newRow("attributes are no children") << "count(node())"
                                                    << "5";
        QTest::newRow("root") << "name(root(b[1]/text())/*)"
                              << "a";
        // The union sorts into document order whatever the order of its operands: a, then b1, b2,
        // then i inside b2.
        QTest::newRow("document order") << "string-join((b[2]/i | b[1] | . | b[2])/name(), ',')"
                                        << "a,b,b,i";
        // An element's attributes come before its children in document order.
        QTest::newRow("attributes before children") << "(b[1] | @x)[1] is @x"
                                                    << "true";
        // Union removes duplicates by node identity, so @x given twice and again inside @* still
        // counts once, giving three.
        QTest::newRow("union of attributes") << "count(@z | @x | @y | @x | @*)"
                                             << "3";
        // The order the union imposes on attributes must equal the order in which @* returns them.
        QTest::newRow("attributes sorted as listed")
            << "deep-equal((@z | @x | @y)/name(), for $n in @* return name($n))"
            << "true";
    }

    // A new pool and model per row keeps the rows independent.
    void queries()
    {
        QFETCH(QString, xq);
        QFETCH(QString, expected);

        QXmlNamePool pool;
        DomNodeModel model(pool);
        QVERIFY(model.setDocument(QString::fromLatin1(c_fixture)));
        QCOMPARE(evaluate(pool, model, xq), expected);
    }

    void characterData()
    {
        QXmlNamePool pool;
        DomNodeModel model(pool);
        // The CDATA section comes through as its own text node next to x, not merged with it. The
        // comment stays out of the string value.
        QVERIFY(model.setDocument(QStringLiteral("<r>x<![CDATA[cd]]><!--c--><s/></r>")));
        QCOMPARE(evaluate(pool, model, QStringLiteral("string-join(text()/string(), '|')")),
                 QStringLiteral("x|cd"));
        QCOMPARE(evaluate(pool, model, QStringLiteral("string(.)")), QStringLiteral("xcd"));
        QCOMPARE(evaluate(pool, model, QStringLiteral("string(comment())")), QStringLiteral("c"));
    }

    // No fixed attribute order is assumed: the expected list is read from the DOM's own attribute
    // map, and @* must follow it.
    void attributesInMapOrder()
    {
        QXmlNamePool pool;
        DomNodeModel model(pool);
        QVERIFY(model.setDocument(QString::fromLatin1(c_fixture)));
        const QDomNamedNodeMap map = model.domDocument().documentElement().attributes();
        QStringList names;
        for (int i = 0; i < map.count(); ++i)
            names << map.item(i).nodeName();
        QCOMPARE(evaluate(pool, model, QStringLiteral("string-join(@*/name(), ',')")),
                 names.join(QLatin1Char(',')));
    }

    // Each row names two nodes from the table in compareOrder and the order expected for the first
    // against the second. Cousins: t1 in the first b precedes i in the second b, though neither is
    // the other's ancestor.
    void compareOrder_data()
    {
        QTest::addColumn<QString>("first");
        QTest::addColumn<QString>("second");
        QTest::addColumn<int>("expected");

        QTest::newRow("itself") << "b1"
                                << "b1" << int(QXmlNodeModelIndex::Is);
        QTest::newRow("siblings") << "b1"
                                  << "b2" << int(QXmlNodeModelIndex::Precedes);
        QTest::newRow("siblings reversed") << "b2"
                                           << "b1" << int(QXmlNodeModelIndex::Follows);
        QTest::newRow("ancestor") << "a"
                                  << "i" << int(QXmlNodeModelIndex::Precedes);
        QTest::newRow("descendant") << "i"
                                    << "a" << int(QXmlNodeModelIndex::Follows);
        QTest::newRow("document first") << "doc"
                                        << "i" << int(QXmlNodeModelIndex::Precedes);
        QTest::newRow("cousins") << "t1"
                                 << "i" << int(QXmlNodeModelIndex::Precedes);
        // @x on a precedes b1, a child of a. i inside b2 follows @x. An element precedes its own
        // attributes.
        QTest::newRow("attribute before child") << "@x"
                                                << "b1" << int(QXmlNodeModelIndex::Precedes);
        QTest::newRow("child after attribute") << "i"
                                               << "@x" << int(QXmlNodeModelIndex::Follows);
        QTest::newRow("element before its attribute") << "a"
                                                      << "@y" << int(QXmlNodeModelIndex::Precedes);
    }

    void compareOrder()
    {
        QFETCH(QString, first);
        QFETCH(QString, second);
        QFETCH(int, expected);

        QXmlNamePool pool;
        DomNodeModel model(pool);
        QVERIFY(model.setDocument(QString::fromLatin1(c_fixture)));
        const QDomDocument doc = model.domDocument();
        QDomElement a = doc.documentElement();
        const QDomElement b1 = a.firstChildElement(QStringLiteral("b"));
        const QDomElement b2 = b1.nextSiblingElement(QStringLiteral("b"));
        // Row names map to nodes taken from the model's own document. t1 is b1's first child text,
        // and i is the element inside b2.
        const QHash<QString, QDomNode> nodes{
            {QStringLiteral("doc"), doc},
            {QStringLiteral("a"), a},
            {QStringLiteral("b1"), b1},
            {QStringLiteral("b2"), b2},
            {QStringLiteral("t1"), b1.firstChild()},
            {QStringLiteral("i"), b2.firstChildElement()},
            {QStringLiteral("@x"), a.attributeNode(QStringLiteral("x"))},
            {QStringLiteral("@y"), a.attributeNode(QStringLiteral("y"))},
        };
        // The result is cast to int to match the table column.
        QCOMPARE(int(model.compareOrder(model.fromDomNode(nodes.value(first)),
                                        model.fromDomNode(nodes.value(second)))),
                 expected);
    }

    // The engine sorts with this order: two attributes of one element need an order that
    // holds both ways, and it must be the order in which the element lists them.
    void attributeOrderIsConsistent()
    {
        QXmlNamePool pool;
        DomNodeModel model(pool);
        QVERIFY(model.setDocument(QString::fromLatin1(c_fixture)));
        const QDomNamedNodeMap map = model.domDocument().documentElement().attributes();
        // Three attributes give nine ordered pairs, each attribute against itself included.
        QCOMPARE(map.count(), 3);
        for (int i = 0; i < map.count(); ++i) {
            for (int j = 0; j < map.count(); ++j) {
                const auto forward = model.compareOrder(model.fromDomNode(map.item(i)),
                                                        model.fromDomNode(map.item(j)));
                const auto backward = model.compareOrder(model.fromDomNode(map.item(j)),
                                                         model.fromDomNode(map.item(i)));
                // The expected -1, 0 or 1 follows map positions. These are the values of Precedes,
                // Is and Follows.
                QCOMPARE(int(forward), i < j ? -1 : i == j ? 0 : 1);
                // Swapping the arguments must negate the result: item 0 against item 2 gives -1,
                // and item 2 against item 0 gives 1.
                QCOMPARE(int(backward), -int(forward));
            }
        }
    }

    void indexIdentity()
    {
        QXmlNamePool pool;
        DomNodeModel model(pool);
        QVERIFY(model.setDocument(QString::fromLatin1(c_fixture)));
        QDomElement a = model.domDocument().documentElement();
        const QDomNode i = a.elementsByTagName(QStringLiteral("i")).item(0);
        // A DOM node survives the round trip through an index unchanged.
        QCOMPARE(model.toDomNode(model.fromDomNode(i)), i);
        // The same node reached by another DOM route, as the last child of b2, yields an equal
        // index.
        QCOMPARE(model.fromDomNode(i), model.fromDomNode(i.parentNode().lastChild()));
        // With no argument, fromDomNode gives the document element, not the document node.
        QCOMPARE(model.toDomNode(model.fromDomNode()), QDomNode(a));
        QVERIFY(model.fromDomNode(QDomNode()).isNull());
        // path lists the node first and then its ancestors: i, b2, a and the document node, four
        // in all.
        QCOMPARE(model.path(i).size(), 4);
        QCOMPARE(model.path(i).at(1), i.parentNode());
        // For an attribute, the second entry is the owner element.
        QCOMPARE(model.path(a.attributeNode(QStringLiteral("x"))).at(1), QDomNode(a));
        // childIndex counts every kind of child node. Under a, b1 is 0 and the comment is 1, so b2
        // is 2.
        QCOMPARE(model.childIndex(i.parentNode()), 2);
        // Attributes and the document node are no element's children and give -1.
        QCOMPARE(model.childIndex(a.attributeNode(QStringLiteral("x"))), -1);
        QCOMPARE(model.childIndex(model.domDocument()), -1);

        // a.lastChild() is p:x. Its name keeps the prefix inside the local part and leaves the
        // prefix and namespace URI empty.
        const QXmlName name = model.name(model.fromDomNode(a.lastChild()));
        QCOMPARE(name.localName(pool), QStringLiteral("p:x"));
        QVERIFY(name.namespaceUri(pool).isEmpty());
        QVERIFY(name.prefix(pool).isEmpty());
        QCOMPARE(model.kind(model.fromDomNode(a.attributeNode(QStringLiteral("x")))),
                 QXmlNodeModelIndex::Attribute);
        // a.firstChild().firstChild() is the t1 text inside b1.
        QCOMPARE(model.kind(model.fromDomNode(a.firstChild().firstChild())),
                 QXmlNodeModelIndex::Text);
    }

    void invalidDocument()
    {
        QXmlNamePool pool;
        DomNodeModel model(pool);
        // A model that has never loaded a document is invalid and yields null indexes.
        QVERIFY(!model.isValid());
        QVERIFY(model.fromDomNode().isNull());
        QVERIFY(model.setDocument(QStringLiteral("<a><b/></a>")));
        const QXmlNodeModelIndex before = model.fromDomNode();
        QVERIFY(!before.isNull());

        // <b> is never closed, so parsing fails. The failure also discards the earlier document:
        // the index taken before maps to a null node, and document() is empty.
        QVERIFY(!model.setDocument(QStringLiteral("<a><b></a>")));
        QVERIFY(!model.isValid());
        QVERIFY(model.fromDomNode().isNull());
        QVERIFY(model.toDomNode(before).isNull());
        QVERIFY(model.document().isEmpty());
    }

    // setDocument must reject every row, leaving the model invalid with empty text.
    void refusedBeforeTheDomParserReadsIt_data()
    {
        QTest::addColumn<QString>("document");

        // It would expand what the declaration declares.
        QTest::newRow("document type declaration")
            << QStringLiteral("<!DOCTYPE a [<!ENTITY e \"LAUGH\">]><a>&e;</a>");
        // It would take the character as it stands.
        QTest::newRow("U+0000") << QStringLiteral("<a>x") + QChar(0) + QStringLiteral("</a>");
        // It would take time in the square of the depth, and overflow its stack.
        QTest::newRow("nested 100,000 deep")
            << QString("<a>").repeated(100000) + QString("</a>").repeated(100000);
    }

    void refusedBeforeTheDomParserReadsIt()
    {
        QFETCH(QString, document);
        QXmlNamePool pool;
        DomNodeModel model(pool);
        QVERIFY(!model.setDocument(document));
        QVERIFY(!model.isValid());
        QVERIFY(model.document().isEmpty());
    }

    void serialisation()
    {
        QXmlNamePool pool;
        DomNodeModel model(pool);
        QVERIFY(model.setDocument(QStringLiteral("<a><b>t</b></a>")));
        // document() reserialises the DOM, with one space of indent per level and a trailing
        // newline, rather than returning the input as given.
        QCOMPARE(model.document(), QStringLiteral("<a>\n <b>t</b>\n</a>\n"));
    }
};

// Runs the tests under a QCoreApplication, with no GUI.
QTEST_GUILESS_MAIN(TestDomNodeModel)
#include "tst_domnodemodel.moc"
