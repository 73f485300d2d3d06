// Feeds arbitrary packets, or arbitrary framed byte streams cut into pieces, through the DQP
// transport's packet reading, with requests and a sequence pending as after our own sends, and
// checks what it promises: nothing the peer sends adds to the pending tables, and every frame
// is read whole.
//
// First byte: bit 0 clear: the rest is one packet, carrying (bits 1-2) up to three data blocks;
// bit 0 set: the rest is a byte stream in pieces of (bits 1-7) + 1 bytes, as a socket gives it.

#include "kestrum/dqp/framereader.h"
#include "kestrum/dqp/messagehandler.h"
#include "kestrum/dqp/messagehandler_p.h"
#include "kestrum/dqp/recordaccess_p.h"
#include "kestrum/dqp/request_p.h"
#include "kestrum/dqp/requestsequence_p.h"
#include "kestrum/eventmanager.h"
#include "streamdevice.h"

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

void quiet(QtMsgType, const QMessageLogContext&, const QString&) {}

Request pending(const QString& id, const QString& destination)
{
    Request request(QStringLiteral("m1"), QStringLiteral("<List/>"), RequestType::Get);
    RecordAccess::d(request)->id = id;
    RecordAccess::d(request)->destination = destination;
    return request;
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
        d->processReceiveBuffer(rest, blocks);
    } else {
        const int piece = 1 + (control >> 1);
        StreamDevice device;
        for (int at = 0; at < rest.size(); at += piece) {
            device.push(rest.mid(at, piece));
            while (d->reader.readFrame(&device))
                d->processReceiveBuffer(d->reader.packet(), d->reader.dataBlocks());
            check(device.pending() == 0);
        }
    }
    check(pendingCount(d) <= before);
    return 0;
}
