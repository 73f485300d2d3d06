/*
 * Collects the event hub's records by connecting directly to each of its six signals, so take()
 * runs on whatever thread emits. take() reads the first element's LOG_TYPE and SRC attributes and
 * its text, and appends the record under the mutex, which it shares with the readers. sync()
 * writes a numbered marker through the hub and runs the event loop until take() reports that
 * marker. The constructor syncs and then clears, so records already on their way when the capture
 * was made are dropped and never counted.
 */
#include "eventhubcapture.h"

#include "kestrum/eventmanager.h"
#include "tests/support/testdeadline.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QMutexLocker>
#include <QThread>
#include <QXmlStreamReader>

using Kestrum::EventManager;

namespace {
const QString c_syncSource = QStringLiteral("EventHubCapture");
} // namespace

EventHubCapture::EventHubCapture(QObject* parent) : QObject(parent)
{
    EventManager* hub = EventManager::instance();
    for (auto signal : {QOverload<const QString&>::of(&EventManager::information),
                        QOverload<const QString&>::of(&EventManager::warning),
                        QOverload<const QString&>::of(&EventManager::critical),
                        QOverload<const QString&>::of(&EventManager::fatal),
                        QOverload<const QString&>::of(&EventManager::processing),
                        QOverload<const QString&>::of(&EventManager::finished)})
        connect(hub, signal, this, &EventHubCapture::take, Qt::DirectConnection);
    // Syncing before clearing lets records already under way arrive first; clearing afterwards
    // forgets them, where a bare clear would let them land later.
    sync();
    clear();
}

EventHubCapture::~EventHubCapture()
{
    disconnect(EventManager::instance(), nullptr, this, nullptr);
}

void EventHubCapture::take(const QString& text)
{
    QXmlStreamReader reader(text);
    // Text with no start element is dropped without a record.
    if (!reader.readNextStartElement())
        return;
    Record record;
    record.kind = reader.attributes().value(QStringLiteral("LOG_TYPE")).toString();
    record.source = reader.attributes().value(QStringLiteral("SRC")).toString();
    record.message = reader.readElementText(QXmlStreamReader::IncludeChildElements);
    QMutexLocker lock(&m_mutex);
    // Markers are no records of the library, whichever capture wrote them.
    if (record.source == c_syncSource) {
        // Only the marker of this capture's latest sync sets the flag; markers from other captures
        // or from earlier syncs are discarded without being kept as records.
        if (record.message == m_marker)
            m_markerSeen = true;
        return;
    }
    m_records.append(record);
}

QList<EventHubCapture::Record> EventHubCapture::records() const
{
    QMutexLocker lock(&m_mutex);
    return m_records;
}

int EventHubCapture::count(const QString& kind, const QString& source, const QString& message) const
{
    int n = 0;
    // records() copies the list under the lock, so the count runs without holding it.
    for (const Record& record : records()) {
        if ((kind.isEmpty() || record.kind == kind) &&
            (source.isEmpty() || record.source == source) &&
            (message.isEmpty() || record.message == message))
            ++n;
    }
    return n;
}

void EventHubCapture::clear()
{
    QMutexLocker lock(&m_mutex);
    m_records.clear();
}

bool EventHubCapture::sync(int timeoutMs)
{
    {
        QMutexLocker lock(&m_mutex);
        // Numbering each marker keeps a late marker from an earlier, timed-out sync from ending
        // this one.
        m_marker = QStringLiteral("sync %1").arg(++m_syncs);
        m_markerSeen = false;
    }
    EventManager::information(c_syncSource, m_marker);
    QDeadlineTimer deadline(CorvaneTest::deadline(timeoutMs));
    while (!deadline.hasExpired()) {
        // Lets events queued to this thread run; the flag is checked under the lock after each
        // slice of at most 10 ms.
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QMutexLocker lock(&m_mutex);
        if (m_markerSeen)
            return true;
    }
    return false;
}
