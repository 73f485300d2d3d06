#pragma once

#include "kestrum/dqp/event.h"
#include "kestrum/dqp/response.h"

#include <QByteArray>
#include <QList>

// What the DQP transport hands on for one packet, read as it reads the packet of a frame, on the
// calling thread and without a socket; the request "Q1" to the machine of DqpPacketShapes is
// pending, as after LwDqp asked it for a list, so that an answer to it is read too.
struct TransportReading
{
    QList<Kestrum::DQP::Event> events;
    QList<Kestrum::DQP::Response> responses;

    static TransportReading of(const QByteArray& packet);
};
