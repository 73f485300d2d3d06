#pragma once

// Packets of every shape that makes Qt's XML reader, or a copy of what it read, work hardest per
// byte within the bounds of the system's reader (Kestrum::OutsideXmlReader): one small unit
// repeated to any size, with the namespace declarations it uses in scope. The property tests,
// the hostile-packet benchmark and the fuzz seeds all take their shapes from here.
//
// The dimensions: attributes per tag, prefixes, URI and name lengths, values and text holding
// every character a writer escapes, comments, processing instructions, CDATA sections, depth,
// siblings, declarations per element, and mixes of them.

#include <QByteArray>
#include <QString>
#include <QVector>

namespace DqpPacketShapes {

struct Shape
{
    QString name;
    // Namespace declarations on the element that holds the units, and, for a copy of an event,
    // on the packet outside it.
    QByteArray declarations;
    QByteArray unit;
};

// Where the units stand in a packet from the machine below.
enum class Place
{
    // In an element of their own beside a state event: only the transport reads them.
    BesideRecords,
    // Inside a state event's content, declarations on the packet: the transport reads and
    // copies them, LwDqp reads them again.
    InEvent,
    // Inside the body of an answer to a request "Q1" to the machine: copied into the answer's
    // content, which LwDqp reads again.
    InAnswer,
};

// The machine the packets come from, and the state event's serial.
inline const QString c_machine = QStringLiteral("Plant.Lathewatch.M7");
inline const QString c_serial = QStringLiteral("S1");

QVector<Shape> shapes();

// A packet of at most `bytes` bytes (a unit at most less), holding the units at `place`. A state
// event with `status` stands after them when they stand beside the records; inside the event its
// serial and status stand first.
QByteArray packet(const Shape& shape, Place place, int bytes, int status = 5);

// The rows of a QtTest table over the shapes, with the columns "shape" (its index), "mib" and
// "place": every shape inside an event at 1 and 8 MiB, and at 1 MiB at each place of `alsoAt`.
void addRows(const QVector<Place>& alsoAt);
// The packet of such a row.
QByteArray packetOfRow(int shape, int mib, int place);

// The state event of its own packet.
QByteArray statePacket(int status);

// Packets beyond the bounds, as a hostile communicator wrote them before there were bounds,
// each of at most `bytes` bytes and holding a state event with `status`:
// one prefix bound to a URI that fills the packet, used by `siblings` elements in the event;
QByteArray longUriSiblings(int bytes, int siblings, int status);
// 32 URIs of 8,000 characters that differ only at their ends, and tags of 256 attributes, each
// local name under every prefix.
QByteArray longUris(int bytes, int status);
// A valid state event that stands inside 17 levels of elements, each declaring a namespace of
// its own.
QByteArray seventeenLevels(int status);

// The first and last character of the element that holds the units in `packet` (the "Event"
// element, the answer's body element or the filler): the text a copy of it is measured against.
QPair<int, int> unitsElement(const QByteArray& packet, Place place);

} // namespace DqpPacketShapes
