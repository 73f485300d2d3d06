#pragma once

#include "kestrum/xmlupdate.h"

#include <QDomNode>
#include <QList>
#include <QObject>

class QThread;

namespace Kestrum {

class DomNodeModel;
class XQueryHandler;

class XmlUpdatePrivate : public QObject
{
    Q_OBJECT
public:
    explicit XmlUpdatePrivate(XmlUpdate* q);
    ~XmlUpdatePrivate() override;

    // One blocking call of the handler in the worker thread.
    template <typename Work> void call(Work work) const;

    bool setDocument(const QString& xml);
    void focusDocumentElement();

    QString query(const QString& xq) const;
    QStringList queryList(const QString& xq) const;
    int count(const QString& path) const;

    // The state of compiling the path (0 or the edit's -2).
    int compilePath(const QString& path) const;
    // Every node the path addresses, collected before the first edit: an edit may free nodes
    // the engine would still visit. -1 without a valid document, -2 when the path does not
    // compile.
    int nodesOf(const QString& path, QList<QDomNode>* nodes) const;
    // 0 when nothing was to be created or creation went on, -3 when it created nothing.
    int createMissing(const QString& path, bool attributes);

    int setAttribute(const QString& path, const QString& name, const QVariant& value);
    int append(const QString& path, const QString& xml);
    int modify(const QString& path, const QVariant& value);
    int replace(const QString& path, const QString& xml);
    int merge(const QString& path, const QString& xml);
    int remove(const QString& path);

    QThread* worker = nullptr;
    XQueryHandler* handler = nullptr;
    DomNodeModel* model = nullptr;
    bool valid = false;
    int changes = 0;
    XmlUpdate* q_ptr = nullptr;

    // The node the main query's focus names. The engine's item does not keep the node alive,
    // this handle does, until the focus moves on.
    QDomNode focus;
};

} // namespace Kestrum
