/*
 * Feeds one packet through a stack-built MessageHandler. A Get request "Q1" is registered first so
 * that an answer to it can be paired. Every event and response the handler signals while it
 * processes the packet is collected into the returned TransportReading.
 */
#include "transportreading.h"

#include "dqppacketshapes.h"
#include "kestrum/dqp/messagehandler_p.h"
#include "kestrum/dqp/recordaccess_p.h"
#include "kestrum/dqp/request_p.h"

TransportReading TransportReading::of(const QByteArray& packet)
{
    using namespace Kestrum::DQP;
    MessageHandler handler;
    Request pending(QStringLiteral("M7"), QStringLiteral("<NotificationList/>"), RequestType::Get);
    RecordAccess::d(pending)->id = QStringLiteral("Q1");
    RecordAccess::d(pending)->destination = DqpPacketShapes::c_machine;
    keepPendingRequest(&handler, pending);
    TransportReading reading;
    // The connections are made before processPacket, because the handler signals during that call.
    // Afterwards the handler and its connections go out of scope.
    QObject::connect(&handler, &MessageHandler::eventReceived,
                     [&reading](const Event& event) { reading.events << event; });
    QObject::connect(&handler, &MessageHandler::responseReceived,
                     [&reading](const Response& response) { reading.responses << response; });
    processPacket(&handler, packet);
    return reading;
}
