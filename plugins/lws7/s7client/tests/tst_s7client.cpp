/*
 * Drives TS7Client end to end against an S7SimulatedPlc over loopback TCP. init starts a fresh PLC
 * whose DB5 holds a 3000-byte pattern and makes a client with 300 ms time-outs aimed at that PLC's
 * port. Faults are injected through setFault and setRackSlot. Each test then checks the returned
 * code, that the call ends within the shared test deadline, whether the connection survives, and
 * that the client recovers afterwards. The PLC records each read request as (DB, start, size), so
 * tests can check how a read is split into PDU-sized chunks and that a refused call sent nothing.
 */
#include "plugins/lws7/s7client/s7client.h"
#include "tests/support/s7plc/s7simulatedplc.h"
#include "tests/support/testdeadline.h"

#include <QtTest>

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using Fault = S7SimulatedPlc::Fault;
using Read = S7SimulatedPlc::Read;

namespace {

// Short, so the rows that run into a time-out finish quickly.
constexpr int c_timeoutMs = 300;

QByteArray pattern(int size)
{
    QByteArray bytes(size, '\0');
    for (int i = 0; i < size; ++i) {
        // The i / 256 term shifts each 256-byte block: byte 256 is (1792 + 1) & 0xFF = 1, not 0. A
        // chunk read at a wrong offset therefore never matches by chance.
        bytes[i] = static_cast<char>((i * 7 + i / 256) & 0xFF);
    }
    return bytes;
}

// A loopback port nobody listens on: bound once to get a free number, then released.
quint16 closedPort()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof local;
    ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length);
    ::close(fd);
    // Port 0 in the zeroed address let the kernel choose a free port; getsockname reports it in
    // network order.
    return ntohs(local.sin_port);
}

} // namespace

class TestS7Client : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void readsWholeBlockInPduSizedChunks_data();
    void readsWholeBlockInPduSizedChunks();
    void connectFailures_data();
    void connectFailures();
    void readFaults_data();
    void readFaults();
    void badParametersAreRefusedWithoutIo_data();
    void badParametersAreRefusedWithoutIo();
    void readWithoutConnectionIsRefused();
    void failedReadLeavesBufferUntouched();
    void stopEndsTheCallBetweenExchanges();
    void connectionClosedByThePlcIsNoLongerConnected_data();
    void connectionClosedByThePlcIsNoLongerConnected();
    void everyCodeHasItsOwnText();
    void reachesPlcOnIsoTcpPort();

private:
    void makeClient();
    int connectClient();

    // One PLC and one client per test function, replaced in init.
    std::unique_ptr<S7SimulatedPlc> m_plc;
    std::unique_ptr<TS7Client> m_client;
};

void TestS7Client::init()
{
    m_plc = std::make_unique<S7SimulatedPlc>();
    QVERIFY2(m_plc->start(), qPrintable(m_plc->errorString()));
    m_plc->setDataBlock(5, pattern(3000));
    makeClient();
}

void TestS7Client::cleanup()
{
    // The client goes first, while the PLC it may still be connected to is running.
    m_client.reset();
    m_plc.reset();
}

void TestS7Client::makeClient()
{
    m_client = std::make_unique<TS7Client>();
    m_client->SetRemotePort(m_plc->port());
    m_client->SetConnectTimeout(c_timeoutMs);
    m_client->SetRecvTimeout(c_timeoutMs);
}

int TestS7Client::connectClient()
{
    // Rack 0, slot 2, which every default PLC accepts.
    return m_client->ConnectTo("127.0.0.1", 0, 2);
}

