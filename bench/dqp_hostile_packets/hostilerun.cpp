#include "hostilerun.h"

#include "bench/procstatus.h"
#include "dqppacketshapes.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>

#include <csignal>
#include <cstdio>

namespace {

// Ten minutes; it bounds every `waitUntil` and the wait after SIGTERM.
const int c_waitMs = 600000;

} // namespace

HostileRun::HostileRun()
{
    require(communicator.listen(), "the stand-in does not listen");
    run.setValue("core/log", "*.debug=false");
    run.setValue("dqp/host", "127.0.0.1");
    run.setValue("dqp/port", QString::number(communicator.port()));
    const QString folder = run.linkPlugins({CorvaneRun::pluginDir() + "/liblwdqp.so",
                                            CorvaneRun::testPluginDir() + "/libfaketarget.so"});
    require(run.start(folder), "the program does not start");
    require(waitUntil(
                [this] { return !communicator.packets("Request", "SubscribedEvents").isEmpty(); }),
            "LwDqp does not subscribe");
    // The machine is announced only after the subscription packet is recorded.
    communicator.announceDevice(DqpPacketShapes::c_machine, "1");
    require(nextStateArrives(), "the first state does not arrive");
}

HostileRun::~HostileRun()
{
    run.stop();
}

int HostileRun::arrived()
{
    // The count covers all output so far, so callers compare it with a count taken before sending.
    return run.output().count(QStringLiteral("fakeTarget received StateV1"));
}

bool HostileRun::nextStateArrives()
{
    const int before = arrived();
    // The status alternates 3, 4, 3...; starting from 0 the first one is 3.
    m_last = other(m_last);
    communicator.sendPacket(DqpPacketShapes::statePacket(m_last));
    return waitUntil([this, before] { return arrived() > before; });
}

bool HostileRun::waitUntil(const std::function<bool()>& done)
{
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        // A stopped program ends the wait at once instead of after ten minutes.
        if (timer.elapsed() > c_waitMs || !run.isRunning())
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(2);
    }
    return true;
}

HostileRun::Cost HostileRun::costOf(const std::function<QByteArray(int)>& packet, int states)
{
    // With `m_last` 3, `inside` is 4; when `states` > 0, `m_last` becomes 4 and the state behind
    // is 3, so it still differs.
    const int inside = other(m_last);
    const QByteArray bytes = packet(inside);
    if (states > 0)
        m_last = inside;
    const int before = arrived();
    // The peak is reset here so that VmHWM counts only from this send.
    resetPeak(run.processId());
    QElapsedTimer timer;
    timer.start();
    communicator.sendPacket(bytes);
    Cost cost;
    // With `before` 10 and `states` 1, it waits for 12: the packet's state plus the one behind.
    // `ms` stays -1 if either wait fails.
    if (nextStateArrives() &&
        waitUntil([this, before, states] { return arrived() >= before + states + 1; }))
        cost.ms = timer.elapsed();
    // VmHWM is in kB, so multiplying by 1024 and dividing by 1e6 gives MB.
    cost.peakMb = double(statusKb(run.processId(), "VmHWM:")) * 1024.0 / 1e6;
    return cost;
}

bool HostileRun::pinToTwoCores()
{
    QProcess taskset;
    taskset.setStandardOutputFile(QProcess::nullDevice());
    // `-a` applies the affinity to every existing thread of the process.
    taskset.start(QStringLiteral("taskset"),
                  {QStringLiteral("-a"), QStringLiteral("-p"), QStringLiteral("-c"),
                   QStringLiteral("0,1"), QString::number(run.processId())});
    return taskset.waitForFinished() && taskset.exitCode() == 0;
}

QPair<qint64, int> HostileRun::stop()
{
    QElapsedTimer timer;
    timer.start();
    run.sendSignal(SIGTERM);
    const int exitCode = run.waitForFinished(c_waitMs);
    return {timer.elapsed(), exitCode};
}

void HostileRun::require(bool ok, const char* what)
{
    if (!ok) {
        std::fprintf(stderr, "dqp_hostile_packets: %s\n", what);
        // The first failed requirement ends the whole bench with exit code 1.
        std::exit(1);
    }
}

CpuHogs::CpuHogs()
{
    // The hogs use the same two cores that `pinToTwoCores` gives the program.
    for (int i = 0; i < 4; ++i) {
        auto hog = std::make_unique<QProcess>();
        hog->setStandardOutputFile(QProcess::nullDevice());
        hog->start(QStringLiteral("taskset"),
                   {QStringLiteral("-c"), QStringLiteral("0,1"), QStringLiteral("yes")});
        HostileRun::require(hog->waitForStarted(), "a CPU hog does not start");
        m_hogs.push_back(std::move(hog));
    }
}

CpuHogs::~CpuHogs()
{
    for (const auto& hog : m_hogs) {
        // Each hog is killed and then waited for, so none outlives the object.
        hog->kill();
        hog->waitForFinished();
    }
}
