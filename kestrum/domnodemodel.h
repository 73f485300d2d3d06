#pragma once

#include "kestrum/kestrum_export.h"

#include <QAbstractXmlNodeModel>
#include <QDomDocument>
#include <QHash>
#include <QList>
#include <QMutex>
#include <QSourceLocation>
#include <QXmlNamePool>

namespace Kestrum {

// Node model over one DOM document, so that XQuery expressions address DOM nodes and the
// nodes they select can be edited in the DOM. An index holds the DOM node's own identity and
// the document it belongs to. Every node the model hands out an index for stays alive until the
// next setDocument, also when it is removed from the tree meanwhile; an index of an earlier
// document names no node any more.
class KESTRUM_EXPORT DomNodeModel : public QAbstractXmlNodeModel
{
public:
    // The engine and the model must share the name pool.
    explicit DomNodeModel(const QXmlNamePool& namePool);
    ~DomNodeModel() override;

    bool setDocument(const QString& xml);
    QString document() const;
    QDomDocument domDocument() const;
    bool isValid() const;

    QSourceLocation sourceLocation(const QXmlNodeModelIndex& index) const;

    QXmlNodeModelIndex fromDomNode(const QDomNode& node) const;
    // The document element's index.
    QXmlNodeModelIndex fromDomNode() const;
    QDomNode toDomNode(const QXmlNodeModelIndex& index) const;
    // Whether the index names a node of this model's current document.
    bool holds(const QXmlNodeModelIndex& index) const;

    int childIndex(const QDomNode& node) const;
    QList<QDomNode> path(const QDomNode& node) const;

    QUrl baseUri(const QXmlNodeModelIndex& index) const override;
    QUrl documentUri(const QXmlNodeModelIndex& index) const override;
    QXmlNodeModelIndex::NodeKind kind(const QXmlNodeModelIndex& index) const override;
    QXmlNodeModelIndex::DocumentOrder compareOrder(const QXmlNodeModelIndex& a,
                                                   const QXmlNodeModelIndex& b) const override;
    QXmlNodeModelIndex root(const QXmlNodeModelIndex& index) const override;
    QXmlName name(const QXmlNodeModelIndex& index) const override;
    QString stringValue(const QXmlNodeModelIndex& index) const override;
    QVariant typedValue(const QXmlNodeModelIndex& index) const override;
    QVector<QXmlName> namespaceBindings(const QXmlNodeModelIndex& index) const override;
    QXmlNodeModelIndex elementById(const QXmlName& id) const override;
    QVector<QXmlNodeModelIndex> nodesByIdref(const QXmlName& idref) const override;

protected:
    QXmlNodeModelIndex nextFromSimpleAxis(SimpleAxis axis,
                                          const QXmlNodeModelIndex& origin) const override;
    QVector<QXmlNodeModelIndex> attributes(const QXmlNodeModelIndex& element) const override;

private:
    mutable QXmlNamePool m_namePool;
    QDomDocument m_document;
    bool m_valid = false;
    // Counts the documents set, so that indexes of an earlier one are refused.
    qint64 m_generation = 0;
    // The engine keeps only raw identities in its indexes and items; these handles keep the
    // nodes behind them alive. The lock guards them against the worker and the caller thread.
    mutable QMutex m_lock;
    mutable QHash<const void*, QDomNode> m_handedOut;

    Q_DISABLE_COPY(DomNodeModel)
};

} // namespace Kestrum
