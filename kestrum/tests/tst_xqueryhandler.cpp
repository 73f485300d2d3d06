/*
 * Checks XQueryHandler against a DomNodeModel built from literal XML. It covers results read into
 * a string, a string list and result items, and the state codes left by a query that does not
 * compile. It also covers bound variables, item queries that run with another item as focus, and
 * that doc(), doc-available() and collection() bring back nothing from a file or URL. It ends with
 * which EventManager signal each message severity reaches. Each test builds its own Fixture, so no
 * handler or model state passes between tests; messages() alone uses a bare handler.
 */
#include "kestrum/domnodemodel.h"
#include "kestrum/eventmanager.h"
#include "kestrum/xqueryhandler.h"
#include "tests/support/testdeadline.h"

#include <QSignalSpy>
#include <QTemporaryDir>
#include <QXmlQuery>
#include <QXmlResultItems>
#include <QtTest>

using Kestrum::DomNodeModel;
using Kestrum::EventManager;
using Kestrum::XQueryHandler;

namespace {

// Handler and model as the editor uses them, without the worker thread.
struct Fixture
{
    // The model takes the handler's name pool, so handler must be constructed first; that holds
    // only because handler is declared before model below.
    Fixture(const QString& xml) : model(handler.namePool())
    {
        // setup() runs before setFocus(); the tests below find the focus answers as the element a,
        // since count(b) gives 2 and name(.) gives a.
        handler.setup();
        // ok stays false when the XML does not load; evaluate() checks it before querying.
        ok = model.setDocument(xml);
        handler.setFocus(QXmlItem(model.fromDomNode()));
    }

    XQueryHandler handler;
    DomNodeModel model;
    bool ok = false;
};

// The texts of the records from one source.
QStringList texts(const QSignalSpy& spy, const char* source)
{
    QStringList result;
    // Each emission's first argument is one record as XML; its first start element carries the
    // source in SRC and the text that is compared.
    for (const QList<QVariant>& arguments : spy) {
        QXmlStreamReader reader(arguments.at(0).toString());
        reader.readNextStartElement();
        // Records from other sources are skipped, so one spy can hold records of several kinds,
        // which the marker check in messages() relies on.
        if (reader.attributes().value(QStringLiteral("SRC")) == QLatin1String(source))
            result << reader.readElementText();
    }
    return result;
}

} // namespace

class TestXQueryHandler : public QObject
{
    Q_OBJECT
private slots:
    void evaluate()
    {
        Fixture f(QStringLiteral("<a><b/><b/></a>"));
        QVERIFY(f.ok);
        QString text;
        // count(b) is 2 only because the focus is the element a, whose two b children are counted;
        // 0 is the state every successful evaluation leaves.
        f.handler.evaluate(QStringLiteral("count(b)"), &text);
        QCOMPARE(f.handler.state(), 0);
        QCOMPARE(text.trimmed(), QStringLiteral("2"));
        QVERIFY(f.handler.isValid());

        QStringList list;
        // A sequence of two strings fills the list with one entry per item, in sequence order.
        f.handler.evaluate(QStringLiteral("('x', 'y')"), &list);
        QCOMPARE(f.handler.state(), 0);
        QCOMPARE(list, QStringList({QStringLiteral("x"), QStringLiteral("y")}));

        QXmlResultItems items;
        f.handler.evaluate(QStringLiteral("b"), &items);
        QCOMPARE(f.handler.state(), 0);
        int nodes = 0;
        // next() returns a null item once the sequence is used up; each item is mapped back
        // through the model to check it is a b element.
        for (QXmlItem item = items.next(); !item.isNull(); item = items.next()) {
            QVERIFY(item.isNode());
            QCOMPARE(f.model.toDomNode(item.toNodeModelIndex()).nodeName(), QStringLiteral("b"));
            ++nodes;
        }
        QCOMPARE(nodes, 2);
    }

    void notCompiled()
    {
        Fixture f(QStringLiteral("<a><b/></a>"));
        const QString bad = QStringLiteral("b[");
        QString text;
        f.handler.evaluate(bad, &text);
        // String and list outputs report a failed compile as -3, the two result-item forms below
        // as -2, and evaluateItem as -3 again.
        QCOMPARE(f.handler.state(), -3);
        QVERIFY(!f.handler.isValid());
        QStringList list;
        f.handler.evaluate(bad, &list);
        QCOMPARE(f.handler.state(), -3);
        QXmlResultItems items;
        f.handler.evaluate(bad, &items);
        QCOMPARE(f.handler.state(), -2);
        f.handler.evaluateItems(bad, &items);
        QCOMPARE(f.handler.state(), -2);
        f.handler.evaluateItem(QXmlItem(f.model.fromDomNode()), bad, &text);
        QCOMPARE(f.handler.state(), -3);
        // elapsed() can still be read after a failed run.
        QVERIFY(f.handler.elapsed() >= 0);

        // A failure leaves the next evaluation alone.
        f.handler.evaluate(QStringLiteral("name(.)"), &text);
        QCOMPARE(f.handler.state(), 0);
    }

