#include "plugins/lws7/s7clientlink.h"

#include "s7client.h"

#include <QThread>

S7ClientLink::S7ClientLink(const QString& ip, int rack, int slot)
    : m_client(std::make_unique<TS7Client>()), m_ip(ip.toUtf8()), m_rack(rack), m_slot(slot),
      m_timeoutMs(m_client->RecvTimeout())
{
    // Asked on the poller's thread, between the exchanges of one call: a stop then waits for the
    // exchange in flight only, not for every PDU of a large block.
    m_client->SetStopCheck([] { return QThread::currentThread()->isInterruptionRequested(); });
}

S7ClientLink::~S7ClientLink()
{
    if (m_client->Connected())
        m_client->Disconnect();
}

bool S7ClientLink::connected() const
{
    return m_client->Connected();
}

int S7ClientLink::connect()
{
    // The setup's answers get the whole time-out; only reads may have it shortened.
    m_client->SetRecvTimeout(m_timeoutMs);
    return m_client->ConnectTo(m_ip.constData(), m_rack, m_slot);
}

void S7ClientLink::disconnect()
{
    m_client->Disconnect();
}

int S7ClientLink::read(int db, int offset, int size, char* buffer, int timeoutMs)
{
    m_client->SetRecvTimeout(timeoutMs);
    return m_client->DBRead(db, offset, size, buffer);
}

int S7ClientLink::pduBytes() const
{
    return m_client->PDULength();
}

QString S7ClientLink::errorText(int code) const
{
    return QString::fromStdString(CliErrorText(code));
}

bool S7ClientLink::stopping() const
{
    return QThread::currentThread()->isInterruptionRequested();
}
