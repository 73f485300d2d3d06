#pragma once

#include <QObject>

class QSocketNotifier;

// Turns SIGTERM and SIGINT into an orderly stop. The handler only writes the signal's number
// into a pipe; a socket notifier on the main thread reads it and reports it from the event
// loop, where stopping is safe. The first signal also gives both signals back their default
// action, so a second one ends the process at once even when the shutdown hangs, and starts
// the stop's deadline (StopDeadline), so the shutdown ends even without a second one.
// One instance per process.
class SignalStop : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY(SignalStop)

public:
    explicit SignalStop(QObject* parent = nullptr);
    // Gives both signals back their default action.
    ~SignalStop() override;

    // False when the pipe or the handlers could not be set up (logged); the signals then keep
    // their default action.
    bool isInstalled() const;

    static QString signalName(int signalNumber);

signals:
    void stopRequested(int signalNumber);

private slots:
    void onSignal();

private:
    int readFd = -1;
    int writeFd = -1;
    QSocketNotifier* notifier = nullptr;
};