    void bindAndItemQuery()
    {
        Fixture f(QStringLiteral("<a><b>one</b><c>two</c></a>"));
        // v is bound to the string c, so the predicate selects the child element named c.
        f.handler.bind(QStringLiteral("v"), QXmlItem(QStringLiteral("c")));
        QString text;
        f.handler.evaluate(QStringLiteral("string(*[name() = $v])"), &text);
        QCOMPARE(f.handler.state(), 0);
        QCOMPARE(text.trimmed(), QStringLiteral("two"));

        // The item query carries the main query's focus and variables.
        QXmlResultItems items;
        f.handler.evaluateItems(QStringLiteral("*[name() = $v]"), &items);
        QCOMPARE(f.handler.state(), 0);
        // Exactly one node matches, so the second next() returns null.
        const QXmlItem c = items.next();
        QVERIFY(c.isNode());
        QVERIFY(items.next().isNull());

        // Here c, not a, is the focus, so name(.) gives c and . gives its string value two.
        f.handler.evaluateItem(c, QStringLiteral("concat(name(.), '=', .)"), &text);
        QCOMPARE(f.handler.state(), 0);
        QCOMPARE(text.trimmed(), QStringLiteral("c=two"));
        // The main query keeps its own focus.
        f.handler.evaluate(QStringLiteral("name(.)"), &text);
        QCOMPARE(text.trimmed(), QStringLiteral("a"));
    }

    // Paths come from the documents' owners; the engine must not read files or URLs for them.
    void refusesUris_data()
    {
        QTest::addColumn<QString>("xq");
        // Each %1 is replaced by the temporary file's full path in refusesUris(); rows without it
        // run as written.
        QTest::newRow("absolute file") << "string(doc('%1'))";
        QTest::newRow("file url") << "string(doc('file://%1'))";
        QTest::newRow("availability") << "if (doc-available('%1')) then 'secret' else ''";
        QTest::newRow("collection") << "string-join(collection('file://%1')/string(), '')";
        QTest::newRow("url") << "string(doc('http://127.0.0.1:9/x.xml'))";
        QTest::newRow("relative to a declared base")
            << "declare base-uri 'file://%1'; string(doc('secret.xml'))";
    }

    void refusesUris()
    {
        QFETCH(QString, xq);
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        // The file really exists and holds the word secret, so any query able to read it would put
        // secret into the result.
        const QString file = dir.filePath(QStringLiteral("secret.xml"));
        QFile out(file);
        QVERIFY(out.open(QIODevice::WriteOnly));
        out.write("<s>secret</s>");
        out.close();

        Fixture f(QStringLiteral("<a/>"));
        QString text;
        const QString query = xq.contains(QLatin1String("%1")) ? xq.arg(file) : xq;
        f.handler.evaluate(query, &text);
        // Only the output text is checked, not the state, so both a compile failure and a refusal
        // pass; the item query then gets the same text with the model's node as focus.
        QVERIFY2(!text.contains(QStringLiteral("secret")), qPrintable(text));
        f.handler.evaluateItem(QXmlItem(f.model.fromDomNode()), query, &text);
        QVERIFY2(!text.contains(QStringLiteral("secret")), qPrintable(text));
    }

    void messages()
    {
        EventManager::instance();
        QSignalSpy warnings(EventManager::instance(),
                            QOverload<const QString&>::of(&EventManager::warning));
        QSignalSpy criticals(EventManager::instance(),
                             QOverload<const QString&>::of(&EventManager::critical));
        QSignalSpy informations(EventManager::instance(),
                                QOverload<const QString&>::of(&EventManager::information));

        XQueryHandler handler;
        // The expected warning record below is "careful " alone: the text inside the nested span
        // does not appear in what texts() reads.
        handler.message(QtWarningMsg,
                        QStringLiteral("<html xmlns=\"http://www.w3.org/1999/xhtml/\"><body>"
                                       "<p>careful <span>here</span></p></body></html>"));
        handler.message(QtCriticalMsg, QStringLiteral("<html><body><p>bad</p></body></html>"));
        handler.message(QtInfoMsg, QStringLiteral("<html><body><p>note</p></body></html>"));
        // No spy is set up for fatal messages, so this call is not checked.
        handler.message(QtFatalMsg, QStringLiteral("<html><body><p>fatal</p></body></html>"));

        CORVANE_TRY_COMPARE(texts(warnings, "QtWarning"), QStringList{QStringLiteral("careful ")});
        CORVANE_TRY_COMPARE(texts(criticals, "QtCritical"), QStringList{QStringLiteral("bad")});
        CORVANE_TRY_COMPARE(texts(informations, "QtInfo"), QStringList{QStringLiteral("note")});

        // A query error reaches the handler as fatal and leaves no record.
        criticals.clear();
        // The handler is set up only now, before its first evaluation, as the Fixture does.
        handler.setup();
        QString text;
        handler.evaluate(QStringLiteral("error()"), &text);
        QCOMPARE(handler.state(), -3);
        // Records of one thread arrive in order: once the marker is there, nothing else came.
        EventManager::critical(QStringLiteral("marker"), QString());
        // Waits for the marker, then requires it to be the only critical record, so error() added
        // none.
        CORVANE_TRY_COMPARE(texts(criticals, "marker").size(), 1);
        QCOMPARE(criticals.count(), 1);
    }
};

// Runs the tests without a GUI application object.
QTEST_GUILESS_MAIN(TestXQueryHandler)
#include "tst_xqueryhandler.moc"
