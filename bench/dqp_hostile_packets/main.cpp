// DQP packets from a hostile communicator through the real program: LwDqp and the recording fake
// target, against the stand-in DQP communicator, with a machine whose state events reach the
// target. Prints
//  - for every form a peer can give a state event whose serial number is an entity reference
//    (see HostileDeclarations::byteForms; an entity bomb among them, and one of 1.8 MB), whether
//    entity text showed anywhere (console, log file) and whether the next state event arrived on
//    the same connection; then the program's peak resident memory;
//  - for packets that cost the reader most (100,000 attributes on one tag, and the slowest forms
//    under the bounds, each about 16 MiB), the time until the next state event arrived;
//  - the time from SIGTERM to the program's end, and its exit code: 5 s after a packet with
//    200,000 attributes, and while the transport reads the slowest packet under the bounds.
// Run by hand on a build without sanitizers, never by ctest:
//   build-rel/bin/dqp_hostile_packets
#include "bench/procstatus.h"
#include "hostiledeclarations.h"
#include "standindqpcommunicator.h"
#include "tests/support/e2e/corvanerun.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QThread>

#include <csignal>
#include <cstdio>
#include <functional>

namespace {

const QString c_machine = QStringLiteral("Plant.Lathewatch.M7");
const int c_waitMs = 600000;
// Just within the 16 MiB a packet may hold.
const int c_packetBytes = 16 * 1024 * 1024 - 4096;

QString mb(long kb)
{
    return QStringLiteral("%1 MB").arg(double(kb) * 1024.0 / 1e6, 0, 'f', 1);
}

QByteArray eventElement(const QString& content)
{
    return QStringLiteral("<EventRaised ID=\"1\"><Event TYPE=\"LATHEWATCH_STATE\" GROUP=\"Plant\" "
                          "DEVICE_TYPE=\"Lathewatch\" DEVICE_NAME=\"M7\">%1</Event></EventRaised>")
        .arg(content)
        .toUtf8();
}

QByteArray packet(const QByteArray& inside, const QByteArray& attributes = QByteArray())
{
    return "<Packet SRC=\"" + c_machine.toUtf8() + "\"" + attributes + ">" + inside + "</Packet>";
}

QByteArray filled(const QByteArray& head, const QByteArray& unit, const QByteArray& tail)
{
    const int count = (c_packetBytes - head.size() - tail.size()) / unit.size();
    return head + unit.repeated(count) + tail;
}

class Bench
{
public:
    Bench()
    {
        require(communicator.listen(), "the stand-in does not listen");
        run.setValue("core/log", "*.debug=false");
        run.setValue("dqp/host", "127.0.0.1");
        run.setValue("dqp/port", QString::number(communicator.port()));
        const QString folder = run.linkPlugins({CorvaneRun::pluginDir() + "/liblwdqp.so",
                                                CorvaneRun::testPluginDir() + "/libfaketarget.so"});
        require(run.start(folder), "the program does not start");
        require(waitUntil([this] {
                    return !communicator.packets("Request", "SubscribedEvents").isEmpty();
                }),
                "LwDqp does not subscribe");
        communicator.announceDevice(c_machine, "1");
        require(nextStateArrives(), "the first state does not arrive");
    }

    ~Bench() { run.stop(); }

    // The states that reached the target so far.
    int arrived() { return run.output().count(QStringLiteral("fakeTarget received StateV1")); }

    // A state event of its own packet, then waits until it reached the target; the status
    // alternates, so the limit processor lets each one through.
    bool nextStateArrives()
    {
        const int before = arrived();
        status = status == 3 ? 4 : 3;
        communicator.sendPacket(packet(eventElement(
            QStringLiteral("<SERIALNO>S1</SERIALNO><STATUS>%1</STATUS>").arg(status))));
        return waitUntil([this, before] { return arrived() > before; });
    }

    bool waitUntil(const std::function<bool()>& done)
    {
        QElapsedTimer timer;
        timer.start();
        while (!done()) {
            if (timer.elapsed() > c_waitMs || !run.isRunning())
                return false;
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
            QThread::msleep(2);
        }
        return true;
    }

    // The milliseconds from sending the bytes, which hold `states` states of their own, until
    // the state behind them arrived; -1 when it did not.
    qint64 timeUntilNextState(const QByteArray& bytes, int states)
    {
        const int before = arrived();
        QElapsedTimer timer;
        timer.start();
        communicator.sendPacket(bytes);
        if (!nextStateArrives() ||
            !waitUntil([this, before, states] { return arrived() > before + states; }))
            return -1;
        return timer.elapsed();
    }

