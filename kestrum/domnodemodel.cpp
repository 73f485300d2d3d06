#include "kestrum/domnodemodel.h"
#include "kestrum/outsidexmlreader.h"

#include <QUrl>
#include <QVariant>
#include <QVector>

#include <functional>

namespace Kestrum {

namespace {

// Node identity is the DOM's shared node object that every handle of a node refers to. QDomNode
// keeps it protected; a derived class may name the member.
class DomNodeHandle : public QDomNode
{
public:
    static QDomNodePrivate* identity(const QDomNode& node)
    {
        QDomNodePrivate* QDomNode::*member = &DomNodeHandle::impl;
        return node.*member;
    }
};

// The DOM gives an attribute no parent of its own in every version; the data model's parent
// of an attribute is its element.
QDomNode parentOf(const QDomNode& node)
{
    if (node.isAttr())
        return node.toAttr().ownerElement();
    return node.parentNode();
}

int attributePosition(const QDomNode& attribute)
{
    const QDomNamedNodeMap map = attribute.toAttr().ownerElement().attributes();
    for (int i = 0; i < map.count(); ++i) {
        if (map.item(i) == attribute)
            return i;
    }
    return -1;
}

} // namespace

DomNodeModel::DomNodeModel(const QXmlNamePool& namePool) : m_namePool(namePool) {}

DomNodeModel::~DomNodeModel() = default;

bool DomNodeModel::setDocument(const QString& xml)
{
    {
        QMutexLocker locker(&m_lock);
        ++m_generation;
        m_handedOut.clear();
    }
    // The DOM parser expands what a DTD declares and takes U+0000 as a character; a document may
    // come from a file or a peer, so it is looked at as the stream reader's text is.
    QDomDocument document;
    m_valid = OutsideXmlReader::refusal(xml) == OutsideXmlReader::Refusal::None &&
              document.setContent(xml, false);
    m_document = m_valid ? document : QDomDocument();
    return m_valid;
}

QString DomNodeModel::document() const
{
    return m_valid ? m_document.toString(1) : QString();
}

QDomDocument DomNodeModel::domDocument() const
{
    return m_document;
}

bool DomNodeModel::isValid() const
{
    return m_valid;
}

QSourceLocation DomNodeModel::sourceLocation(const QXmlNodeModelIndex&) const
{
    return QSourceLocation();
}

QXmlNodeModelIndex DomNodeModel::fromDomNode(const QDomNode& node) const
{
    if (node.isNull())
        return QXmlNodeModelIndex();
    QDomNodePrivate* const identity = DomNodeHandle::identity(node);
    QMutexLocker locker(&m_lock);
    auto held = m_handedOut.find(identity);
    if (held == m_handedOut.end())
        m_handedOut.insert(identity, node);
    return createIndex(static_cast<void*>(identity), m_generation);
}

QXmlNodeModelIndex DomNodeModel::fromDomNode() const
{
    if (!m_valid)
        return QXmlNodeModelIndex();
    return fromDomNode(m_document.documentElement());
}

QDomNode DomNodeModel::toDomNode(const QXmlNodeModelIndex& index) const
{
    if (!m_valid || index.isNull() || index.model() != this)
        return QDomNode();
    QMutexLocker locker(&m_lock);
    // Only a node that is still held is named: a stale identity may point at freed memory.
    if (index.additionalData() != m_generation)
        return QDomNode();
    return m_handedOut.value(index.internalPointer());
}

bool DomNodeModel::holds(const QXmlNodeModelIndex& index) const
{
    return !toDomNode(index).isNull();
}

int DomNodeModel::childIndex(const QDomNode& node) const
{
    if (node.isNull() || node.isAttr())
        return -1;
    int position = 0;
    for (QDomNode child = node.parentNode().firstChild(); !child.isNull();
         child = child.nextSibling(), ++position) {
        if (child == node)
            return position;
    }
    return -1;
}

QList<QDomNode> DomNodeModel::path(const QDomNode& node) const
{
    QList<QDomNode> nodes;
    for (QDomNode n = node; !n.isNull(); n = parentOf(n))
        nodes.append(n);
    return nodes;
}

QUrl DomNodeModel::baseUri(const QXmlNodeModelIndex&) const
{
    return QUrl();
}

QUrl DomNodeModel::documentUri(const QXmlNodeModelIndex&) const
{
    return QUrl();
}

QXmlNodeModelIndex::NodeKind DomNodeModel::kind(const QXmlNodeModelIndex& index) const
{
    switch (toDomNode(index).nodeType()) {
    case QDomNode::AttributeNode:
        return QXmlNodeModelIndex::Attribute;
    case QDomNode::TextNode:
    case QDomNode::CDATASectionNode:
        return QXmlNodeModelIndex::Text;
    case QDomNode::CommentNode:
        return QXmlNodeModelIndex::Comment;
    case QDomNode::DocumentNode:
        return QXmlNodeModelIndex::Document;
    case QDomNode::ElementNode:
        return QXmlNodeModelIndex::Element;
    case QDomNode::ProcessingInstructionNode:
        return QXmlNodeModelIndex::ProcessingInstruction;
    default:
        return QXmlNodeModelIndex::NodeKind(0);
    }
}

QXmlNodeModelIndex::DocumentOrder DomNodeModel::compareOrder(const QXmlNodeModelIndex& a,
                                                             const QXmlNodeModelIndex& b) const
{
    const QDomNode nodeA = toDomNode(a);
    const QDomNode nodeB = toDomNode(b);
    if (nodeA == nodeB)
        return QXmlNodeModelIndex::Is;

    const QList<QDomNode> pathA = path(nodeA);
    const QList<QDomNode> pathB = path(nodeB);
    if (pathA.indexOf(nodeB, 1) > 0)
        return QXmlNodeModelIndex::Follows;
    if (pathB.indexOf(nodeA, 1) > 0)
        return QXmlNodeModelIndex::Precedes;

    for (int i = 1; i < pathA.size(); ++i) {
        const int j = pathB.indexOf(pathA.at(i), 1);
        if (j < 1)
            continue;
        const QDomNode& below = pathA.at(i - 1);
        const QDomNode& otherBelow = pathB.at(j - 1);
        // Both attributes of one element share the child position -1; the engine sorts with
        // this order, so they need one of their own that holds in both directions.
        const bool before = below.isAttr() && otherBelow.isAttr()
                                ? attributePosition(below) < attributePosition(otherBelow)
                                : childIndex(below) < childIndex(otherBelow);
        return before ? QXmlNodeModelIndex::Precedes : QXmlNodeModelIndex::Follows;
    }

    // Nodes of different trees (one of them detached): any order will do as long as it is the
    // same in both directions.
    const void* rootA = DomNodeHandle::identity(pathA.last());
    const void* rootB = DomNodeHandle::identity(pathB.last());
    return std::less<const void*>()(rootA, rootB) ? QXmlNodeModelIndex::Precedes
                                                  : QXmlNodeModelIndex::Follows;
}

QXmlNodeModelIndex DomNodeModel::root(const QXmlNodeModelIndex& index) const
{
    QDomNode node = toDomNode(index);
    for (QDomNode parent = parentOf(node); !parent.isNull(); parent = parentOf(parent))
        node = parent;
    return fromDomNode(node);
}

QXmlName DomNodeModel::name(const QXmlNodeModelIndex& index) const
{
    const QDomNode node = toDomNode(index);
    switch (node.nodeType()) {
    case QDomNode::ElementNode:
    case QDomNode::AttributeNode:
    case QDomNode::ProcessingInstructionNode:
        // Documents are read without namespace processing: a prefix stays in the local part.
        return QXmlName(m_namePool, node.nodeName());
    default:
        return QXmlName();
    }
}

QString DomNodeModel::stringValue(const QXmlNodeModelIndex& index) const
{
    const QDomNode node = toDomNode(index);
    switch (node.nodeType()) {
    case QDomNode::ProcessingInstructionNode:
        return node.toProcessingInstruction().data();
    case QDomNode::TextNode:
    case QDomNode::CDATASectionNode:
    case QDomNode::CommentNode:
        // The DOM's character-data cast gives nothing for a CDATA section; the value is the data.
        return node.nodeValue();
    case QDomNode::ElementNode:
        return node.toElement().text();
    case QDomNode::DocumentNode:
        return node.toDocument().documentElement().text();
    case QDomNode::AttributeNode:
        return node.toAttr().value();
    default:
        return QString();
    }
}

QVariant DomNodeModel::typedValue(const QXmlNodeModelIndex& index) const
{
    return QVariant(stringValue(index));
}

QVector<QXmlName> DomNodeModel::namespaceBindings(const QXmlNodeModelIndex&) const
{
    return QVector<QXmlName>();
}

QXmlNodeModelIndex DomNodeModel::elementById(const QXmlName& id) const
{
    QDomDocument document = m_document;
    return fromDomNode(document.elementById(id.toClarkName(m_namePool)));
}

QVector<QXmlNodeModelIndex> DomNodeModel::nodesByIdref(const QXmlName&) const
{
    return QVector<QXmlNodeModelIndex>();
}

QXmlNodeModelIndex DomNodeModel::nextFromSimpleAxis(SimpleAxis axis,
                                                    const QXmlNodeModelIndex& origin) const
{
    const QDomNode node = toDomNode(origin);
    switch (axis) {
    case Parent:
        return fromDomNode(parentOf(node));
    case FirstChild:
        // The DOM keeps an attribute's value as a text child; the data model has none.
        return node.isAttr() ? QXmlNodeModelIndex() : fromDomNode(node.firstChild());
    case PreviousSibling:
        return node.isAttr() ? QXmlNodeModelIndex() : fromDomNode(node.previousSibling());
    case NextSibling:
        return node.isAttr() ? QXmlNodeModelIndex() : fromDomNode(node.nextSibling());
    }
    return QXmlNodeModelIndex();
}

QVector<QXmlNodeModelIndex> DomNodeModel::attributes(const QXmlNodeModelIndex& element) const
{
    QVector<QXmlNodeModelIndex> result;
    const QDomNode node = toDomNode(element);
    if (!node.isElement())
        return result;
    const QDomNamedNodeMap map = node.attributes();
    result.reserve(map.count());
    for (int i = 0; i < map.count(); ++i)
        result.append(fromDomNode(map.item(i)));
    return result;
}

} // namespace Kestrum
