#include "kestrum/xqueryhandler.h"

#include "kestrum/eventmanager.h"

#include <QAbstractUriResolver>
#include <QUrl>
#include <QXmlQuery>
#include <QXmlResultItems>
#include <QXmlStreamReader>

namespace Kestrum {

namespace {

// Paths come with the documents they address; they must not make the engine read files or
// URLs (fn:doc, fn:doc-available, fn:collection). A null URL means the URI is not accepted.
class RefusingUriResolver : public QAbstractUriResolver
{
public:
    using QAbstractUriResolver::QAbstractUriResolver;

    QUrl resolve(const QUrl& relative, const QUrl& baseUri) const override
    {
        EventManager::warning(QStringLiteral("resolve"),
                              QStringLiteral("refused to resolve '%1' against '%2'")
                                  .arg(relative.toString(), baseUri.toString()));
        return QUrl();
    }
};

// The engine describes a message as a small XHTML document; its text sits three elements deep.
QString messageText(const QString& description)
{
    QXmlStreamReader reader(description);
    int depth = 0;
    while (!reader.atEnd()) {
        if (reader.readNext() == QXmlStreamReader::StartElement && ++depth == 3)
            return reader.readElementText(QXmlStreamReader::ErrorOnUnexpectedElement);
    }
    // Not the usual form: the description itself says more than nothing.
    return description;
}

} // namespace

XQueryHandler::XQueryHandler(QObject* parent)
    : QAbstractMessageHandler(parent), m_uriResolver(new RefusingUriResolver(this))
{
}

XQueryHandler::~XQueryHandler() = default;

QXmlQuery* XQueryHandler::createQuery() const
{
    auto* query = new QXmlQuery(QXmlQuery::XQuery10, QXmlNamePool());
    query->setMessageHandler(const_cast<XQueryHandler*>(this));
    query->setUriResolver(m_uriResolver);
    return query;
}

QXmlQuery* XQueryHandler::query() const
{
    if (!m_query)
        m_query.reset(createQuery());
    return m_query.get();
}

QXmlQuery* XQueryHandler::queryItems() const
{
    if (!m_itemQuery)
        m_itemQuery.reset(createQuery());
    *m_itemQuery = *query();
    // The engine's copy leaves the bound variables behind and must not lose the resolver.
    m_itemQuery->setMessageHandler(const_cast<XQueryHandler*>(this));
    m_itemQuery->setUriResolver(m_uriResolver);
    for (auto it = m_bindings.cbegin(); it != m_bindings.cend(); ++it)
        m_itemQuery->bindVariable(it.key(), it.value());
    return m_itemQuery.get();
}

QXmlNamePool XQueryHandler::namePool() const
{
    return query()->namePool();
}

bool XQueryHandler::isValid() const
{
    return query()->isValid();
}

int XQueryHandler::state() const
{
    return m_state;
}

qint64 XQueryHandler::elapsed() const
{
    return m_elapsed;
}

void XQueryHandler::setup()
{
    query();
}

void XQueryHandler::startTimer()
{
    m_timer.restart();
}

void XQueryHandler::stopTimer()
{
    m_elapsed = m_timer.elapsed();
}

void XQueryHandler::setFocus(QXmlItem xmlItem)
{
    startTimer();
    query()->setFocus(xmlItem);
    stopTimer();
}

void XQueryHandler::bind(QString name, QXmlItem value)
{
    startTimer();
    query()->bindVariable(name, value);
    if (value.isNull())
        m_bindings.remove(name);
    else
        m_bindings.insert(name, value);
    stopTimer();
}

void XQueryHandler::compile(QXmlQuery* query, const QString& xq)
{
    m_state = Ok;
    query->setQuery(xq, QUrl());
    if (!query->isValid())
        m_state = NotCompiled;
}

void XQueryHandler::evaluate(QString xq, QString* result)
{
    startTimer();
    compile(query(), xq);
    if (!result || !query()->evaluateTo(result))
        m_state = EvaluationFailed;
    stopTimer();
}

void XQueryHandler::evaluate(QString xq, QStringList* result)
{
    startTimer();
    compile(query(), xq);
    if (!result || !query()->evaluateTo(result))
        m_state = EvaluationFailed;
    stopTimer();
}

void XQueryHandler::evaluate(QString xq, QXmlResultItems* resultItems)
{
    startTimer();
    compile(query(), xq);
    if (resultItems)
        query()->evaluateTo(resultItems);
    stopTimer();
}

void XQueryHandler::evaluateItems(QString xq, QXmlResultItems* resultItems)
{
    startTimer();
    QXmlQuery* items = queryItems();
    compile(items, xq);
    if (resultItems)
        items->evaluateTo(resultItems);
    stopTimer();
}

void XQueryHandler::evaluateItem(QXmlItem xmlItem, QString xq, QString* result)
{
    startTimer();
    QXmlQuery* items = queryItems();
    items->setFocus(xmlItem);
    compile(items, xq);
    if (!result || !items->evaluateTo(result))
        m_state = EvaluationFailed;
    stopTimer();
}

void XQueryHandler::handleMessage(QtMsgType type, const QString& description, const QUrl&,
                                  const QSourceLocation&)
{
    switch (type) {
    case QtDebugMsg:
        EventManager::information(QStringLiteral("QtDebug"), messageText(description));
        break;
    case QtWarningMsg:
        EventManager::warning(QStringLiteral("QtWarning"), messageText(description));
        break;
    case QtCriticalMsg:
        EventManager::critical(QStringLiteral("QtCritical"), messageText(description));
        break;
    case QtInfoMsg:
        EventManager::information(QStringLiteral("QtInfo"), messageText(description));
        break;
    case QtFatalMsg:
        break;
    }
}

} // namespace Kestrum
