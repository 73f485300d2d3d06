// Feeds arbitrary bytes to the data-block map reader: it must neither crash nor read outside
// what it was given, and a description it accepts must keep every block inside one data block
// and name only data blocks that exist (or none).

#include "plugins/lws7/s7descriptionreader.h"

#include <QBuffer>

#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    QBuffer buffer;
    buffer.setData(reinterpret_cast<const char*>(data), int(size));
    buffer.open(QIODevice::ReadOnly);
    static const auto typeSizes = lwS7TypeSizes();
    lwS7StaticMachine machine;
    const bool ok = readS7MachineDescription(
        &buffer, typeSizes, [](int, const QString&) {}, &machine);
    if (!ok)
        return 0;
    const auto inside = [](qint64 offset, qint64 blockSize) {
        return offset >= 0 && blockSize >= 0 && offset + blockSize <= c_maxDataBlockBytes;
    };
    const auto validDb = [](qint32 db) { return db < 0 || (db >= 1 && db <= 65535); };
    if (!validDb(machine.stateDb) || !validDb(machine.opDataDb))
        std::abort();
    for (const auto& block : machine.notifications)
        if (!inside(block.offset, block.size) || !validDb(block.db))
            std::abort();
    for (const auto& block : machine.maintenances)
        if (!inside(block.offset, block.size) || !validDb(block.db))
            std::abort();
    for (const auto& block : machine.conditions)
        if (!inside(block.offset, block.size) || !validDb(block.db))
            std::abort();
    return 0;
}
