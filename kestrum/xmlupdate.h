#pragma once

#include "kestrum/kestrum_export.h"

#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariant>

class QXmlItem;
class QXmlResultItems;

namespace Kestrum {

class XmlUpdatePrivate;

// Holds one XML document and reads and edits it through XQuery paths. Paths are evaluated on a
// worker thread of the editor's own while the caller blocks; the DOM is edited in the caller's
// thread. A relative path starts at the document element, an absolute one at the document node.
// Edits return the number of nodes changed or a negative failure code (see EditResult).
class KESTRUM_EXPORT XmlUpdate : public QObject
{
    Q_OBJECT
public:
    enum EditResult
    {
        NotValid = -1,    // no valid document (replace and merge: also a bad fragment)
        NotCompiled = -2, // the path is no valid query
        NotCreated = -3,  // a missing last step could not be created
        BadFragment = -4  // append: the fragment is not one well-formed element
    };

    XmlUpdate();
    ~XmlUpdate() override;

    bool setDocument(const QString& xml);
    QString document() const;
    bool isValid() const;
    qint64 elapsed() const;

    QString query(const QString& xq) const;
    // The items are produced while they are read, from this editor's document: read them all
    // before the next edit. An item that names a node may be kept: it stays usable with
    // query(item, xq) until the next setDocument, also after its node was removed or replaced.
    void query(const QString& xq, QXmlResultItems* items) const;
    // Empty when the evaluation fails, and for an item of a document this editor held before
    // the last setDocument.
    QString query(const QXmlItem& item, const QString& xq) const;
    QStringList queryList(const QString& xq) const;
    int count(const QString& path) const;
    bool queryBool(const QString& xq) const;
    bool bind(const QString& name, const QString& value);

    // The text as a string literal of the path language, quotes included, so that a text
    // taken into a path ("Item[@ID=%1]") is compared as it stands and never read as part of
    // the query. A text with a character that XML cannot hold matches no node.
    static QString stringLiteral(const QString& text);

    int setAttribute(const QString& path, const QString& name, const QVariant& value);
    int append(const QString& path, const QString& xml);
    int modify(const QString& path, const QVariant& value);
    int replace(const QString& path, const QString& xml);
    int merge(const QString& path, const QString& xml);
    int remove(const QString& path);

    // Bracket a batch of edits; finishUpdate reports the batch's node changes once.
    void startUpdate();
    void finishUpdate();

signals:
    void documentChanged(int changes);

private:
    XmlUpdatePrivate* const d_ptr;
    Q_DECLARE_PRIVATE(XmlUpdate)
    Q_DISABLE_COPY(XmlUpdate)
};

} // namespace Kestrum
