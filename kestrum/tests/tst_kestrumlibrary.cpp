/*
 * Checks the built core library: its DT_SONAME, read directly from the ELF file, must carry major
 * version 2, and a file of that name must sit beside it. It also checks that
 * EventManager::warning, called from a worker thread, reaches a QSignalSpy connected to the
 * instance's warning signal.
 */
#include "kestrum/eventmanager.h"
#include "tests/support/testdeadline.h"

#include <QFile>
#include <QFileInfo>
#include <QSignalSpy>
#include <QThread>
#include <QtTest>

#include <elf.h>

using Kestrum::EventManager;

namespace {

// DT_SONAME of a 64-bit ELF shared object, read straight from the file.
QByteArray soname(const QString& path)
{
    // Reads the whole file. Returns an empty array when the file cannot be opened, is shorter than
    // an ELF header, lacks the ELF magic, or has no DT_SONAME entry.
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    const QByteArray image = file.readAll();
    if (image.size() < int(sizeof(Elf64_Ehdr)) || !image.startsWith(ELFMAG))
        return {};
    const auto* header = reinterpret_cast<const Elf64_Ehdr*>(image.constData());
    const auto* sections = reinterpret_cast<const Elf64_Shdr*>(image.constData() + header->e_shoff);
    // Looks for the dynamic section. Its sh_link names the string table, and the DT_SONAME entry's
    // d_val is an offset into that table.
    for (int i = 0; i < header->e_shnum; ++i) {
        if (sections[i].sh_type != SHT_DYNAMIC)
            continue;
        const Elf64_Shdr& strings = sections[sections[i].sh_link];
        const auto* entry = reinterpret_cast<const Elf64_Dyn*>(image.constData() + sections[i].sh_offset);
        // The dynamic entries end at the first DT_NULL tag.
        for (; entry->d_tag != DT_NULL; ++entry) {
            if (entry->d_tag == DT_SONAME)
                return QByteArray(image.constData() + strings.sh_offset + entry->d_un.d_val);
        }
    }
    return {};
}

} // namespace

class TestKestrumLibrary : public QObject
{
    Q_OBJECT
private slots:
    void soname_isMajorTwo()
    {
        // The library path comes from the KESTRUM_LIBRARY_FILE macro.
        const QFileInfo library(QStringLiteral(KESTRUM_LIBRARY_FILE));
        QVERIFY(library.exists());
        QCOMPARE(soname(library.absoluteFilePath()), QByteArray("libKestrumCore.so.2"));
        // A file named as the SONAME must exist next to the library, since that is the name the
        // dynamic loader looks for.
        QVERIFY(QFileInfo::exists(library.absolutePath() + QStringLiteral("/libKestrumCore.so.2")));
    }

    void recordFromAnotherThread_reachesReceiver()
    {
        // QOverload selects the warning signal that takes a single QString.
        QSignalSpy spy(EventManager::instance(),
                       QOverload<const QString&>::of(&EventManager::warning));
        QThread* worker = QThread::create([] {
            EventManager::warning(QStringLiteral("worker"), QStringLiteral("from a worker"));
        });
        worker->start();
        // The thread is deleted only after it has finished.
        QVERIFY(worker->wait(CorvaneTest::deadline()));
        delete worker;
        // Delivery to the spy may happen after the worker ends, so the count is awaited rather
        // than read at once.
        CORVANE_TRY_COMPARE(spy.count(), 1);
        QVERIFY(spy.at(0).at(0).toString().contains(QLatin1String("from a worker")));
    }
};

QTEST_GUILESS_MAIN(TestKestrumLibrary)
#include "tst_kestrumlibrary.moc"
