#pragma once

#include "lwdqpundertest.h"
#include "standindqpcommunicator.h"
#include "tests/support/testdeadline.h"

#include <QMetaObject>
#include <QStringList>
#include <QTest>

// A fresh LwDqp object whose connector has identified itself with the stand-in communicator on
// 127.0.0.1, and a machine device announced to it. What LwDqp asks of the machines is read
// from the packets the stand-in received.
class LwDqpOnStandIn
{
public:
    static constexpr const char* c_machine = "Plant.Lathewatch.M7";
    // A second device, only to learn that every request sent before has arrived: requests leave
    // one by one over one connection, so once the marker's last one is in, so are they.
    static constexpr const char* c_marker = "Plant.Lathewatch.Marker";

    LwDqpOnStandIn() : lwdqp(settings(communicator)) {}

    // True once the connector has registered its events with the stand-in.
    bool registered()
    {
        return QTest::qWaitFor(
            [this] {
                return !communicator
                            .packets(QStringLiteral("Request"), QStringLiteral("SubscribedEvents"))
                            .isEmpty();
            },
            CorvaneTest::deadline());
    }

    // Announces a device and waits for the requests that its announcement leads to.
    bool announce(const QString& path)
    {
        const int before = requestsTo(path).size();
        communicator.announceDevice(path, QStringLiteral("1"));
        return QTest::qWaitFor([&] { return requestsTo(path).size() >= before + 4; },
                               CorvaneTest::deadline());
    }

    // The connected stand-in, the machine and the marker announced, their first requests
    // recorded and forgotten.
    bool ready()
    {
        if (!registered() || !announce(QLatin1String(c_marker)) ||
            !announce(QLatin1String(c_machine)))
            return false;
        communicator.clearPackets();
        return true;
    }

    // Waits until everything LwDqp sent before has reached the stand-in.
    bool sync()
    {
        const QString marker = QLatin1String(c_marker);
        const int before = requestsTo(marker).size();
        QMetaObject::invokeMethod(lwdqp.object.get(), "machineConnected", Qt::DirectConnection,
                                  Q_ARG(QString, marker));
        return QTest::qWaitFor([&] { return requestsTo(marker).size() >= before + 4; },
                               CorvaneTest::deadline());
    }

    // The requests the stand-in received for one device, by the name of their content's
    // element, in the order they arrived.
    QStringList requestsTo(const QString& path) const
    {
        QStringList bodies;
        for (const StandInDqpCommunicator::ReceivedPacket& packet :
             communicator.packets(QStringLiteral("Request"))) {
            if (packet.dest == path)
                bodies << packet.body;
        }
        return bodies;
    }

    // Every request to a device as "destination body action", in the order they arrived.
    QStringList deviceRequests() const
    {
        QStringList requests;
        for (const StandInDqpCommunicator::ReceivedPacket& packet :
             communicator.packets(QStringLiteral("Request"))) {
            if (!packet.dest.isEmpty() && packet.dest != QLatin1String(c_marker))
                requests << QStringLiteral("%1 %2 %3").arg(packet.dest, packet.body, packet.action);
        }
        return requests;
    }

    // How the machine answers a request whose content is the element `body`.
    void answer(const QString& body, const QString& content)
    {
        StandInDqpCommunicator::DeviceAnswer reply;
        reply.body = content;
        communicator.setDeviceAnswer(body, reply);
    }

    StandInDqpCommunicator communicator;
    LwDqpUnderTest lwdqp;

private:
    static QVariantMap settings(StandInDqpCommunicator& communicator)
    {
        communicator.listen();
        return QVariantMap{
            {QStringLiteral("dqp"),
             QVariantMap{{QStringLiteral("host"), QStringLiteral("127.0.0.1")},
                         {QStringLiteral("port"), QString::number(communicator.port())}}}};
    }
};
