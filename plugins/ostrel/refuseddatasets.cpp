#include "refuseddatasets.h"

#include "ostrellogging.h"
#include "outsidetext/outsidetext.h"
#include "pluginapi/accountlines.h"

RefusedDatasets::RefusedDatasets()
{
    m_due.setSingleShot(true);
    QObject::connect(&m_due, &QTimer::timeout, &m_due, [this] { tell(); });
}

RefusedDatasets::~RefusedDatasets()
{
    tell();
}

void RefusedDatasets::setIntervals(int gatherMs, int intervalMs)
{
    m_gatherMs = qMax(0, gatherMs);
    m_intervalMs = qMax(0, intervalMs);
}

void RefusedDatasets::dropped(const QString& machine, int datasets)
{
    if (datasets <= 0)
        return;
    m_datasets += datasets;
    if (!m_machines.contains(machine)) {
        m_machines.insert(machine);
        if (m_names.size() < c_namesTold)
            m_names.append(boundedOutside(machine));
    }
    if (!m_due.isActive()) {
        qint64 wait = m_gatherMs;
        if (m_lastTold.isValid())
            wait = qMax(wait, m_intervalMs - m_lastTold.elapsed());
        m_due.start(int(qMin<qint64>(wait, m_intervalMs)));
    }
    if (m_changed)
        m_changed();
}

void RefusedDatasets::tell()
{
    m_due.stop();
    if (m_datasets == 0)
        return;
    QString names = m_names.join(QStringLiteral(", "));
    if (m_machines.size() > m_names.size())
        names += QStringLiteral(" and %1 others").arg(m_machines.size() - m_names.size());
    qCAccountInfo(ostrel) << QStringLiteral("Dropped %1 datasets of %2 machines that the cloud "
                                            "does not enable: %3")
                                 .arg(QString::number(m_datasets),
                                      QString::number(m_machines.size()), names);
    m_lastTold.start();
    m_datasets = 0;
    m_names.clear();
    m_machines.clear();
    if (m_changed)
        m_changed();
}
