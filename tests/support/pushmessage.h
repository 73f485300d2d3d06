#pragma once

#include "tests/support/testdeadline.h"

#include <QByteArray>
#include <QHostAddress>
#include <QTcpSocket>
#include <QTest>

// Sends one message on a connection of its own, the way a machine does, and waits until the
// receiver has closed it. Keeps the event loop running, so the receiver may live in this process.
inline bool pushMessage(quint16 port, const QByteArray& message)
{
    QTcpSocket client;
    client.connectToHost(QHostAddress::LocalHost, port);
    if (!client.waitForConnected(CorvaneTest::deadline()))
        return false;
    client.write(message);
    return QTest::qWaitFor([&] { return client.state() == QAbstractSocket::UnconnectedState; },
                           CorvaneTest::deadline());
}