void TestS7Client::readsWholeBlockInPduSizedChunks_data()
{
    QTest::addColumn<int>("pdu");
    QTest::addColumn<int>("fragment");
    QTest::addColumn<int>("start");
    QTest::addColumn<int>("size");
    QTest::addColumn<QVector<int>>("chunks");
    // At PDU 240 an answer carries 222 data bytes, so 500 = 222 + 222 + 56; PDU 480 carries 462,
    // and PDU 960 carries 942.
    QTest::newRow("240") << 240 << 0 << 100 << 500 << QVector<int>{222, 222, 56};
    QTest::newRow("480") << 480 << 0 << 100 << 1000 << QVector<int>{462, 462, 76};
    QTest::newRow("960") << 960 << 0 << 7 << 2000 << QVector<int>{942, 942, 116};
    QTest::newRow("exactly one PDU") << 240 << 0 << 0 << 222 << QVector<int>{222};
    QTest::newRow("two bytes") << 480 << 0 << 2998 << 2 << QVector<int>{2};
    // The PLC offers 2048, but the client keeps at most 960, so 1000 = 942 + 58.
    QTest::newRow("PLC offering more than asked")
        << 2048 << 0 << 0 << 1000 << QVector<int>{942, 58};
    // The PLC splits its answers into COTP fragments; the client must join them, and the chunking
    // stays the same.
    QTest::newRow("answers in COTP fragments") << 480 << 10 << 1 << 600 << QVector<int>{462, 138};
}

void TestS7Client::readsWholeBlockInPduSizedChunks()
{
    QFETCH(int, pdu);
    QFETCH(int, fragment);
    QFETCH(int, start);
    QFETCH(int, size);
    QFETCH(QVector<int>, chunks);
    m_plc->setPduLength(pdu);
    if (fragment > 0) {
        m_plc->setFault(Fault::FragmentedAnswer, fragment);
    }

    QCOMPARE(connectClient(), 0);
    QVERIFY(m_client->Connected());
    // The negotiated PDU is the smaller of the PLC's offer and 960.
    QCOMPARE(m_client->PDULength(), std::min(pdu, 960));

    // Filled with 0x55, so any byte the read failed to write shows up in the comparison.
    QByteArray buffer(size, '\x55');
    QCOMPARE(m_client->DBRead(5, start, size, buffer.data()), 0);
    QCOMPARE(buffer, pattern(3000).mid(start, size));

    QVector<Read> expected;
    int at = start;
    // Chunks are expected back to back from start, in order.
    for (int chunk : chunks) {
        expected.append({5, at, chunk});
        at += chunk;
    }
    QCOMPARE(m_plc->reads(), expected);
    QVERIFY(m_client->Connected());
}

void TestS7Client::connectFailures_data()
{
    QTest::addColumn<QString>("address");
    QTest::addColumn<int>("rack");
    QTest::addColumn<int>("slot");
    QTest::addColumn<bool>("listening");
    QTest::addColumn<int>("plcRack"); // -1: any rack and slot
    QTest::addColumn<bool>("ignoreWrongRackSlot");
    QTest::addColumn<Fault>("fault");
    QTest::addColumn<int>("error");

    const QString local = QStringLiteral("127.0.0.1");
    // closedPort gives a port with no listener, so the TCP connect is refused.
    QTest::newRow("refused") << local << 0 << 2 << false << -1 << false << Fault::None
                             << int(s7ErrTcpRefused);
    QTest::newRow("not an address") << QStringLiteral("plc.local") << 0 << 2 << true << -1 << false
                                    << Fault::None << int(s7ErrInvalidAddress);
    // Rack 8 and slot 32 lie outside what the client accepts and are refused as invalid
    // parameters.
    QTest::newRow("rack out of range")
        << local << 8 << 2 << true << -1 << false << Fault::None << int(s7ErrInvalidParams);
    QTest::newRow("slot out of range")
        << local << 0 << 32 << true << -1 << false << Fault::None << int(s7ErrInvalidParams);
    QTest::newRow("ISO connection refused")
        << local << 0 << 2 << true << -1 << false << Fault::RefuseConnection
        << int(s7ErrIsoConnectRefused);
    // The PLC expects rack 0, slot 2; asking for slot 3 is refused at the ISO connection.
    QTest::newRow("wrong rack and slot refused")
        << local << 0 << 3 << true << 0 << false << Fault::None << int(s7ErrIsoConnectRefused);
    // Told to ignore a wrong rack and slot, the PLC gives no answer, so the client runs into its
    // receive time-out.
    QTest::newRow("wrong rack and slot ignored")
        << local << 1 << 2 << true << 0 << true << Fault::None << int(s7ErrTcpRecvTimeout);
    QTest::newRow("silent peer") << local << 0 << 2 << true << -1 << false << Fault::SilentOnConnect
                                 << int(s7ErrTcpRecvTimeout);
    // s7MakeError combines the base code with the 0x8104 the PLC rejected the setup with.
    QTest::newRow("setup rejected") << local << 0 << 2 << true << -1 << false << Fault::RejectSetup
                                    << s7MakeError(s7ErrNegotiatePdu, 0x8104);
}

