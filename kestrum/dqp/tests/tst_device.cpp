/*
 * Checks how a Device record judges its version, builds its path, changes with its connection
 * state and keeps its event sets. Each test builds a Device through a public constructor and then
 * reads or writes its DevicePrivate through RecordAccess::d, which returns the shared private data
 * behind the handle. Setting group or version there imitates what identification would fill in.
 * The tests then compare the public getters with the private fields. Several tests compare private
 * pointers, which shows whether two handles or table entries share one record.
 */
#include "kestrum/dqp/device.h"
#include "kestrum/dqp/device_p.h"
#include "kestrum/dqp/publishedevent_p.h"
#include "kestrum/dqp/recordaccess_p.h"

#include <QtTest>

using Kestrum::DQP::ConnectionState;
using Kestrum::DQP::Device;
using Kestrum::DQP::DevicePrivate;
using Kestrum::DQP::PublishedEvent;
using Kestrum::DQP::PublishedEvents;
using Kestrum::DQP::RecordAccess;
using Kestrum::DQP::SubscribedEvent;
using Kestrum::DQP::SubscribedEvents;

class TestDevice : public QObject
{
    Q_OBJECT
private slots:
    // Each row gives a semicolon-separated list of accepted versions, the version the device
    // reports, and whether it counts as valid.
    void versionCheck_data()
    {
        QTest::addColumn<QString>("validVersions");
        QTest::addColumn<QString>("version");
        QTest::addColumn<bool>("valid");

        // An empty list accepts every version, even an empty one.
        QTest::newRow("no entries, any version") << ""
                                                 << "banana" << true;
        QTest::newRow("no entries, empty version") << ""
                                                   << "" << true;
        // A numeric entry accepts versions from its own value up to, but not including, the next
        // whole number. For the entry 2.5 this is 2.5 <= v < 3, so 2.99 passes while 2 and 3 fail.
        QTest::newRow("1.0 against 1") << "1;2.5"
                                       << "1.0" << true;
        QTest::newRow("1.99 against 1") << "1;2.5"
                                        << "1.99" << true;
        QTest::newRow("2.5 against 2.5") << "1;2.5"
                                         << "2.5" << true;
        QTest::newRow("2.99 against 2.5") << "1;2.5"
                                          << "2.99" << true;
        QTest::newRow("2 below 2.5") << "1;2.5"
                                     << "2" << false;
        QTest::newRow("0.9 below 1") << "1;2.5"
                                     << "0.9" << false;
        QTest::newRow("3 above both") << "1;2.5"
                                      << "3" << false;
        // Decimal numbers, not dotted sequences.
        QTest::newRow("1.10 is 1.1, below 1.9") << "1.9"
                                                << "1.10" << false;
        QTest::newRow("1.95 against 1.9") << "1.9"
                                          << "1.95" << true;
        // An entry that is not a number matches only equal text, ignoring case.
        QTest::newRow("text equal ignoring case") << "1;Beta"
                                                  << "BETA" << true;
        QTest::newRow("text not listed") << "1;Beta"
                                         << "gamma" << false;
        // With a non-empty list, an empty version matches no entry.
        QTest::newRow("empty version") << "1"
                                       << "" << false;
        // Passes either way: textually the version equals the entry, and numerically 1.1 lies in
        // [1.1, 2).
        QTest::newRow("numeric text equal") << "abc;1.10"
                                            << "1.10" << true;
    }

    void versionCheck()
    {
        QFETCH(QString, validVersions);
        QFETCH(QString, version);
        QFETCH(bool, valid);

        Device device(QStringLiteral("id"), QStringLiteral("T"), QStringLiteral("N"),
                      validVersions);
        // The four-string constructor takes no version, so it is written into the private data.
        // Both the public and the private check must agree.
        RecordAccess::d(device)->version = version;
        QCOMPARE(device.isVersionValid(), valid);
        QCOMPARE(RecordAccess::d(device)->isVersionValid(), valid);
        // Once a group is set, isValid turns only on the version.
        RecordAccess::d(device)->group = QStringLiteral("G");
        QCOMPARE(device.isValid(), valid);
    }

