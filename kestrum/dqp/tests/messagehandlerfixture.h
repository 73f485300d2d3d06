/*
 * Gives the transport tests fixed addresses, builders for requests and raw packet bytes, a
 * Recorder that collects every handler signal, an AnswerReceiver for answers sent to a named slot,
 * and a Transport that owns the handler and its thread. Transport connects every signal before the
 * thread starts and queues setup only after that. Its destructor runs cleanup, stops the thread,
 * and only then deletes the handler. Tests send through named slots and then read the Recorder's
 * lists.
 */
#pragma once

// The DQP transport on a thread of its own, driven the way the connector drives it: slots
// invoked by name, signals received through queued connections on the test's thread.

#include "kestrum/dqp/messagehandler.h"
#include "kestrum/dqp/recordaccess_p.h"
#include "kestrum/dqp/request_p.h"

#include <QList>
#include <QObject>
#include <QStringList>
#include <QThread>

// Test code only: the records by their short names, as the slots and signals spell them.
using namespace Kestrum::DQP;

inline const QString c_own = QStringLiteral("Plant.Connector.c1");
inline const QString c_machine = QStringLiteral("Plant.Lathe.m1");
inline const QString c_critical = QStringLiteral("CRITICAL");

inline Request deviceRequest(const QString& id, const QString& dest, const QString& content,
                             QObject* receiver = nullptr, const QString& slot = QString())
{
    Request request(QStringLiteral("machine-1"), content, RequestType::Get, receiver, slot);
    RequestPrivate* r = RecordAccess::d(request);
    r->id = id;
    // The source is set only when there is a destination. An empty dest gives a request with null
    // source and destination, while dest c_machine gets c_own as its source.
    r->source = dest.isEmpty() ? QString() : c_own;
    r->destination = dest;
    return request;
}

inline QByteArray answerPacket(const QString& src, const QString& id, const QString& body)
{
    // The check is isNull, not isEmpty. QString() leaves out SRC entirely, while an empty but
    // non-null text writes SRC="".
    const QString srcAttribute = src.isNull() ? QString() : QStringLiteral(" SRC=\"%1\"").arg(src);
    // Every answer is addressed to c_own and ends with an Ack after the body.
    return QStringLiteral("<Packet%1 DEST=\"%2\"><Response ID=\"%3\">%4<Ack/></Response></Packet>")
        .arg(srcAttribute, c_own, id, body)
        .toUtf8();
}

inline QByteArray eventElement(const QString& type, const QString& body = QString())
{
    // The ID and the device are fixed, so tests vary only the type and the body.
    return QStringLiteral("<EventRaised ID=\"9\"><Event TYPE=\"%1\" GROUP=\"Plant\" "
                          "DEVICE_TYPE=\"Lathe\" DEVICE_NAME=\"m1\">%2</Event></EventRaised>")
        .arg(type, body)
        .toUtf8();
}

// What the handler reports, collected on the test's thread.
class Recorder : public QObject
{
    Q_OBJECT
public:
    // One entry per signal in arrival order, which lets tests check the order across different
    // signals.
    QStringList log;
    QList<Request> requests;
    QList<Response> responses;
    QList<Event> events;
    QList<RequestSequence> requestSequences;
    QList<ResponseSequence> responseSequences;
    QList<int> errors;

public slots:
    void onEstablished() { log << QStringLiteral("established"); }
    void onClosed() { log << QStringLiteral("closed"); }
    void onError(int code, const QString& text)
    {
        errors << code;
        // The text is reduced to whether it was present, so tests do not depend on its wording.
        log << QStringLiteral("error %1")
                   .arg(text.isEmpty() ? QStringLiteral("without text")
                                       : QStringLiteral("with text"));
    }
    void onDeviceConnected(const QString& path, const QString& identification)
    {
        log << QStringLiteral("deviceConnected %1 %2").arg(path, identification);
    }
    void onDeviceDisconnected(const QString& path, const QString& identification)
    {
        log << QStringLiteral("deviceDisconnected %1 %2").arg(path, identification);
    }
    void onShutdown() { log << QStringLiteral("shutdown"); }
    void onCommunicatorRequest(const Request& request)
    {
        requests << request;
        log << QStringLiteral("communicatorRequest %1").arg(request.id());
    }
    void onRequest(const Request& request)
    {
        requests << request;
        log << QStringLiteral("request %1").arg(request.id());
    }
    void onResponse(const Response& response)
    {
        responses << response;
        log << QStringLiteral("response %1").arg(response.id());
    }
    void onEvent(const Event& event)
    {
        events << event;
        log << QStringLiteral("event %1").arg(event.type());
    }
    void onRequestSequence(const RequestSequence& sequence)
    {
        requestSequences << sequence;
        log << QStringLiteral("requestSequence %1").arg(sequence.id());
    }
    void onResponseSequence(const ResponseSequence& sequence)
    {
        responseSequences << sequence;
        log << QStringLiteral("responseSequence %1").arg(sequence.id());
    }
};

