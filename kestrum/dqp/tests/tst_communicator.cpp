/*
 * Checks the Communicator handle: its defaults, what setState on the private record keeps or
 * clears for each connection state, and that copies and assignment share one record. The tests
 * reach the private records through RecordAccess to set fields directly.
 */
#include "kestrum/dqp/communicator.h"
#include "kestrum/dqp/communicator_p.h"
#include "kestrum/dqp/device_p.h"
#include "kestrum/dqp/recordaccess_p.h"

#include <QtTest>

using Kestrum::DQP::Communicator;
using Kestrum::DQP::CommunicatorPrivate;
using Kestrum::DQP::ConnectionState;
using Kestrum::DQP::Device;
using Kestrum::DQP::DevicePrivate;
using Kestrum::DQP::RecordAccess;

class TestCommunicator : public QObject
{
    Q_OBJECT
private slots:
    void construction()
    {
        const Communicator communicator;
        QCOMPARE(communicator.state(), ConnectionState::Unconfigured);
        QCOMPARE(communicator.device().state(), ConnectionState::Disconnected);
        QCOMPARE(communicator.port(), quint16(0));
        QCOMPARE(communicator.messageID(), qint64(0));
        QVERIFY(communicator.id().isNull() && communicator.host().isNull() &&
                communicator.group().isNull());
        QVERIFY(!communicator.isConnected());
        QVERIFY(!communicator.isIdentified());
    }

    // Each row holds what survives setState. Unconfigured clears host, port, message id and group.
    // Disconnected and Error keep host, port and message id. Connected also resets the message id
    // to 0. Only Identified keeps the group.
    void setState_data()
    {
        QTest::addColumn<int>("state");
        QTest::addColumn<QString>("host");
        QTest::addColumn<int>("port");
        QTest::addColumn<int>("messageID");
        QTest::addColumn<QString>("group");
        QTest::addColumn<int>("deviceState");
        QTest::addColumn<bool>("connected");

        QTest::newRow("unconfigured") << int(ConnectionState::Unconfigured) << "" << 0 << 0 << ""
                                      << int(ConnectionState::Disconnected) << false;
        QTest::newRow("disconnected") << int(ConnectionState::Disconnected) << "h" << 8100 << 5
                                      << "" << int(ConnectionState::Disconnected) << false;
        QTest::newRow("connected") << int(ConnectionState::Connected) << "h" << 8100 << 0 << ""
                                   << int(ConnectionState::Connected) << true;
        QTest::newRow("error") << int(ConnectionState::Error) << "h" << 8100 << 5 << ""
                               << int(ConnectionState::Disconnected) << false;
        QTest::newRow("identified") << int(ConnectionState::Identified) << "h" << 8100 << 5 << "G"
                                    << int(ConnectionState::Identified) << false;
    }

    void setState()
    {
        QFETCH(int, state);
        QFETCH(QString, host);
        QFETCH(int, port);
        QFETCH(int, messageID);
        QFETCH(QString, group);
        QFETCH(int, deviceState);
        QFETCH(bool, connected);

        // Every field starts filled in and the own device starts identified, so each row shows
        // which of them setState touches.
        Communicator communicator;
        CommunicatorPrivate* d = RecordAccess::d(communicator);
        d->id = QStringLiteral("corvane_lwdqp");
        d->host = QStringLiteral("h");
        d->port = 8100;
        d->messageID = 5;
        d->group = QStringLiteral("G");
        DevicePrivate* own = RecordAccess::d(d->device);
        own->type = QStringLiteral("Corvane");
        own->name = QStringLiteral("N");
        own->group = QStringLiteral("G");
        own->setState(ConnectionState::Identified);

        d->setState(ConnectionState(state));
        QCOMPARE(communicator.state(), ConnectionState(state));
        QCOMPARE(communicator.host(), host);
        QCOMPARE(int(communicator.port()), port);
        QCOMPARE(int(communicator.messageID()), messageID);
        QCOMPARE(communicator.group(), group);
        QCOMPARE(communicator.device().state(), ConnectionState(deviceState));
        // The own device's group follows the communicator's group.
        QCOMPARE(communicator.device().group(), group);
        QCOMPARE(communicator.id(), QStringLiteral("corvane_lwdqp"));
        QCOMPARE(communicator.isConnected(), connected);
        // Being identified is judged through the own device, and an identified communicator is not
        // reported as connected.
        QCOMPARE(communicator.isIdentified(), deviceState == int(ConnectionState::Identified));
    }

    void handlesShareOneRecord()
    {
        Communicator first;
        Communicator second = first;
        const Device own = first.device();
        RecordAccess::d(first)->setState(ConnectionState::Connected);
        QVERIFY(second.isConnected());
        QCOMPARE(own.state(), ConnectionState::Connected);
        // own was taken from first before the state change and still shares the same device record
        // as second.
        QCOMPARE(RecordAccess::d(own), RecordAccess::d(second.device()));
        Communicator third;
        third = second;
        // Three handles share the record: first, its copy second, and third, which gave up its own
        // record when assigned.
        QCOMPARE(RecordAccess::d(first)->shareCount, 3);
    }
};

QTEST_GUILESS_MAIN(TestCommunicator)
#include "tst_communicator.moc"
