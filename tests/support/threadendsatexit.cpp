// Linked into every test program. A QThread's own thread gives Qt's data of the thread back only
// after QThread::wait() has returned, from a thread-specific-data destructor whose key QtCore
// deletes as the process ends: a thread still ending then keeps that data, and the leak check at
// the end reports it. QtTest's watchdog, a QThread without a name, ends right before every test
// program does, so the program ends only once no thread is left under the name Qt gives such a
// thread, or after a second. It waits after main() has returned and before QtCore lets go of its
// key. The library's threads have names of their own, so one that runs to the end costs no wait.

#include <cstdio>
#include <cstring>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

namespace {

bool unnamedQThreadLeft()
{
    DIR* tasks = opendir("/proc/self/task");
    if (!tasks)
        return false;
    bool found = false;
    while (const dirent* task = readdir(tasks)) {
        if (task->d_name[0] == '.')
            continue;
        // Room for any directory name.
        char path[sizeof task->d_name + 32];
        char name[32] = {};
        std::snprintf(path, sizeof path, "/proc/self/task/%s/comm", task->d_name);
        const int fd = open(path, O_RDONLY | O_CLOEXEC);
        if (fd < 0)
            continue;
        const ssize_t length = read(fd, name, sizeof name - 1);
        close(fd);
        if (length == 8 && std::memcmp(name, "QThread\n", 8) == 0) {
            found = true;
            break;
        }
    }
    closedir(tasks);
    return found;
}

struct ThreadEndsAtExit
{
    ~ThreadEndsAtExit()
    {
        for (int waited = 0; waited < 1000 && unnamedQThreadLeft(); ++waited)
            usleep(1000);
    }
} s_threadEndsAtExit;

} // namespace
