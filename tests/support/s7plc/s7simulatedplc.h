#pragma once

// A simulated S7 PLC for the tests: ISO-on-TCP server that accepts the connection request,
// answers the communication setup with a chosen PDU size and serves reads of data blocks from
// byte arrays the test sets. It can misbehave on demand (see Fault).
//
// It serves each connection on a thread of its own, so it needs no event loop; every setter may
// be called while it runs and takes effect with the next request. To stand in for a PLC at an
// address a user configures, start it on s7TestAddress(N) port 102 (binding port 102 needs root);
// tests of the client alone use port 0 and the client's port seam.

#include <QByteArray>
#include <QCoreApplication>
#include <QHostAddress>
#include <QMetaType>
#include <QString>
#include <QVector>

#include <memory>

class S7FaultPlan;
class S7SimulatedPlcPrivate;

// The loopback address of this test process's simulated PLC N (1 to 254). Port 102 is the
// protocol's, so test processes that run side by side (ctest -j, or another checkout's tests on
// the same machine) keep apart by address: 127.X.Y.N, X.Y taken from the process's id.
inline QString s7TestAddress(int n)
{
    static const qint64 own = QCoreApplication::applicationPid() % (254 * 256);
    return QStringLiteral("127.%1.%2.%3").arg(1 + own / 256).arg(own % 256).arg(n);
}

class S7SimulatedPlc
{
public:
    enum class Fault
    {
        None,
        RefuseConnection,   // answers the connection request with a disconnect request
        SilentOnConnect,    // never answers the connection request
        RejectSetup,        // answers the setup with error class/code = parameter (0x8104 if 0)
        SilentOnRead,       // never answers a read
        CloseAfterRequests, // answers `parameter` reads per connection, closes on the next one
        DelayAnswer,        // waits `parameter` ms before each read answer
        ItemError,          // item return code = parameter (e.g. 0x05, 0x0A)
        JobError,           // header error class << 8 | code = parameter
        ShortAnswer,        // one byte fewer than asked
        OversizedAnswer,    // claims and carries `parameter` (2 if 0) bytes more than asked
        BadTpktLength,      // TPKT length field smaller than any valid frame
        ResetMidAnswer,     // sends half of the answer, then resets the connection
        FragmentedAnswer,   // valid answer split into COTP fragments of `parameter` (16 if 0) bytes
        CloseAfterAnswer,   // closes the connection after each read answer (resets it if parameter)
        DelayConnect,       // waits `parameter` ms before the connection confirm and setup answer
        Garbage,            // answers a read with bytes that are no ISO-on-TCP frame
        Silent,             // answers nothing: no connection request and no read
        AnswerInPieces,     // sends each read answer in 8 pieces, `parameter` ms apart
        SmallerPdu,         // offers `parameter` bytes of PDU at the setup (a fault plan's phase)
    };

    // What a connection request for another rack and slot than setRackSlot()'s gets.
    enum class WrongRackSlot
    {
        Refuse, // disconnect request
        Ignore, // no answer at all
    };

    struct Read
    {
        int db;
        int start;
        int size;
        // When the request came, in milliseconds of the monotonic clock (QDeadlineTimer's), and
        // whether it was served: answered with the data rather than with a fault or a refusal,
        // and not lost on the fault plan's link; and how long that link held the answer.
        qint64 atMs = 0;
        bool served = false;
        qint64 heldMs = 0;
        bool operator==(const Read& other) const
        {
            return db == other.db && start == other.start && size == other.size;
        }
    };

    S7SimulatedPlc();
    ~S7SimulatedPlc();

    S7SimulatedPlc(const S7SimulatedPlc&) = delete;
    S7SimulatedPlc& operator=(const S7SimulatedPlc&) = delete;

    // Listens on address and port (0 = any free port); false when that fails (see errorString).
    bool start(const QHostAddress& address = QHostAddress::LocalHost, quint16 port = 0);
    // Closes every connection and joins every thread. Also done by the destructor.
    void stop();
    quint16 port() const;
    QString errorString() const;

    // PDU size offered at setup (the PLC answers the smaller of this and what was asked).
    void setPduLength(int bytes);
    // Only connection requests for this rack and slot are accepted; any is until this is called.
    void setRackSlot(int rack, int slot, WrongRackSlot onWrong = WrongRackSlot::Refuse);
    void setDataBlock(int db, const QByteArray& bytes);
    // A number as the PLC holds it in a data block: big-endian, width bytes.
    static QByteArray bigEndian(quint64 value, int width);
    void setFault(Fault fault, int parameter = 0);
    // A fault of the reads of data block db alone (the first item's block decides); reads of
    // other blocks get setFault()'s. Fault::None takes the block's own fault away.
    void setBlockFault(int db, Fault fault, int parameter = 0);
    // Plays plan from now on, its times counted from this call: a request that a phase of it hits
    // gets the phase's fault instead of setFault()'s and setBlockFault()'s.
    void setFaultPlan(const S7FaultPlan& plan);

    // Every read item requested so far, in order, whatever the answer.
    QVector<Read> reads() const;
    void clearReads();
    // TCP connections accepted / communication setup requests received so far.
    int connectionCount() const;
    int setupCount() const;

private:
    std::unique_ptr<S7SimulatedPlcPrivate> d;
};

// Tests tabulate the faults.
Q_DECLARE_METATYPE(S7SimulatedPlc::Fault)
