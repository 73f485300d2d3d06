// Feeds arbitrary packets, or arbitrary framed byte streams cut into pieces, through the DQP
// transport's packet reading, with requests and a sequence pending as after our own sends, and
// checks what it promises: nothing the peer sends adds to the pending tables, every frame is
// read whole, and no text of a record it hands on holds an entity's replacement text, which only
// a document type declaration past the refusal could have given; nor does this system's reader
// report a DTD token for a packet or a record's content. What a record keeps of the packet is
// never longer than the packet plus what RecordText may add, and passes the reader's check
// again.
//
// First byte: bit 0 clear: the rest is one packet, carrying (bits 1-2) up to three data blocks;
// bit 0 set: the rest is a byte stream in pieces of (bits 1-7) + 1 bytes, as a socket gives it.

#include "kestrum/dqp/framereader.h"
#include "kestrum/dqp/messagehandler.h"
#include "kestrum/dqp/messagehandler_p.h"
#include "kestrum/dqp/recordaccess_p.h"
#include "kestrum/dqp/recordtext_p.h"
#include "kestrum/dqp/request_p.h"
#include "kestrum/dqp/requestsequence_p.h"
#include "kestrum/eventmanager.h"
#include "streamdevice.h"
#include "tests/support/expandedentity.h"

#include <QByteArray>
#include <QList>

#include <cstdint>
#include <cstdlib>

using namespace Kestrum::DQP;

namespace {
const QString c_device = QStringLiteral("Plant.Lathe.m1");

void check(bool condition)
{
    if (!condition)
        std::abort();
}

// The bytes of the packet being read.
int g_packetBytes = 0;

// A text a record keeps of the packet: within the packet's size and what may be added to stand
// on its own, and read by this system's reader as its source was.
void refuseGrownCopy(const QString& copy)
{
    check(copy.size() <= g_packetBytes + Kestrum::DQP::RecordText::c_maxAddedCharacters);
    check(Kestrum::OutsideXmlReader::refusal(copy) == Kestrum::OutsideXmlReader::Refusal::None);
}

void quiet(QtMsgType, const QMessageLogContext&, const QString& message)
{
    refuseExpandedEntity({message});
}

Request pending(const QString& id, const QString& destination)
{
    Request request(QStringLiteral("m1"), QStringLiteral("<List/>"), RequestType::Get);
    RecordAccess::d(request)->id = id;
    RecordAccess::d(request)->destination = destination;
    return request;
}

void checkRecord(const Request& request)
{
    refuseExpandedEntity(
        {request.id(), request.source(), request.destination(), request.content()});
    refuseDtdToken(request.content());
    refuseGrownCopy(request.content());
}

void checkRecord(const Response& response)
{
    refuseExpandedEntity(QStringList{response.id(), response.source(), response.destination(),
                                     response.content(), response.error()} +
                         response.errorMessages());
    refuseDtdToken(response.content());
    refuseGrownCopy(response.content());
    refuseGrownCopy(response.error());
}

void checkRecord(const Event& event)
{
    refuseExpandedEntity(
        {event.id(), event.type(), event.subtype(), event.source(), event.content()});
    refuseDtdToken(event.content());
    refuseGrownCopy(event.content());
}

void checkRecord(const RequestSequence& sequence)
{
    refuseExpandedEntity({sequence.id(), sequence.source(), sequence.destination()});
    for (const Request& request : sequence.requestList())
        checkRecord(request);
}

void checkRecord(const ResponseSequence& sequence)
{
    refuseExpandedEntity(
        QStringList{sequence.id(), sequence.source(), sequence.destination(), sequence.error()} +
        sequence.errorMessages());
    for (const Response& response : sequence.responses())
        checkRecord(response);
}

// Every record and announcement the handler hands on is looked at as it leaves.
void checkWhatLeaves(MessageHandler* handler)
{
    const auto announcement = [](const QString& path, const QString& identification) {
        refuseExpandedEntity({path, identification});
        refuseGrownCopy(identification);
    };
    QObject::connect(handler, &MessageHandler::deviceConnected, announcement);
    QObject::connect(handler, &MessageHandler::deviceDisconnected, announcement);
    QObject::connect(handler, &MessageHandler::communicatorRequestReceived,
                     [](const Request& request) { checkRecord(request); });
    QObject::connect(handler, &MessageHandler::requestReceived,
                     [](const Request& request) { checkRecord(request); });
    QObject::connect(handler, &MessageHandler::responseReceived,
                     [](const Response& response) { checkRecord(response); });
    QObject::connect(handler, &MessageHandler::eventReceived,
                     [](const Event& event) { checkRecord(event); });
    QObject::connect(handler, &MessageHandler::requestSequenceReceived,
                     [](const RequestSequence& sequence) { checkRecord(sequence); });
    QObject::connect(handler, &MessageHandler::responseSequenceReceived,
                     [](const ResponseSequence& sequence) { checkRecord(sequence); });
}

int pendingCount(const MessageHandlerPrivate* d)
{
    int count = 0;
    for (const auto& requests : d->pendingRequests)
        count += requests.size();
    for (const auto& sequences : d->pendingSequences)
        count += sequences.size();
    return count;
}
} // namespace

// The transport is compiled in for coverage while the library supplies the event hub, so its
// meta-object exists twice on purpose; nothing connects to either copy.
extern "C" const char* __asan_default_options()
{
    return "detect_odr_violation=0";
}

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    qInstallMessageHandler(quiet);
    // Nothing dispatches the hub's records here; they would only pile up.
    Kestrum::EventManager::setLogEvents(false);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    const uint8_t control = data[0];
    const QByteArray rest(reinterpret_cast<const char*>(data + 1), int(size - 1));

    MessageHandler handler;
    checkWhatLeaves(&handler);
    MessageHandlerPrivate* d = MessageHandlerPrivate::get(&handler);
    d->pendingRequests[c_device].insert(QStringLiteral("1"),
                                        pending(QStringLiteral("1"), c_device));
    d->pendingRequests[QStringLiteral("communicator")].insert(
        QStringLiteral("1"), pending(QStringLiteral("1"), QString()));
    RequestSequence sequence;
    sequence.addRequest(pending(QStringLiteral("2.1"), c_device));
    sequence.addRequest(pending(QStringLiteral("2.2"), c_device));
    RecordAccess::d(sequence)->id = QStringLiteral("2");
    RecordAccess::d(sequence)->destination = c_device;
    d->pendingSequences[c_device].insert(QStringLiteral("2"), sequence);
    const int before = pendingCount(d);

    if ((control & 1) == 0) {
        QList<QByteArray> blocks;
        for (int i = 0; i < ((control >> 1) & 3); ++i)
            blocks.append(QByteArray(i, 'b'));
        refuseDtdToken(rest);
        g_packetBytes = rest.size();
        d->processReceiveBuffer(rest, blocks);
    } else {
        const int piece = 1 + (control >> 1);
        StreamDevice device;
        for (int at = 0; at < rest.size(); at += piece) {
            device.push(rest.mid(at, piece));
            while (d->reader.readFrame(&device)) {
                refuseDtdToken(d->reader.packet());
                g_packetBytes = d->reader.packet().size();
                d->processReceiveBuffer(d->reader.packet(), d->reader.dataBlocks());
            }
            check(device.pending() == 0);
        }
    }
    check(pendingCount(d) <= before);
    return 0;
}