void TestS7Client::connectFailures()
{
    QFETCH(QString, address);
    QFETCH(int, rack);
    QFETCH(int, slot);
    QFETCH(bool, listening);
    QFETCH(int, plcRack);
    QFETCH(bool, ignoreWrongRackSlot);
    QFETCH(Fault, fault);
    QFETCH(int, error);
    if (!listening) {
        m_client->SetRemotePort(closedPort());
    }
    if (plcRack >= 0) {
        m_plc->setRackSlot(plcRack, 2,
                           ignoreWrongRackSlot ? S7SimulatedPlc::WrongRackSlot::Ignore
                                               : S7SimulatedPlc::WrongRackSlot::Refuse);
    }
    m_plc->setFault(fault);

    QElapsedTimer timer;
    timer.start();
    const int result = m_client->ConnectTo(address.toUtf8().constData(), rack, slot);
    QCOMPARE(result, error);
    // Without the time-out the attempt never ends; the margin is for a busy machine.
    QVERIFY2(timer.elapsed() < CorvaneTest::deadline(), "the time-out bounds the attempt");
    // Every failure leaves the client disconnected, with PDU length 0, and reads refused as not
    // connected.
    QVERIFY(!m_client->Connected());
    QCOMPARE(m_client->PDULength(), 0);
    QByteArray buffer(2, '\0');
    QCOMPARE(m_client->DBRead(5, 0, 2, buffer.data()), int(s7ErrNotConnected));

    // Once the PLC behaves, the same client connects.
    m_plc->setFault(Fault::None);
    // -1, -1 returns the PLC to accepting any rack and slot.
    m_plc->setRackSlot(-1, -1);
    // Undoes the closed port of the refused row.
    m_client->SetRemotePort(m_plc->port());
    QCOMPARE(connectClient(), 0);
    QCOMPARE(m_client->DBRead(5, 0, 2, buffer.data()), 0);
}

