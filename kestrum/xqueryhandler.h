#pragma once

#include "kestrum/kestrum_export.h"

#include <QAbstractMessageHandler>
#include <QElapsedTimer>
#include <QHash>
#include <QString>
#include <QStringList>
#include <QXmlItem>
#include <QXmlNamePool>

#include <memory>

class QAbstractUriResolver;
class QXmlQuery;
class QXmlResultItems;

namespace Kestrum {

// Owns the query engine objects, evaluates expressions on request (in the thread it lives in),
// times each operation, keeps the state of the last evaluation and turns the engine's messages
// into event-hub records.
class KESTRUM_EXPORT XQueryHandler : public QAbstractMessageHandler
{
    Q_OBJECT
public:
    // Results of the last evaluation.
    enum State
    {
        Ok = 0,
        NotCompiled = -2,
        EvaluationFailed = -3
    };

    explicit XQueryHandler(QObject* parent = nullptr);
    ~XQueryHandler() override;

    QXmlQuery* query() const;
    // The item query, carrying the main query's settings at every call.
    QXmlQuery* queryItems() const;
    QXmlNamePool namePool() const;
    bool isValid() const;
    int state() const;
    qint64 elapsed() const;

public slots:
    void setup();
    void setFocus(QXmlItem xmlItem);
    void bind(QString name, QXmlItem value);
    void evaluate(QString xq, QString* result);
    void evaluate(QString xq, QStringList* result);
    void evaluate(QString xq, QXmlResultItems* resultItems);
    void evaluateItems(QString xq, QXmlResultItems* resultItems);
    void evaluateItem(QXmlItem xmlItem, QString xq, QString* result);

protected:
    void handleMessage(QtMsgType type, const QString& description, const QUrl& identifier,
                       const QSourceLocation& sourceLocation) override;

private:
    QXmlQuery* createQuery() const;
    void compile(QXmlQuery* query, const QString& xq);
    void startTimer();
    void stopTimer();

    mutable std::unique_ptr<QXmlQuery> m_query;
    mutable std::unique_ptr<QXmlQuery> m_itemQuery;
    QElapsedTimer m_timer;
    int m_state = Ok;
    qint64 m_elapsed = 0;
    QAbstractUriResolver* m_uriResolver = nullptr;
    // What the main query has bound, for the item query.
    QHash<QString, QXmlItem> m_bindings;

    Q_DISABLE_COPY(XQueryHandler)
};

} // namespace Kestrum
