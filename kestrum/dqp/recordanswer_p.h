#pragma once

#include "kestrum/dqp/responsetype.h"

#include <QString>

class QXmlStreamReader;
class QXmlStreamWriter;

namespace Kestrum {
namespace DQP {

// The answer skeleton's addresses, taken from the request it answers: the same id and device id
// and receiver, source and destination swapped. Holds for a single request and a sequence alike.
template <typename AnswerPrivate, typename RequestPrivate>
void addressAnswer(AnswerPrivate& answer, const RequestPrivate& request)
{
    answer.id = request.id;
    answer.source = request.destination;
    answer.destination = request.source;
    answer.deviceID = request.deviceID;
    answer.receiver = request.receiver;
}

// The mark of an answer: an empty "Ack", or a "Nack" around the error. Anything but Ack, None
// included, goes out as a "Nack".
void writeAnswerMark(QXmlStreamWriter& writer, ResponseType type, const QString& error);

class RecordText;

// Takes the "Ack" or "Nack" element the reader stands on (names in any case) as the type, what a
// "Nack" holds into the error text. False for any other element, which stays unread.
bool readAnswerMark(QXmlStreamReader& reader, ResponseType* type, RecordText& error);

} // namespace DQP
} // namespace Kestrum