void TestS7Client::readFaults_data()
{
    QTest::addColumn<Fault>("fault");
    QTest::addColumn<int>("parameter");
    QTest::addColumn<int>("db");
    QTest::addColumn<int>("error");
    QTest::addColumn<bool>("staysConnected");
    QTest::addColumn<int>("pdu");

    // The meaning of the parameter column depends on the fault: a delay in ms, a request count,
    // extra bytes, or a PLC code.
    QTest::newRow("silent peer") << Fault::SilentOnRead << 0 << 5 << int(s7ErrTcpRecvTimeout)
                                 << false << 480;
    QTest::newRow("answer later than the time-out")
        << Fault::DelayAnswer << 3 * c_timeoutMs << 5 << int(s7ErrTcpRecvTimeout) << false << 480;
    QTest::newRow("closed") << Fault::CloseAfterRequests << 0 << 5 << int(s7ErrTcpClosed) << false
                            << 480;
    QTest::newRow("closed after the first of two chunks")
        << Fault::CloseAfterRequests << 1 << 5 << int(s7ErrTcpClosed) << false << 480;
    QTest::newRow("reset mid-answer")
        << Fault::ResetMidAnswer << 0 << 5 << int(s7ErrTcpReset) << false << 480;
    QTest::newRow("bad TPKT length")
        << Fault::BadTpktLength << 0 << 5 << int(s7ErrIsoBadTpkt) << false << 480;
    QTest::newRow("short answer") << Fault::ShortAnswer << 0 << 5 << int(s7ErrShortAnswer) << false
                                  << 480;
    // At PDU 960 the 600 bytes come back in one chunk; 2 extra bytes still fit in the PDU and are
    // caught as more than asked.
    QTest::newRow("more bytes than asked")
        << Fault::OversizedAnswer << 2 << 5 << int(s7ErrOversizedAnswer) << false << 960;
    // 400 extra bytes overrun the 960-byte PDU itself, which is caught at the ISO layer first.
    QTest::newRow("more bytes than the PDU holds")
        << Fault::OversizedAnswer << 400 << 5 << int(s7ErrIsoTooLarge) << false << 960;
    // Errors the PLC reports in its answer leave the connection usable; transport and framing
    // errors drop it.
    QTest::newRow("address out of range")
        << Fault::ItemError << 0x05 << 5 << int(s7ErrPlcAddressOutOfRange) << true << 480;
    QTest::newRow("item not available")
        << Fault::ItemError << 0x0A << 5 << int(s7ErrPlcItemNotAvailable) << true << 480;
    QTest::newRow("access denied")
        << Fault::ItemError << 0x03 << 5 << int(s7ErrPlcAccessDenied) << true << 480;
    // An item code with no code of its own is kept as detail in s7ErrPlcItemError.
    QTest::newRow("other item code")
        << Fault::ItemError << 0x42 << 5 << s7MakeError(s7ErrPlcItemError, 0x42) << true << 480;
    QTest::newRow("job rejected") << Fault::JobError << 0x8500 << 5
                                  << s7MakeError(s7ErrPlcJobError, 0x8500) << true << 480;
    // DB 6 was never set on the PLC, so it reports the item as not available.
    QTest::newRow("unknown block")
        << Fault::None << 0 << 6 << int(s7ErrPlcItemNotAvailable) << true << 480;
}

void TestS7Client::readFaults()
{
    QFETCH(Fault, fault);
    QFETCH(int, parameter);
    QFETCH(int, db);
    QFETCH(int, error);
    QFETCH(bool, staysConnected);
    QFETCH(int, pdu);
    m_plc->setPduLength(pdu);
    QCOMPARE(connectClient(), 0);
    m_plc->setFault(fault, parameter);

    // Two chunks at a PDU size of 480, one at 960.
    QByteArray buffer(600, '\0');
    QElapsedTimer timer;
    timer.start();
    const int result = m_client->DBRead(db, 10, buffer.size(), buffer.data());
    QCOMPARE(result, error);
    QVERIFY2(timer.elapsed() < CorvaneTest::deadline(), "the time-out bounds the read");
    QCOMPARE(m_client->Connected(), staysConnected);
    const std::string text = CliErrorText(result);
    // rfind at position 0 tests the prefix: every code returned must have its own text, not the
    // unknown fallback.
    QVERIFY2(text.rfind("Unknown", 0) != 0, text.c_str());

    // The client recovers: reconnect when the connection went, then read.
    m_plc->setFault(Fault::None);
    // A reconnect happens only when the failure dropped the connection.
    if (!m_client->Connected()) {
        QCOMPARE(connectClient(), 0);
    }
    QCOMPARE(m_client->DBRead(5, 10, buffer.size(), buffer.data()), 0);
    QCOMPARE(buffer, pattern(3000).mid(10, buffer.size()));
}