    static void require(bool ok, const char* what)
    {
        if (!ok) {
            std::fprintf(stderr, "dqp_hostile_packets: %s\n", what);
            std::exit(1);
        }
    }

    StandInDqpCommunicator communicator;
    CorvaneRun run;
    int status = 4;
};

void hostileForms()
{
    Bench bench;
    const long startKb = statusKb(bench.run.processId(), "VmHWM:");
    const QString event =
        QString::fromUtf8(eventElement("<SERIALNO>%1</SERIALNO><STATUS>5</STATUS>"));
    auto documents = HostileDeclarations::dtdDocuments(QStringLiteral("Packet"), event);
    // A bomb of 1.8 MB: its references alone would expand to 640 bytes each.
    QString references;
    for (int i = 0; i < 450000; ++i)
        references += QStringLiteral("&f;");
    documents.append({QStringLiteral("entity bomb of 1.8 MB"),
                      QStringLiteral("<!DOCTYPE Packet [<!ENTITY l \"LAUGH\"><!ENTITY e "
                                     "\"&l;&l;&l;&l;\"><!ENTITY f \"&e;&e;&e;&e;\">]><Packet>%1"
                                     "</Packet>")
                          .arg(event.arg(references))});
    int forms = 0;
    int missing = 0;
    for (const auto& document : documents) {
        for (const HostileDeclarations::Form& form :
             HostileDeclarations::byteForms(document.second)) {
            ++forms;
            bench.communicator.sendPacket(form.bytes);
            if (!bench.nextStateArrives()) {
                ++missing;
                std::printf("  next state missing after %s: %s\n", qPrintable(document.first),
                            qPrintable(form.name));
            }
        }
    }
    // The first of the largest form, split over three writes.
    const QByteArray largest = HostileDeclarations::declaring(QStringLiteral("UTF-8")).toUtf8() +
                               HostileDeclarations::codeUnits(documents.last().second, 2, false);
    const QByteArray framed = [&largest] {
        QByteArray frame("\x02\x01", 2);
        for (int shift = 24; shift >= 0; shift -= 8)
            frame += char((largest.size() >> shift) & 0xff);
        return frame + largest + "\x03";
    }();
    const int third = framed.size() / 3;
    bench.communicator.sendRaw(framed.left(third));
    QThread::msleep(50);
    bench.communicator.sendRaw(framed.mid(third, third));
    QThread::msleep(50);
    bench.communicator.sendRaw(framed.mid(2 * third));
    ++forms;
    if (!bench.nextStateArrives())
        ++missing;
    const long peakKb = statusKb(bench.run.processId(), "VmHWM:");
    const QString seen = bench.run.output() + bench.run.errorOutput() + bench.run.logText();
    std::printf("hostile forms: %d (each followed by a state event on the same connection)\n",
                forms);
    std::printf("  next state arrived after every form: %s (%d missing); connections: %d\n",
                missing == 0 ? "yes" : "no", missing, bench.communicator.connectionCount());
    std::printf("  entity text in console or log: %s\n",
                seen.contains(QStringLiteral("LAUGH")) ? "YES" : "none");
    std::printf("  peak resident memory: %s at the start, %s after all forms\n",
                qPrintable(mb(startKb)), qPrintable(mb(peakKb)));
}

QByteArray attributes(int count)
{
    QByteArray tag;
    for (int i = 0; i < count; ++i)
        tag += " a" + QByteArray::number(i) + "=\"1\"";
    return tag;
}

void slowPackets()
{
    Bench bench;
    const QByteArray state = eventElement("<SERIALNO>S1</SERIALNO><STATUS>5</STATUS>");
    struct Case
    {
        const char* name;
        QByteArray bytes;
        int states;
    };
    QByteArray namespaces;
    for (int i = 0; i < 32; ++i)
        namespaces += " xmlns:p" + QByteArray::number(i) + "=\"u\"";
    const QByteArray wide = "<a" + attributes(256) + "/>";
    const QVector<Case> cases = {
        {"100,000 attributes on one Event (refused)",
         packet("<EventRaised><Event TYPE=\"LATHEWATCH_STATE\"" + attributes(100000) +
                "/></EventRaised>"),
         0},
        {"elements <a/> beside the records",
         filled("<Packet SRC=\"Plant.Lathewatch.M7\">" + state + "<Filler>", "<a/>",
                "</Filler></Packet>"),
         1},
        {"elements <a/> in a state event's content (read by LwDqp too)",
         filled("<Packet SRC=\"Plant.Lathewatch.M7\">" + state.left(state.indexOf("</Event>")),
                "<a/>", "</Event></EventRaised></Packet>"),
         1},
        {"32 namespace declarations in scope, prefixed elements <p0:a/>",
         filled("<Packet SRC=\"Plant.Lathewatch.M7\"" + namespaces + ">" + state + "<Filler>",
                "<p0:a/>", "</Filler></Packet>"),
         1},
        {"tags of 256 attributes each",
         filled("<Packet SRC=\"Plant.Lathewatch.M7\">" + state + "<Filler>", wide,
                "</Filler></Packet>"),
         1},
        {"character references in a state event's content",
         filled("<Packet SRC=\"Plant.Lathewatch.M7\">" + state.left(state.indexOf("</Event>")) +
                    "<Note>",
                "&#x41;", "</Note></Event></EventRaised></Packet>"),
         1},
        {"comments beside the records",
         filled("<Packet SRC=\"Plant.Lathewatch.M7\">" + state, "<!---->", "</Packet>"), 1},
        {"elements nested 256 deep (the bound), again and again",
         filled("<Packet SRC=\"Plant.Lathewatch.M7\">" + state + "<Filler>",
                QByteArray("<a>").repeated(254) + QByteArray("</a>").repeated(254),
                "</Filler></Packet>"),
         1},
        {"elements nested 2,400,000 deep (refused)",
         [] {
             const int depth = (c_packetBytes - 100) / 7;
             return "<Packet SRC=\"Plant.Lathewatch.M7\"><Filler>" +
                    QByteArray("<a>").repeated(depth) + QByteArray("</a>").repeated(depth) +
                    "</Filler></Packet>";
         }(),
         0},
    };
    std::printf("packets that cost the reader most (time until the next state arrived):\n");
    for (const Case& c : cases) {
        const qint64 ms = bench.timeUntilNextState(c.bytes, c.states);
        std::printf("  %-64s %9d bytes %7lld ms\n", c.name, c.bytes.size(),
                    static_cast<long long>(ms));
    }
    std::printf("  peak resident memory: %s\n",
                qPrintable(mb(statusKb(bench.run.processId(), "VmHWM:"))));
}

// SIGTERM `delayMs` after the bytes were sent (or, with a negative delay, once the first state
// in them reached the target): the time to the program's end and its exit code.
void stopWhileBusy(const char* name, const QByteArray& bytes, int delayMs)
{
    Bench bench;
    const int before = bench.arrived();
    bench.communicator.sendPacket(bytes);
    if (delayMs >= 0)
        QThread::msleep(delayMs);
    else
        bench.waitUntil([&bench, before] { return bench.arrived() > before; });
    QElapsedTimer timer;
    timer.start();
    bench.run.sendSignal(SIGTERM);
    const int exitCode = bench.run.waitForFinished(c_waitMs);
    std::printf("  %-64s exit %d after %lld ms\n", name, exitCode,
                static_cast<long long>(timer.elapsed()));
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    qputenv("CORVANE_BUILD_DIR", DQP_HOSTILE_PACKETS_BUILD_DIR);
    hostileForms();
    slowPackets();
    std::printf("stops (SIGTERM):\n");
    stopWhileBusy("5 s after a packet with 200,000 attributes on one Event",
                  packet("<EventRaised><Event TYPE=\"LATHEWATCH_STATE\"" + attributes(200000) +
                         "/></EventRaised>"),
                  5000);
    const QByteArray state = eventElement("<SERIALNO>S1</SERIALNO><STATUS>5</STATUS>");
    stopWhileBusy("while the transport reads 16 MiB of <a/> beside the records",
                  filled("<Packet SRC=\"Plant.Lathewatch.M7\">" + state + "<Filler>", "<a/>",
                         "</Filler></Packet>"),
                  -1);
    QByteArray namespaces;
    for (int i = 0; i < 32; ++i)
        namespaces += " xmlns:p" + QByteArray::number(i) + "=\"u\"";
    stopWhileBusy(
        "while the transport reads 32 namespaces and 16 MiB of <p0:a/>",
        filled("<Packet SRC=\"Plant.Lathewatch.M7\"" + namespaces + ">" + state + "<Filler>",
               "<p0:a/>", "</Filler></Packet>"),
        -1);
    stopWhileBusy("while LwDqp reads a state event of 16 MiB",
                  filled("<Packet SRC=\"Plant.Lathewatch.M7\">" + state +
                             state.left(state.indexOf("</Event>")),
                         "<a/>", "</Event></EventRaised></Packet>"),
                  -1);
    return 0;
}