    void identityConstruction()
    {
        const Device device(QStringLiteral("lathe"), QStringLiteral("Lathe"), QStringLiteral("L1"),
                            QStringLiteral(";1;;2;"));
        // Empty parts between, before and after the semicolons are dropped, so ";1;;2;" gives two
        // entries.
        QCOMPARE(RecordAccess::d(device)->validVersions, (QStringList{"1", "2"}));
        QCOMPARE(device.id(), QStringLiteral("lathe"));
        QCOMPARE(device.type(), QStringLiteral("Lathe"));
        QCOMPARE(device.name(), QStringLiteral("L1"));
        QVERIFY(device.version().isEmpty() && device.group().isEmpty());
        QCOMPARE(device.state(), ConnectionState::Unconfigured);
        QVERIFY(!device.isConnected());

        // A default-constructed Device has null strings, no events and the Unconfigured state.
        const Device empty;
        QVERIFY(empty.id().isNull() && empty.type().isNull());
        QVERIFY(empty.publishedEvents().isEmpty() && empty.subscribedEvents().isEmpty());
        QCOMPARE(empty.state(), ConnectionState::Unconfigured);
    }

    void ownIdentity()
    {
        const PublishedEvents published{
            PublishedEvent(QStringLiteral("A"), QStringLiteral("S")),
            PublishedEvent(QStringLiteral("B"), QString()),
            PublishedEvent(QStringLiteral(" A "), QStringLiteral(" S "))};
        const SubscribedEvents subscribed{SubscribedEvent("X"), SubscribedEvent("X")};
        // In the constructor that takes event lists, the third string becomes the version and no
        // id is set.
        const Device device(QStringLiteral("Corvane"), QStringLiteral("Lathewatch_DQP"),
                            QStringLiteral("dev"), published, subscribed);
        QCOMPARE(device.version(), QStringLiteral("dev"));
        QVERIFY(device.id().isEmpty());
        // Subscribed events are kept as a list, so the duplicate stays.
        QCOMPARE(device.subscribedEvents().size(), 2);

        const QHash<QString, PublishedEvent>& table = RecordAccess::d(device)->publishedEvents;
        // Published events are keyed "type#subtype" after trimming blanks. " A "/" S " therefore
        // lands on the same key as "A"/"S", and a null subtype gives the key "B#".
        QCOMPARE(table.size(), 2);
        QVERIFY(table.contains(QStringLiteral("B#")));
        // The later of two events with one key stays.
        QCOMPARE(RecordAccess::d(table.value(QStringLiteral("A#S"))),
                 RecordAccess::d(published.at(2)));
        QCOMPARE(device.publishedEvents().size(), 2);
    }

    void path_data()
    {
        QTest::addColumn<QString>("group");
        QTest::addColumn<QString>("path");

        // Without a group the path is a null string, not only an empty one.
        QTest::newRow("no group") << ""
                                  << "";
        // With a group, the path is group.type.name.
        QTest::newRow("group") << "Hall"
                               << "Hall.Lathe.L1";
    }

    void path()
    {
        QFETCH(QString, group);
        QFETCH(QString, path);

        Device device(QStringLiteral("id"), QStringLiteral("Lathe"), QStringLiteral("L1"),
                      QString());
        RecordAccess::d(device)->group = group;
        QCOMPARE(device.path(), path);
        QCOMPARE(device.path().isNull(), path.isEmpty());
        // The empty version list accepts any version, so validity follows only from whether a
        // group is set.
        QCOMPARE(device.isValid(), !group.isEmpty());
    }

    void setState_data()
    {
        // The state travels as an int and each row casts it back, so the enum needs no metatype of
        // its own for the data column.
        QTest::addColumn<int>("state");
        QTest::addColumn<QStringList>("kept"); // group, type, name, version
        QTest::addColumn<bool>("connected");

        // Connected and Disconnected clear only the group. Type, name and version stay.
        QTest::newRow("connected")
            << int(ConnectionState::Connected) << QStringList{"", "T", "N", "1"} << true;
        QTest::newRow("disconnected")
            << int(ConnectionState::Disconnected) << QStringList{"", "T", "N", "1"} << false;
        // Identified and Error keep every field, and only Identified and Connected count as
        // connected.
        QTest::newRow("identified")
            << int(ConnectionState::Identified) << QStringList{"G", "T", "N", "1"} << true;
        // Unconfigured clears group, type, name and version alike.
        QTest::newRow("unconfigured")
            << int(ConnectionState::Unconfigured) << QStringList{"", "", "", ""} << false;
        QTest::newRow("error") << int(ConnectionState::Error) << QStringList{"G", "T", "N", "1"}
                               << false;
    }