void TestS7Client::badParametersAreRefusedWithoutIo_data()
{
    QTest::addColumn<int>("db");
    QTest::addColumn<int>("start");
    QTest::addColumn<int>("size");
    QTest::addColumn<bool>("withBuffer");
    QTest::newRow("negative start") << 5 << -1 << 2 << true;
    // A read of zero bytes counts as invalid, like a negative size.
    QTest::newRow("size 0") << 5 << 0 << 0 << true;
    QTest::newRow("negative size") << 5 << 0 << -4 << true;
    QTest::newRow("DB 0") << 0 << 0 << 2 << true;
    QTest::newRow("negative DB") << -5 << 0 << 2 << true;
    QTest::newRow("DB past 65535") << 65536 << 0 << 2 << true;
    // In both rows the last byte asked for is 0x200000: 0x200000 + 1 - 1, and 0x1FFFFF + 2 - 1.
    QTest::newRow("start past the address range") << 5 << 0x200000 << 1 << true;
    QTest::newRow("end past the address range") << 5 << 0x1FFFFF << 2 << true;
    QTest::newRow("no buffer") << 5 << 0 << 2 << false;
}

void TestS7Client::badParametersAreRefusedWithoutIo()
{
    QFETCH(int, db);
    QFETCH(int, start);
    QFETCH(int, size);
    QFETCH(bool, withBuffer);
    QCOMPARE(connectClient(), 0);
    QByteArray buffer(8, '\0');
    QCOMPARE(m_client->DBRead(db, start, size, withBuffer ? buffer.data() : nullptr),
             int(s7ErrInvalidParams));
    // The PLC saw no read at all, so the check happens before anything is sent.
    QVERIFY(m_plc->reads().isEmpty());
    QVERIFY(m_client->Connected());
}

void TestS7Client::readWithoutConnectionIsRefused()
{
    QByteArray buffer(2, '\0');
    QCOMPARE(m_client->DBRead(5, 0, 2, buffer.data()), int(s7ErrNotConnected));
    QCOMPARE(connectClient(), 0);
    QCOMPARE(m_client->Disconnect(), 0);
    QVERIFY(!m_client->Connected());
    QCOMPARE(m_client->DBRead(5, 0, 2, buffer.data()), int(s7ErrNotConnected));
    QVERIFY(m_plc->reads().isEmpty());
}

void TestS7Client::failedReadLeavesBufferUntouched()
{
    // The second of two chunks fails: nothing of the first may reach the caller.
    m_plc->setPduLength(240);
    QCOMPARE(connectClient(), 0);
    QByteArray buffer(400, '\x55');
    // At PDU 240 the first chunk, 2700 to 2921, succeeds. The second chunk, 178 bytes from 2922,
    // passes the end of the 3000-byte DB, and the PLC reports the address as out of range.
    QCOMPARE(m_client->DBRead(5, 2700, buffer.size(), buffer.data()),
             int(s7ErrPlcAddressOutOfRange));
    // Both chunks went out, so the first really had arrived before the failure.
    QCOMPARE(m_plc->reads().size(), 2);
    QCOMPARE(buffer, QByteArray(400, '\x55'));
}