// An object that names itself as the receiver of an answer.
class AnswerReceiver : public QObject
{
    Q_OBJECT
public:
    QList<Response> answers;
    QList<ResponseSequence> sequenceAnswers;
public slots:
    void onAnswer(Kestrum::DQP::Response response) { answers << response; }
    void onSequenceAnswer(Kestrum::DQP::ResponseSequence answer) { sequenceAnswers << answer; }
};

// The handler on its own thread, as the connector runs it.
class Transport
{
public:
    // Created without a parent, since moveToThread refuses an object that has one. The recorder
    // stays on the test's thread.
    Transport() : handler(new MessageHandler)
    {
        handler->moveToThread(&thread);
        // The handler lives on another thread, so these default connections are queued. The
        // recorder sees signals only while the test's event loop runs.
        QObject::connect(handler, &MessageHandler::connectionEstablised, &recorder,
                         &Recorder::onEstablished);
        QObject::connect(handler, &MessageHandler::connectionClosed, &recorder,
                         &Recorder::onClosed);
        QObject::connect(handler, &MessageHandler::connectionError, &recorder, &Recorder::onError);
        QObject::connect(handler, &MessageHandler::deviceConnected, &recorder,
                         &Recorder::onDeviceConnected);
        QObject::connect(handler, &MessageHandler::deviceDisconnected, &recorder,
                         &Recorder::onDeviceDisconnected);
        QObject::connect(handler, &MessageHandler::shutdown, &recorder, &Recorder::onShutdown);
        QObject::connect(handler, &MessageHandler::communicatorRequestReceived, &recorder,
                         &Recorder::onCommunicatorRequest);
        QObject::connect(handler, &MessageHandler::requestReceived, &recorder,
                         &Recorder::onRequest);
        QObject::connect(handler, &MessageHandler::responseReceived, &recorder,
                         &Recorder::onResponse);
        QObject::connect(handler, &MessageHandler::eventReceived, &recorder, &Recorder::onEvent);
        QObject::connect(handler, &MessageHandler::requestSequenceReceived, &recorder,
                         &Recorder::onRequestSequence);
        QObject::connect(handler, &MessageHandler::responseSequenceReceived, &recorder,
                         &Recorder::onResponseSequence);
        thread.start();
        // Queued after start, so setup runs on the handler's thread.
        QMetaObject::invokeMethod(handler, "setup", Qt::QueuedConnection);
    }

    ~Transport()
    {
        // Blocking, so cleanup finishes on the handler's thread before its loop is told to quit.
        QMetaObject::invokeMethod(handler, "cleanup", Qt::BlockingQueuedConnection);
        thread.quit();
        thread.wait();
        // Deleted only after wait returns, when the thread no longer runs any code of the handler.
        delete handler;
    }

    void connectTo(const QString& host, quint16 port)
    {
        // Queued without waiting, so this returns before the slot has run.
        QMetaObject::invokeMethod(handler, "connectToHost", Qt::QueuedConnection,
                                  Q_ARG(QString, host), Q_ARG(ushort, port));
    }

    void disconnect()
    {
        QMetaObject::invokeMethod(handler, "disconnectFromHost", Qt::BlockingQueuedConnection);
    }

    // A send slot invoked by name, blocking, with the result flag.
    template <typename Record>
    bool send(const char* slot, const char* typeName, const Record& record)
    {
        // The slot reports through the bool pointer. Blocking keeps both result and record alive
        // until the slot returns.
        bool result = false;
        const bool invoked =
            QMetaObject::invokeMethod(handler, slot, Qt::BlockingQueuedConnection,
                                      QGenericArgument(typeName, &record), Q_ARG(bool*, &result));
        // False both when the slot could not be invoked, for a wrong name or type, and when the
        // slot reported failure.
        return invoked && result;
    }
    bool sendRequest(const Request& request) { return send("sendRequest", "Request", request); }

    // Queued signals from the handler arrive here on the test's thread.
    Recorder recorder;
    QThread thread;
    MessageHandler* handler;
};