    void setState()
    {
        QFETCH(int, state);
        QFETCH(QStringList, kept);
        QFETCH(bool, connected);

        Device device(QStringLiteral("id"), QStringLiteral("T"), QStringLiteral("N"), QString());
        DevicePrivate* d = RecordAccess::d(device);
        d->group = QStringLiteral("G");
        d->version = QStringLiteral("1");
        d->setState(ConnectionState(state));
        QCOMPARE(device.state(), ConnectionState(state));
        QCOMPARE((QStringList{device.group(), device.type(), device.name(), device.version()}),
                 kept);
        QCOMPARE(device.isConnected(), connected);
        // No state change touches the id.
        QCOMPARE(device.id(), QStringLiteral("id"));
    }

    void clearThroughOneHandle()
    {
        Device first(QStringLiteral("id"), QStringLiteral("T"), QStringLiteral("N"),
                     QStringLiteral("1"));
        DevicePrivate* d = RecordAccess::d(first);
        d->addPublishedEvents({PublishedEvent("A")});
        d->addSubscribedEvents({SubscribedEvent("B")});
        d->group = QStringLiteral("G");
        d->setState(ConnectionState::Identified);
        // The list element and the assigned handle share one record with first, with no detach in
        // between.
        const QList<Device> handedOut{first};
        Device second;
        second = first;

        // Clearing through one handle empties the record seen by all three. It keeps the id but
        // drops events, type, group and the version list, and resets the state.
        second.clear();
        for (const Device& device : {first, handedOut.at(0)}) {
            QCOMPARE(device.state(), ConnectionState::Unconfigured);
            QVERIFY(device.publishedEvents().isEmpty());
            QVERIFY(device.subscribedEvents().isEmpty());
            QVERIFY(device.type().isEmpty() && device.group().isEmpty());
            QCOMPARE(device.id(), QStringLiteral("id"));
        }
        QVERIFY(RecordAccess::d(first)->validVersions.isEmpty());
        // Three handles share the record: first, the list element and second. The loop's temporary
        // copies are gone by now.
        QCOMPARE(RecordAccess::d(first)->shareCount, 3);
    }

    void eventSets()
    {
        Device device;
        DevicePrivate* d = RecordAccess::d(device);
        const PublishedEvent a(QStringLiteral("A"), QStringLiteral("S"));
        d->addPublishedEvents({a, PublishedEvent("B")});
        // The table shares a's data, so a count set on a after adding shows up through the table.
        RecordAccess::d(a)->subscriberCount = 2;
        QCOMPARE(RecordAccess::d(d->publishedEvents.value(QStringLiteral("A#S")))->subscriberCount,
                 2);
        // A replacement brings its own subscriber count.
        d->addPublishedEvents({PublishedEvent(QStringLiteral("A"), QStringLiteral("S"))});
        QCOMPARE(RecordAccess::d(d->publishedEvents.value(QStringLiteral("A#S")))->subscriberCount,
                 0);
        // Removing an event that was never added is ignored.
        d->removePublishedEvents({PublishedEvent("B"), PublishedEvent("Missing")});
        QCOMPARE(d->publishedEvents.keys(), QStringList{QStringLiteral("A#S")});

        const SubscribedEvent x(QStringLiteral("X"), QString(), QStringLiteral("Lathe"), QString());
        // Adding subscribed events appends them, so the list is x, Y, x.
        d->addSubscribedEvents({x, SubscribedEvent("Y"), x});
        // Of these three, exactly one matches x and it removes only the first occurrence. "Z"
        // matches nothing and is ignored.
        d->removeSubscribedEvents(
            {SubscribedEvent(QStringLiteral(" X "), QString(), QStringLiteral("Lathe "), QString()),
             SubscribedEvent("X"), SubscribedEvent("Z")});
        const SubscribedEvents left = device.subscribedEvents();
        QCOMPARE(left.size(), 2);
        QCOMPARE(left.at(0).type(), QStringLiteral("Y"));
        // What remains is Y followed by the second x, in their original order.
        QVERIFY(left.at(1) == x);
    }
};

QTEST_GUILESS_MAIN(TestDevice)
#include "tst_device.moc"