// Every point at which a stop can come: the client sends nothing more once its stop check said
// so, whether that was before the connection request, before the setup or before any PDU of a
// read that spans ten, and the caller's buffer stays as it was.
void TestS7Client::stopEndsTheCallBetweenExchanges()
{
    // 2178 bytes at PDU 240 (222 data bytes an answer) take ten PDUs.
    const int size = 2178;
    const int pdus = 10;
    m_plc->setPduLength(240);
    m_plc->setDataBlock(7, pattern(size));
    // Two checks during connect (before the connection request and before the setup) and one
    // before each of PDUs 2 to 10; the first PDU goes out unchecked.
    const int checkPoints = 2 + (pdus - 1);
    for (int allowed = 0; allowed <= checkPoints; ++allowed) {
        const QByteArray row = "stop after " + QByteArray::number(allowed) + " checks";
        m_plc->clearReads();
        const int setupsBefore = m_plc->setupCount();
        // A fresh client each round, so the check counter and the connection start over.
        makeClient();
        int checks = 0;
        // The check returns true, meaning stop, from call allowed + 1 onwards.
        m_client->SetStopCheck([&checks, allowed] { return ++checks > allowed; });

        const int connected = connectClient();
        // With fewer than two passing checks the stop comes during connect: no setup and no read
        // reach the PLC.
        if (allowed < 2) {
            QVERIFY2(connected == s7ErrStopped, row.constData());
            QVERIFY2(!m_client->Connected(), row.constData());
            QVERIFY2(m_plc->setupCount() == setupsBefore, row.constData());
            QVERIFY2(m_plc->reads().isEmpty(), row.constData());
            continue;
        }
        QVERIFY2(connected == 0, row.constData());
        QVERIFY2(m_plc->setupCount() == setupsBefore + 1, row.constData());
        QByteArray buffer(size, '\x55');
        const int result = m_client->DBRead(7, 0, size, buffer.data());
        // After the two connect checks, PDU 1 goes out and each further passing check releases one
        // more. For example, allowed 4 gives PDUs 1 to 3, and check 5 stops the read.
        const int sent = allowed - 1;
        QVERIFY2(m_plc->reads().size() == std::min(sent, pdus), row.constData());
        if (sent >= pdus) {
            QVERIFY2(result == 0, row.constData());
            QVERIFY2(buffer == pattern(size), row.constData());
            QVERIFY2(m_client->Connected(), row.constData());
        } else {
            QVERIFY2(result == s7ErrStopped, row.constData());
            QVERIFY2(buffer == QByteArray(size, '\x55'), row.constData());
            // A stop in the middle of a read drops the connection.
            QVERIFY2(!m_client->Connected(), row.constData());
        }
        // The count includes the check that said stop; with no stop, all 11 checks run.
        QVERIFY2(checks == std::min(allowed + 1, checkPoints), row.constData());
    }
}

void TestS7Client::connectionClosedByThePlcIsNoLongerConnected_data()
{
    QTest::addColumn<Fault>("fault");
    QTest::addColumn<int>("parameter");
    QTest::addColumn<bool>("connected");
    QTest::newRow("PLC keeps the connection") << Fault::None << 0 << true;
    QTest::newRow("PLC closes after the answer") << Fault::CloseAfterAnswer << 0 << false;
    // Parameter 1 makes the PLC reset the connection instead of closing it.
    QTest::newRow("PLC resets after the answer") << Fault::CloseAfterAnswer << 1 << false;
}

void TestS7Client::connectionClosedByThePlcIsNoLongerConnected()
{
    QFETCH(Fault, fault);
    QFETCH(int, parameter);
    QFETCH(bool, connected);
    m_plc->setFault(fault, parameter);
    QCOMPARE(connectClient(), 0);
    QByteArray buffer(4, '\0');
    QCOMPARE(m_client->DBRead(5, 0, buffer.size(), buffer.data()), 0);
    if (connected) {
        QVERIFY(m_client->Connected());
        QCOMPARE(m_client->DBRead(5, 0, buffer.size(), buffer.data()), 0);
        return;
    }
    // The close arrives after the answer, so the check is retried until Connected() turns false,
    // without any further read.
    CORVANE_TRY_VERIFY(!m_client->Connected());
    // What a caller does when it is told: connect anew, and the read succeeds.
    QCOMPARE(connectClient(), 0);
    QCOMPARE(m_client->DBRead(5, 0, buffer.size(), buffer.data()), 0);
    // The original connection and the new one.
    QCOMPARE(m_plc->connectionCount(), 2);
}

