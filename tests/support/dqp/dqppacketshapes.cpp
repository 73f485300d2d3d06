/*
 * Builds XML packet data that pushes OutsideXmlReader to its limits. shapes() lists named shapes,
 * each a small unit plus the namespace declarations that unit needs. packet() repeats a unit
 * inside a Packet, at one of three places, until a byte size is reached. addRows() and
 * packetOfRow() turn shapes into a QTest data table and back. The remaining builders make
 * single-purpose packets, and unitsElement() finds the element holding the units. All sizes come
 * from the reader's own limit constants, so the shapes follow those limits.
 */
#include "dqppacketshapes.h"

#include "kestrum/outsidexmlreader.h"

#include <QPair>
#include <QTest>

namespace DqpPacketShapes {

namespace {

using Kestrum::OutsideXmlReader;

const int c_attributes = OutsideXmlReader::c_maxAttributes;
const int c_names = OutsideXmlReader::c_maxNameLength;
const int c_uri = OutsideXmlReader::c_maxNamespaceUriLength;
const int c_scope = OutsideXmlReader::c_maxNamespaceCharacters;
const int c_declarations = OutsideXmlReader::c_maxNamespaceDeclarations;
// Packet, EventRaised, Event and the filler stand around the units.
const int c_levelsAround = 4;

QByteArray number(int value, int width = 0)
{
    // Pads on the left with zeros up to width and never cuts: number(7, 4) is "0007", and
    // number(12345, 4) stays "12345".
    return QByteArray::number(value).rightJustified(width, '0');
}

// `count` declarations of prefixes `prefix`0... with URIs of `length` characters that differ only
// in their last characters, so comparing two of them reads them whole.
QByteArray declared(int count, int length, const QByteArray& prefix = "p")
{
    // Each URI is length - 4 letters 'u' plus four digits, so it is exactly length characters.
    // declared(2, 8) gives xmlns:p0="uuuu0000" and xmlns:p1="uuuu0001".
    QByteArray declarations;
    for (int i = 0; i < count; ++i)
        declarations += " xmlns:" + prefix + number(i) + "=\"" + QByteArray(length - 4, 'u') +
                        number(i, 4) + "\"";
    return declarations;
}

// A tag with the most attributes, each local name under every prefix in turn: the reader
// compares the URIs of attributes whose local names are equal.
QByteArray prefixedAttributes(int prefixes, const QByteArray& prefix = "p")
{
    // Attribute i gets prefix i % prefixes and local name i / prefixes. With three prefixes this
    // gives p0:a0, p1:a0, p2:a0, p0:a1 and so on, so no two attributes share both prefix and local
    // name.
    QByteArray tag = "<s";
    for (int i = 0; i < c_attributes; ++i)
        tag += " " + prefix + number(i % prefixes) + ":a" + number(i / prefixes) + "=\"\"";
    return tag + "/>";
}

QByteArray nested(const QByteArray& open, const QByteArray& close, int levels)
{
    // All opens come first, then all closes: with 2 levels, "<a><a></a></a>".
    return open.repeated(levels) + close.repeated(levels);
}

// What a writer escapes, as a value in double quotes may hold it: every quote, "<", ">", "&" and
// the white space that a value normalises, as references; and as a text holds them.
const QByteArray c_escapedValue = "&quot;'&lt;>&amp;&#9;&#10;&#13;";
const QByteArray c_escapedText = "\"'&lt;>&amp;&#13;\t\n]]&gt;";

QByteArray eventOpen(const QByteArray& declarations)
{
    // The declarations go into the start tag of Event, so they are in scope for everything inside
    // it.
    return "<EventRaised ID=\"1\"><Event TYPE=\"LATHEWATCH_STATE\" GROUP=\"Plant\" "
           "DEVICE_TYPE=\"Lathewatch\" DEVICE_NAME=\"M7\"" +
           declarations + ">";
}

QByteArray stateElements(int status)
{
    return "<SERIALNO>" + c_serial.toUtf8() + "</SERIALNO><STATUS>" + number(status) + "</STATUS>";
}

QByteArray packetOpen(const QByteArray& attributes = QByteArray())
{
    return "<Packet SRC=\"" + c_machine.toUtf8() + "\"" + attributes + ">";
}

} // namespace

QVector<Shape> shapes()
{
    // The element name is c_names characters long. Each attribute name is c_names - 4 letters plus
    // four digits, so it is c_names long too and unique.
    const QByteArray longName(c_names, 'n');
    QByteArray longNames = "<" + longName;
    for (int i = 0; i < c_attributes; ++i)
        longNames += " " + QByteArray(c_names - 4, 'a') + number(i, 4) + "=\"\"";
    longNames += "/>";
    QByteArray attributes = "<a";
    for (int i = 0; i < c_attributes; ++i)
        attributes += " a" + number(i) + "=\"\"";
    attributes += "/>";
    // The declarations together come as close to the namespace character limit as integer division
    // allows.
    QByteArray everyDeclaration = "<a" + declared(c_declarations, c_scope / c_declarations);
    everyDeclaration += "/>";
    // sizeof counts the terminating zero, so this is c_names minus the six characters of "xmlns:".
    // The declaration's whole name is then exactly c_names characters: with c_names 64 the prefix
    // would be 58.
    const int prefixLength = c_names - int(sizeof "xmlns:") + 1;
    const QByteArray longPrefix(prefixLength - 4, 'p');
    QByteArray longPrefixes;
    for (int i = 0; i < c_declarations; ++i)
        longPrefixes += " xmlns:" + longPrefix + number(i, 4) + "=\"u" + number(i) + "\"";
    QByteArray longPrefixTag = "<s";
    // Attribute i uses declared prefix i % c_declarations, written with the same four digits, so
    // every attribute resolves through a long prefix.
    for (int i = 0; i < c_attributes; ++i)
        longPrefixTag += " " + longPrefix + number(i % c_declarations, 4) + ":a" +
                         number(i / c_declarations) + "=\"\"";
    longPrefixTag += "/>";
    QByteArray nestedDeclarations;
    // Each level declares one more prefix and keeps the ones above it in scope, so at the
    // innermost element the whole namespace budget is in use at once.
    for (int i = 0; i < c_declarations; ++i)
        nestedDeclarations += "<d xmlns:q" + number(i) + "=\"" +
                              QByteArray(c_scope / c_declarations - 4, 'u') + number(i, 4) + "\">";
    nestedDeclarations += QByteArray("</d>").repeated(c_declarations);
    // Leaves room for the four levels that Place::InEvent puts around the units.
    const int depth = OutsideXmlReader::c_maxDepth - c_levelsAround;

    // Each entry holds a name, the declarations that packet() places around the units, and the
    // unit itself. Rows refer to a shape by its index in this list.
    return {
        {QStringLiteral("siblings <a/>"), QByteArray(), "<a/>"},
        {QStringLiteral("%1 attributes per tag").arg(c_attributes), QByteArray(), attributes},
        {QStringLiteral("%1 URIs of %2 characters, attributes of one local name under each")
             .arg(c_declarations)
             .arg(c_scope / c_declarations),
         declared(c_declarations, c_scope / c_declarations), prefixedAttributes(c_declarations)},
        {QStringLiteral("%1 URIs of %2 characters, attributes of one local name under each")
             .arg(c_scope / c_uri)
             .arg(c_uri),
         declared(c_scope / c_uri, c_uri), prefixedAttributes(c_scope / c_uri)},
        {QStringLiteral("prefixed siblings <p0:a/> under a URI of %1 characters").arg(c_uri),
         declared(1, c_uri), "<p0:a/>"},
        {QStringLiteral("names of %1 characters").arg(c_names), QByteArray(), longNames},
        {QStringLiteral("%1 prefixes of %2 characters").arg(c_declarations).arg(prefixLength),
         longPrefixes, longPrefixTag},
        {QStringLiteral("%1 declarations on every element").arg(c_declarations), QByteArray(),
         everyDeclaration},
        {QStringLiteral("%1 nested elements, each declaring a namespace").arg(c_declarations),
         QByteArray(), nestedDeclarations},
        {QStringLiteral("elements nested %1 deep, again and again").arg(depth), QByteArray(),
         nested("<a>", "</a>", depth)},
        {QStringLiteral("values of every character a writer escapes"), QByteArray(),
         "<a v=\"" + c_escapedValue + "\" w='\"&apos;\"'/>"},
        {QStringLiteral("text of every character a writer escapes"), QByteArray(), c_escapedText},
        {QStringLiteral("text of double quotes"), QByteArray(), QByteArray(64, '"')},
        {QStringLiteral("text of \">\" and double quotes"), QByteArray(),
         QByteArray(">\"").repeated(32)},
        {QStringLiteral("character references"), QByteArray(), "&#x41;"},
        {QStringLiteral("comments"), QByteArray(), "<!---->"},
        {QStringLiteral("processing instructions"), QByteArray(), "<?p d?>"},
        {QStringLiteral("CDATA sections holding markup"), QByteArray(),
         "<![CDATA[<p0:a v=\"&amp;\"/>\"]]>"},
        {QStringLiteral("a mix under prefixes: comment, instruction, CDATA, escaped values"),
         declared(2, c_uri),
         "<p0:m p1:v=\"" + c_escapedValue + "\"><!-- c --><?i p1:d?><![CDATA[\"<>]]>" +
             c_escapedText + "<p1:e/></p0:m>"},
    };
}

QByteArray packet(const Shape& shape, Place place, int bytes, int status)
{
    QByteArray head;
    QByteArray tail;
    // BesideRecords puts the units in a Filler element before the event and the declarations on
    // that Filler. InEvent puts the declarations on Packet and the units after the state elements.
    // InAnswer puts the units in a NotificationList and carries no state event, so status is not
    // used there.
    switch (place) {
    case Place::BesideRecords:
        head = packetOpen() + "<Filler" + shape.declarations + ">";
        tail = "</Filler>" + eventOpen(QByteArray()) + stateElements(status) +
               "</Event></EventRaised></Packet>";
        break;
    case Place::InEvent:
        head = packetOpen(shape.declarations) + eventOpen(QByteArray()) + stateElements(status) +
               "<Filler>";
        tail = "</Filler></Event></EventRaised></Packet>";
        break;
    case Place::InAnswer:
        head = packetOpen(shape.declarations) + "<Response ID=\"Q1\"><NotificationList SERIAL=\"" +
               c_serial.toUtf8() + "\" TIME=\"2026-03-01T10:00:00\">";
        tail = "</NotificationList><Ack/></Response></Packet>";
        break;
    }
    // Fills up to the byte size, short by less than one unit. For 1 MiB with 250 bytes of head and
    // tail and the 4-byte "<a/>", that is 262081 units and 1048574 bytes. qMax keeps at least one
    // unit when head and tail alone exceed the size.
    const int units = qMax(1, (bytes - head.size() - tail.size()) / shape.unit.size());
    QByteArray text;
    // Reserving once keeps the unit loop from reallocating as the text grows toward 8 MiB.
    text.reserve(head.size() + units * shape.unit.size() + tail.size());
    text += head;
    for (int i = 0; i < units; ++i)
        text += shape.unit;
    return text + tail;
}

void addRows(const QVector<Place>& alsoAt)
{
    // The columns hold the shape's index and the place as an int, which packetOfRow turns back
    // into a packet.
    QTest::addColumn<int>("shape");
    QTest::addColumn<int>("mib");
    QTest::addColumn<int>("place");
    const auto where = [](Place place) {
        return place == Place::BesideRecords ? "beside the records"
               : place == Place::InEvent     ? "in an event"
                                             : "in an answer";
    };
    const QVector<Shape> all = shapes();
    for (int shape = 0; shape < all.size(); ++shape) {
        const QByteArray name = all.at(shape).name.toUtf8();
        // Every shape gets an event row at 1 MiB and at 8 MiB, plus one 1 MiB row for each place
        // in alsoAt. With alsoAt {BesideRecords}, that is three rows per shape.
        for (const int mib : {1, 8})
            QTest::addRow("%s, %d MiB in an event", name.constData(), mib)
                << shape << mib << int(Place::InEvent);
        for (const Place place : alsoAt)
            QTest::addRow("%s, 1 MiB %s", name.constData(), where(place))
                << shape << 1 << int(place);
    }
}

QByteArray packetOfRow(int shape, int mib, int place)
{
    // shapes() is rebuilt on each call in the same order, so the index taken from addRows picks
    // the same shape.
    return packet(shapes().at(shape), Place(place), mib * 1024 * 1024);
}

QByteArray statePacket(int status)
{
    // The smallest packet here: one state event with no units.
    return packetOpen() + eventOpen(QByteArray()) + stateElements(status) +
           "</Event></EventRaised></Packet>";
}

QByteArray longUriSiblings(int bytes, int siblings, int status)
{
    // Both the element and its attribute use prefix p, so each sibling needs the long URI
    // resolved.
    const QByteArray used = "<p:s p:v=\"1\"/>";
    const QByteArray inside = eventOpen(QByteArray()) + stateElements(status) +
                              used.repeated(siblings) + "</Event></EventRaised></Packet>";
    // The head is measured with an empty URI, so its length, the inside and the URI's characters
    // add up to the byte size. For bytes 1000, a head of 30 and an inside of 200, the URI is 770
    // characters long.
    const QByteArray head = packetOpen(" xmlns:p=\"\"");
    return packetOpen(" xmlns:p=\"" + QByteArray(bytes - head.size() - inside.size(), 'u') + "\"") +
           inside;
}

QByteArray longUris(int bytes, int status)
{
    QByteArray declarations;
    // There are 32 prefixes, each with a URI of 8000 letters plus its index. The tag's 256
    // attributes use local name i / 32 under prefix i % 32, so each local name appears under all
    // 32 prefixes.
    for (int i = 0; i < 32; ++i)
        declarations += " xmlns:p" + number(i) + "=\"" + QByteArray(8000, 'u') + number(i) + "\"";
    QByteArray tag = "<s";
    for (int i = 0; i < 256; ++i)
        tag += " p" + number(i % 32) + ":a" + number(i / 32) + "=\"\"";
    tag += "/>";
    const QByteArray head =
        packetOpen(declarations) + eventOpen(QByteArray()) + stateElements(status);
    const QByteArray tail = "</Event></EventRaised></Packet>";
    // The tag is repeated as often as it fits, so the packet falls short of the byte size by less
    // than one tag.
    return head + tag.repeated((bytes - head.size() - tail.size()) / tag.size()) + tail;
}

QByteArray seventeenLevels(int status)
{
    QByteArray open;
    QByteArray close;
    // Each level declares its own prefix and uses it. Building the closes with prepend puts them
    // in reverse order, so every close matches its open.
    for (int i = 0; i < 17; ++i) {
        open += "<n" + number(i) + ":l xmlns:n" + number(i) + "=\"urn:level:" + number(i) + "\">";
        close.prepend("</n" + number(i) + ":l>");
    }
    return packetOpen() + eventOpen(QByteArray()) + open + stateElements(status) + close +
           "</Event></EventRaised></Packet>";
}

// Returns the start of the element that holds the units and the position just past its end tag.
// sizeof includes the terminating zero, hence the -1. "<Event " with its space does not match
// "<EventRaised", and for InEvent the span covers the whole Event.
QPair<int, int> unitsElement(const QByteArray& packet, Place place)
{
    switch (place) {
    case Place::BesideRecords:
        return {packet.indexOf("<Filler"),
                packet.indexOf("</Filler>") + int(sizeof "</Filler>") - 1};
    case Place::InEvent:
        return {packet.indexOf("<Event "),
                packet.lastIndexOf("</Event>") + int(sizeof "</Event>") - 1};
    case Place::InAnswer:
        return {packet.indexOf("<NotificationList"),
                packet.lastIndexOf("</NotificationList>") + int(sizeof "</NotificationList>") - 1};
    }
    return {-1, -1};
}

} // namespace DqpPacketShapes
