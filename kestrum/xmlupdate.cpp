/*
 * Edits one XML document held as a DOM, finding nodes through XQuery paths evaluated on a worker
 * thread. XmlUpdatePrivate owns the worker, a handler moved onto it and a DomNodeModel that shows
 * the DOM to the engine; each engine call goes through call(), which blocks the caller until the
 * work has run on the worker. An edit evaluates its path to DOM nodes, then changes those nodes in
 * the caller's thread; most edits add each changed node to changes, which finishUpdate turns into
 * one documentChanged signal. The focus, the document element or else the document node, is handed
 * to the handler and reset whenever the document or its element goes away.
 */
#include "kestrum/xmlupdate.h"
#include "kestrum/xmlupdate_p.h"

#include "kestrum/domnodemodel.h"
#include "kestrum/outsidexmlreader.h"
#include "kestrum/xmltext_p.h"
#include "kestrum/xqueryhandler.h"

#include <QDomDocument>
#include <QRegularExpression>
#include <QThread>
#include <QXmlItem>
#include <QXmlResultItems>

namespace Kestrum {

namespace {

// A step that can be created as an element of its own.
bool isPlainStep(const QString& step)
{
    // ASCII letters, digits and underscores only: a step with a predicate, axis, wildcard or
    // prefix is never created.
    static const QRegularExpression plain(QStringLiteral("^[a-zA-Z0-9_]+$"));
    return plain.match(step).hasMatch();
}

// The fragment of append, replace and merge: one well-formed element with its content.
QDomNode importFragment(QDomDocument& document, const QString& xml)
{
    QDomDocument fragment;
    // Parsing runs without namespace processing, and a fragment with no document element gives a
    // null node, which callers turn into a failure code.
    if (OutsideXmlReader::refusal(xml) != OutsideXmlReader::Refusal::None ||
        !fragment.setContent(xml, false) || fragment.documentElement().isNull())
        return QDomNode();
    // A deep copy owned by the target document; callers clone it again for each target so that it
    // is never inserted twice.
    return document.importNode(fragment.documentElement(), true);
}

// append leaves out elements that already hold text, so a child element is never added beside text
// content.
bool hasTextChild(const QDomNode& node)
{
    for (QDomNode child = node.firstChild(); !child.isNull(); child = child.nextSibling()) {
        if (child.isText())
            return true;
    }
    return false;
}

} // namespace

// The model is built only after setup has run on the worker, and it takes the handler's name pool.
XmlUpdatePrivate::XmlUpdatePrivate(XmlUpdate* q)
    : worker(new QThread(this)), handler(new XQueryHandler), q_ptr(q)
{
    worker->setObjectName(QStringLiteral("Kestrum::XQuery"));
    handler->moveToThread(worker);
    worker->start(QThread::InheritPriority);
    call([this] { handler->setup(); });
    model = new DomNodeModel(handler->namePool());
}

XmlUpdatePrivate::~XmlUpdatePrivate()
{
    // The worker is stopped and joined before the handler is deleted, so no queued call can reach
    // a deleted handler.
    if (worker->isRunning()) {
        worker->quit();
        worker->wait();
    }
    focus = QDomNode();
    delete handler;
    delete model;
}

template <typename Work> void XmlUpdatePrivate::call(Work work) const
{
    // The work runs on the handler's thread while the caller waits; called from the worker thread
    // itself this connection would deadlock.
    QMetaObject::invokeMethod(handler, work, Qt::BlockingQueuedConnection);
}

bool XmlUpdatePrivate::setDocument(const QString& xml)
{
    // The old document's nodes go away with it: nothing may keep naming them.
    focus = QDomNode();
    // The engine lets go of its focus item before the model drops the old document.
    call([this] { handler->setFocus(QXmlItem()); });
    valid = model->setDocument(xml);
    if (valid)
        focusDocumentElement();
    return valid;
}

void XmlUpdatePrivate::focusDocumentElement()
{
    const QDomDocument document = model->domDocument();
    // Once the document element is removed, the document node is all that is left to focus on.
    focus = document.documentElement().isNull() ? QDomNode(document)
                                                : QDomNode(document.documentElement());
    const QXmlItem item(model->fromDomNode(focus));
    call([this, item] { handler->setFocus(item); });
}

QString XmlUpdatePrivate::query(const QString& xq) const
{
    if (!valid)
        return QString();
    QString result;
    call([&] { handler->evaluate(xq, &result); });
    // The state is read after the blocking call has finished; any nonzero state gives an empty
    // string.
    return handler->state() == 0 ? result.trimmed() : QString();
}

QStringList XmlUpdatePrivate::queryList(const QString& xq) const
{
    if (!valid)
        return QStringList();
    QStringList result;
    call([&] { handler->evaluate(xq, &result); });
    return handler->state() == 0 ? result : QStringList();
}

int XmlUpdatePrivate::count(const QString& path) const
{
    bool ok = false;
    // Path "Item" becomes "count(Item)"; a result "3" gives 3, while a failed evaluation gives
    // empty text, which toInt rejects, so it counts as 0 like no match.
    const int number = query(QStringLiteral("count(%1)").arg(path)).toInt(&ok);
    return ok ? number : 0;
}

// Evaluated only for its state, which the edits return at once when nonzero; the items are
// discarded.
int XmlUpdatePrivate::compilePath(const QString& path) const
{
    QXmlResultItems items;
    call([&] { handler->evaluate(path, &items); });
    return handler->state();
}

int XmlUpdatePrivate::nodesOf(const QString& path, QList<QDomNode>* nodes) const
{
    if (!valid)
        return XmlUpdate::NotValid;
    QXmlResultItems items;
    call([&] { handler->evaluate(path, &items); });
    const int state = handler->state();
    if (state != 0)
        return state;
    // Atomic results such as numbers or strings name no node and are left out.
    for (QXmlItem item = items.next(); !item.isNull(); item = items.next()) {
        if (item.isNode())
            nodes->append(model->toDomNode(item.toNodeModelIndex()));
    }
    return 0;
}

// Only the last step is ever created, and only when the whole path matches nothing; e.g.
// "Config/Port" without a match appends <Port/> to each "Config".
int XmlUpdatePrivate::createMissing(const QString& path, bool attributes)
{
    if (count(path) != 0)
        return 0;
    // Empty parts are kept so that an absolute path stays absolute: "/Root/Item" gives the parent
    // "/Root".
    QStringList steps = path.split(QLatin1Char('/'), Qt::KeepEmptyParts);
    const QString last = steps.takeLast();
    const QString parent = steps.join(QLatin1Char('/'));

    int created = 0;
    if (isPlainStep(last)) {
        created = append(parent, QStringLiteral("<%1/>").arg(last));
    } else if (attributes && last.startsWith(QLatin1Char('@')) && isXmlName(last.mid(1))) {
        // Only a plain attribute name is created: "@*" or "@ID[...]" name no attribute.
        created = setAttribute(parent, last.mid(1), QString());
    } else {
        // A last step that cannot be created is no failure; the later evaluation just finds no
        // node.
        return 0;
    }
    return created == 0 ? XmlUpdate::NotCreated : 0;
}

int XmlUpdatePrivate::setAttribute(const QString& path, const QString& name, const QVariant& value)
{
    QList<QDomNode> nodes;
    if (const int state = nodesOf(path, &nodes))
        return state;
    // The result says it all: the editor reports its failures only as results.
    if (!isXmlName(name))
        return 0;
    // A control character would leave a document that no XML reader takes back.
    const QString text = xmlSafeText(value.toString());
    int changed = 0;
    // Attribute and text nodes have no attributes; only elements are changed and counted.
    for (const QDomNode& node : qAsConst(nodes)) {
        if (!node.isElement())
            continue;
        node.toElement().setAttribute(name, text);
        ++changed;
        ++changes;
    }
    return changed;
}

int XmlUpdatePrivate::append(const QString& path, const QString& xml)
{
    if (!valid)
        return XmlUpdate::NotValid;
    // Path and fragment are checked before a missing path is created, so that a failed append
    // leaves the document as it was.
    if (const int state = compilePath(path))
        return state;
    QDomDocument document = model->domDocument();
    const QDomNode imported = importFragment(document, xml);
    if (imported.isNull())
        return XmlUpdate::BadFragment;
    // Attributes are not created here, since a fragment cannot be appended to an attribute.
    if (createMissing(path, false) == XmlUpdate::NotCreated)
        return XmlUpdate::NotCreated;

    QList<QDomNode> nodes;
    if (const int state = nodesOf(path, &nodes))
        return state;
    int appended = 0;
    for (QDomNode node : qAsConst(nodes)) {
        if (!node.isElement() || hasTextChild(node))
            continue;
        // The imported node itself is never inserted; each target gets its own clone.
        if (!node.appendChild(imported.cloneNode(true)).isNull()) {
            ++appended;
            ++changes;
        }
    }
    return appended;
}

int XmlUpdatePrivate::modify(const QString& path, const QVariant& value)
{
    if (!valid)
        return XmlUpdate::NotValid;
    if (const int state = compilePath(path))
        return state;
    if (createMissing(path, true) == XmlUpdate::NotCreated)
        return XmlUpdate::NotCreated;

    QList<QDomNode> nodes;
    if (const int state = nodesOf(path, &nodes))
        return state;
    QDomDocument document = model->domDocument();
    const QString text = xmlSafeText(value.toString().trimmed());
    int modified = 0;
    for (QDomNode node : qAsConst(nodes)) {
        bool done = false;
        if (node.isAttr()) {
            QDomAttr attribute = node.toAttr();
            // Both sides are compared trimmed, so an attribute " 5 " set to "5" is left alone and
            // not counted as a change.
            if (attribute.value().trimmed() != text) {
                attribute.setValue(text);
                done = true;
            }
        } else if (node.isText() || node.isComment()) {
            // A text, CDATA or comment node holds its text itself; a child would not be written.
            if (node.nodeValue().trimmed() != text) {
                node.setNodeValue(text);
                done = true;
            }
        } else {
            // An empty element gets a new text node, a leading text node is replaced, and an
            // element whose first child is another element keeps its content.
            const QDomNode first = node.firstChild();
            if (first.isNull()) {
                done = !node.appendChild(document.createTextNode(text)).isNull();
            } else if (first.isText() && first.nodeValue().trimmed() != text) {
                done = !node.replaceChild(document.createTextNode(text), first).isNull();
            }
        }
        if (done) {
            ++modified;
            ++changes;
        }
    }
    return modified;
}

int XmlUpdatePrivate::replace(const QString& path, const QString& xml)
{
    QList<QDomNode> nodes;
    if (const int state = nodesOf(path, &nodes))
        return state;
    QDomDocument document = model->domDocument();
    const QDomNode imported = importFragment(document, xml);
    // replace and merge report a bad fragment as NotValid.
    if (imported.isNull())
        return XmlUpdate::NotValid;

    const QDomElement documentElement = document.documentElement();
    bool documentElementReplaced = false;
    int replaced = 0;
    for (const QDomNode& node : qAsConst(nodes)) {
        QDomNode parent = node.parentNode();
        // A node without a parent, such as the document node, cannot be swapped out.
        if (!node.isElement() || parent.isNull())
            continue;
        if (!parent.replaceChild(imported.cloneNode(true), node).isNull()) {
            // The handle still compares equal to the document element after it has left the tree,
            // so this detects that the focus was replaced.
            documentElementReplaced = documentElementReplaced || node == documentElement;
            ++replaced;
            ++changes;
        }
    }
    if (documentElementReplaced)
        focusDocumentElement();
    return replaced;
}

int XmlUpdatePrivate::merge(const QString& path, const QString& xml)
{
    QList<QDomNode> nodes;
    if (const int state = nodesOf(path, &nodes))
        return state;
    QDomDocument document = model->domDocument();
    const QDomNode imported = importFragment(document, xml);
    if (imported.isNull())
        return XmlUpdate::NotValid;

    int merged = 0;
    for (QDomNode node : qAsConst(nodes)) {
        // Unlike append, merge adds the fragment to elements holding text too and creates no
        // missing step.
        if (node.isElement() && !node.appendChild(imported.cloneNode(true)).isNull())
            ++merged;
    }
    return merged;
}

int XmlUpdatePrivate::remove(const QString& path)
{
    QList<QDomNode> nodes;
    if (const int state = nodesOf(path, &nodes))
        return state;

    const QDomElement documentElement = model->domDocument().documentElement();
    bool documentElementRemoved = false;
    int removed = 0;
    for (const QDomNode& node : qAsConst(nodes)) {
        bool done = false;
        // An attribute has no parent node; it is taken from its owner element instead.
        if (node.isAttr()) {
            QDomElement element = node.toAttr().ownerElement();
            done = !element.isNull() && !element.removeAttributeNode(node.toAttr()).isNull();
        } else if (!node.parentNode().isNull()) {
            done = !node.parentNode().removeChild(node).isNull();
            documentElementRemoved = documentElementRemoved || (done && node == documentElement);
        }
        if (done) {
            ++removed;
            ++changes;
        }
    }
    // With the document element gone the focus falls back to the document node.
    if (documentElementRemoved)
        focusDocumentElement();
    return removed;
}

XmlUpdate::XmlUpdate() : d_ptr(new XmlUpdatePrivate(this)) {}

XmlUpdate::~XmlUpdate()
{
    delete d_ptr;
}

bool XmlUpdate::setDocument(const QString& xml)
{
    Q_D(XmlUpdate);
    return d->setDocument(xml);
}

QString XmlUpdate::document() const
{
    Q_D(const XmlUpdate);
    return d->model->document();
}

bool XmlUpdate::isValid() const
{
    Q_D(const XmlUpdate);
    return d->model->isValid();
}

qint64 XmlUpdate::elapsed() const
{
    Q_D(const XmlUpdate);
    return d->handler->elapsed();
}

QString XmlUpdate::query(const QString& xq) const
{
    Q_D(const XmlUpdate);
    return d->query(xq);
}

void XmlUpdate::query(const QString& xq, QXmlResultItems* items) const
{
    Q_D(const XmlUpdate);
    if (!d->valid || !items)
        return;
    // The call blocks, so xq may be captured by reference.
    d->call([d, &xq, items] { d->handler->evaluateItems(xq, items); });
}

QString XmlUpdate::query(const QXmlItem& item, const QString& xq) const
{
    Q_D(const XmlUpdate);
    // A node of an earlier document is gone; its item must not reach the engine.
    if (item.isNode() && item.toNodeModelIndex().model() == d->model &&
        !d->model->holds(item.toNodeModelIndex()))
        return QString();
    QString result;
    d->call([&] { d->handler->evaluateItem(item, xq, &result); });
    return d->handler->state() == 0 ? result.trimmed() : QString();
}

QStringList XmlUpdate::queryList(const QString& xq) const
{
    Q_D(const XmlUpdate);
    return d->queryList(xq);
}

int XmlUpdate::count(const QString& path) const
{
    Q_D(const XmlUpdate);
    return d->count(path);
}

bool XmlUpdate::queryBool(const QString& xq) const
{
    Q_D(const XmlUpdate);
    // A result counts as true when its text contains "true" in any letter case; a failed
    // evaluation gives empty text and so false.
    return d->query(xq).contains(QLatin1String("true"), Qt::CaseInsensitive);
}

QString XmlUpdate::stringLiteral(const QString& text)
{
    QString literal;
    literal.reserve(text.size() + 2);
    // For a"b this gives "a&quot;b", quotes included.
    literal += QLatin1Char('"');
    for (const QChar c : text) {
        // Inside a literal "&" starts a reference and '"' ends it; a carriage return would be
        // read as a line feed, as the language normalises line ends.
        if (c == QLatin1Char('&'))
            literal += QLatin1String("&amp;");
        else if (c == QLatin1Char('"'))
            literal += QLatin1String("&quot;");
        else if (c == QLatin1Char('\r'))
            literal += QLatin1String("&#13;");
        else
            literal += c;
    }
    literal += QLatin1Char('"');
    return literal;
}

bool XmlUpdate::bind(const QString& name, const QString& value)
{
    Q_D(XmlUpdate);
    if (!d->valid)
        return false;
    // The value is bound as a string item, never as a node or number.
    const QXmlItem item(value);
    d->call([d, &name, &item] { d->handler->bind(name, item); });
    return true;
}

int XmlUpdate::setAttribute(const QString& path, const QString& name, const QVariant& value)
{
    Q_D(XmlUpdate);
    return d->setAttribute(path, name, value);
}

int XmlUpdate::append(const QString& path, const QString& xml)
{
    Q_D(XmlUpdate);
    return d->append(path, xml);
}

int XmlUpdate::modify(const QString& path, const QVariant& value)
{
    Q_D(XmlUpdate);
    return d->modify(path, value);
}

int XmlUpdate::replace(const QString& path, const QString& xml)
{
    Q_D(XmlUpdate);
    return d->replace(path, xml);
}

int XmlUpdate::merge(const QString& path, const QString& xml)
{
    Q_D(XmlUpdate);
    return d->merge(path, xml);
}

int XmlUpdate::remove(const QString& path)
{
    Q_D(XmlUpdate);
    return d->remove(path);
}

void XmlUpdate::startUpdate()
{
    Q_D(XmlUpdate);
    // Edits made before startUpdate are dropped from the batch's count.
    d->changes = 0;
}

void XmlUpdate::finishUpdate()
{
    Q_D(XmlUpdate);
    // Taken before the signal, so that edits made by a receiver count for the next batch.
    const int changes = d->changes;
    d->changes = 0;
    if (changes > 0)
        emit documentChanged(changes);
}

} // namespace Kestrum