void TestS7Client::everyCodeHasItsOwnText()
{
    const QVector<int> codes{
        s7ErrInvalidParams,
        s7ErrInvalidAddress,
        s7ErrNotConnected,
        s7ErrSocket,
        s7ErrStopped,
        s7ErrTcpRefused,
        s7ErrTcpConnectTimeout,
        s7ErrTcpConnectFailed,
        s7ErrTcpSend,
        s7ErrTcpRecvTimeout,
        s7ErrTcpReset,
        s7ErrTcpClosed,
        s7ErrTcpRecv,
        s7ErrIsoBadTpkt,
        s7ErrIsoBadCotp,
        s7ErrIsoConnectRefused,
        s7ErrIsoTooLarge,
        s7ErrNegotiatePdu,
        s7ErrBadAnswer,
        s7ErrShortAnswer,
        s7ErrOversizedAnswer,
        s7ErrPlcJobError,
        s7ErrPlcHardwareFault,
        s7ErrPlcAccessDenied,
        s7ErrPlcAddressOutOfRange,
        s7ErrPlcDataTypeNotSupported,
        s7ErrPlcDataTypeInconsistent,
        s7ErrPlcItemNotAvailable,
        s7MakeError(s7ErrPlcItemError, 0x42),
    };
    QCOMPARE(QString::fromStdString(CliErrorText(0)), QStringLiteral("OK"));
    QSet<QString> texts;
    for (int code : codes) {
        const QString text = QString::fromStdString(CliErrorText(code));
        QVERIFY2(!text.isEmpty() && !text.startsWith(QLatin1String("Unknown")), qPrintable(text));
        texts.insert(text);
    }
    // Equal counts mean no two codes share a text.
    QCOMPARE(texts.size(), codes.size());
    QCOMPARE(QString::fromStdString(CliErrorText(s7MakeError(s7ErrPlcJobError, 0x8500))),
             QStringLiteral("Request rejected by the PLC (error class 0x85, code 0x00)"));
    QCOMPARE(QString::fromStdString(CliErrorText(s7MakeError(s7ErrPlcItemError, 0x42))),
             QStringLiteral("PLC: item error (return code 0x42)"));
    // A socket error carries errno as detail, and the text names the cause in this process.
    QCOMPARE(QString::fromStdString(CliErrorText(s7MakeError(s7ErrSocket, EMFILE))),
             QStringLiteral("Cannot create a TCP socket: too many open files in this process"));
    QVERIFY(CliErrorText(0x7FF).rfind("Unknown error", 0) == 0);
    QVERIFY(CliErrorText(-1).rfind("Unknown error", 0) == 0);
    // s7ErrTcpReset takes no detail, so adding one makes the code unknown.
    QVERIFY(CliErrorText(s7MakeError(s7ErrTcpReset, 1)).rfind("Unknown error", 0) == 0);
}

void TestS7Client::reachesPlcOnIsoTcpPort()
{
    // What the datasource's tests do: a PLC of their own on a loopback address, port 102, and a
    // client that is told nothing but the address.
    S7SimulatedPlc plc;
    // Ports below 1024 need privilege on Linux, so the test skips instead of failing when it
    // cannot bind 102.
    if (!plc.start(QHostAddress(s7TestAddress(71)), 102)) {
        QSKIP(qPrintable(QStringLiteral("port 102 not available: ") + plc.errorString()));
    }
    plc.setDataBlock(1, QByteArray::fromHex("00ff38"));
    plc.setRackSlot(0, 1);
    TS7Client client;
    client.SetRecvTimeout(c_timeoutMs);
    // No SetRemotePort: this only succeeds if the client's default port is 102.
    QCOMPARE(client.ConnectTo(qPrintable(s7TestAddress(71)), 0, 1), 0);
    QByteArray buffer(2, '\0');
    QCOMPARE(client.DBRead(1, 1, 2, buffer.data()), 0);
    // DB1 read from byte 1 gives 0xff38, which is -200, as in the buffer test.
    QCOMPARE(s7::getIntAt(reinterpret_cast<const uint8_t*>(buffer.constData()), 2, 0).value_or(0),
             int16_t(-200));
}

QTEST_APPLESS_MAIN(TestS7Client)
#include "tst_s7client.moc"
