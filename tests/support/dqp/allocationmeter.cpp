/*
 * Measures heap use per thread in a thread-local Counts while an AllocationMeter runs. In
 * sanitizer builds the allocator's hooks feed counted() and released(). Other builds define the
 * malloc family here, each function calling the C library's __libc_ entry point and counting the
 * block's usable size. The meter's constructor zeros the figures and turns counting on, and its
 * destructor turns it off. peak() and allocated() read the calling thread's figures, so they must
 * be read on the thread that ran the code.
 */
#include "allocationmeter.h"

#include <cerrno>
#include <cstddef>
#include <cstdlib>

#include <malloc.h>

namespace {

// held may go below zero when blocks allocated before the meter started are freed while it runs.
// peak starts at 0, so it records only growth beyond the starting level.
struct Counts
{
    bool running = false;
    qint64 held = 0;
    qint64 peak = 0;
    qint64 allocated = 0;
};

// Plain data without a constructor that runs: the hooks reach it from inside the allocator.
thread_local Counts t_counts;

// For example, allocating 64 bytes, freeing them and then allocating 32 gives allocated 96, held
// 32 and peak 64.
void counted(std::size_t size)
{
    Counts& counts = t_counts;
    if (!counts.running)
        return;
    counts.held += qint64(size);
    counts.allocated += qint64(size);
    if (counts.held > counts.peak)
        counts.peak = counts.held;
}

// Outside a running meter, releases leave the figures alone, just as allocations do.
void released(std::size_t size)
{
    Counts& counts = t_counts;
    if (counts.running)
        counts.held -= qint64(size);
}

} // namespace

#if defined(__SANITIZE_ADDRESS__)

extern "C" {
int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*, size_t),
                                              void (*free_hook)(const volatile void*));
size_t __sanitizer_get_allocated_size(const volatile void* pointer);
}

namespace {

void onAllocation(const volatile void*, size_t size)
{
    counted(size);
}

// Called before the block is given back, while its size can still be asked.
void onRelease(const volatile void* pointer)
{
    // The size is asked only while counting, so a release outside a meter costs no lookup.
    if (t_counts.running)
        released(__sanitizer_get_allocated_size(pointer));
}

bool installHooks()
{
    // As a function-local static, the hooks are installed at most once per process, and every
    // later call returns the first result. A nonzero return means the sanitizer accepted them.
    static const bool installed =
        __sanitizer_install_malloc_and_free_hooks(&onAllocation, &onRelease) != 0;
    return installed;
}

} // namespace

bool AllocationMeter::available()
{
    return installHooks();
}

#else

// The C library's own entry points, under the names it exports them by.
extern "C" {
void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* pointer, size_t size);
void* __libc_memalign(size_t alignment, size_t size);
void __libc_free(void* pointer);

void* malloc(size_t size)
{
    void* pointer = __libc_malloc(size);
    // The usable size can exceed the requested size. Counting it keeps allocation and release in
    // step, because free only learns a block's size through malloc_usable_size.
    if (pointer)
        counted(malloc_usable_size(pointer));
    return pointer;
}

void* calloc(size_t count, size_t size)
{
    void* pointer = __libc_calloc(count, size);
    if (pointer)
        counted(malloc_usable_size(pointer));
    return pointer;
}

void* realloc(void* pointer, size_t size)
{
    // The old size must be read before the call, since realloc may free the old block.
    const size_t before = pointer ? malloc_usable_size(pointer) : 0;
    void* moved = __libc_realloc(pointer, size);
    // A success releases the old block. A null result for size 0 is taken as the block having been
    // freed. Any other failure leaves the old block, and the figures, untouched.
    if (moved || size == 0)
        released(before);
    if (moved)
        counted(malloc_usable_size(moved));
    return moved;
}

void* memalign(size_t alignment, size_t size)
{
    void* pointer = __libc_memalign(alignment, size);
    if (pointer)
        counted(malloc_usable_size(pointer));
    return pointer;
}

void* aligned_alloc(size_t alignment, size_t size)
{
    // Routed through memalign, which counts the block; a second count here would count it twice.
    return memalign(alignment, size);
}

int posix_memalign(void** result, size_t alignment, size_t size)
{
    void* pointer = memalign(alignment, size);
    // posix_memalign reports failure by its return value and leaves *result unwritten.
    if (!pointer)
        return ENOMEM;
    *result = pointer;
    return 0;
}

void free(void* pointer)
{
    // free(nullptr) counts nothing but is still passed on.
    if (pointer)
        released(malloc_usable_size(pointer));
    __libc_free(pointer);
}
}

bool AllocationMeter::available()
{
    return true;
}

#endif

AllocationMeter::AllocationMeter()
{
    // Installs the sanitizer hooks before the first count. The running flag is set only after the
    // figures are zeroed.
    available();
    t_counts = Counts();
    t_counts.running = true;
}

AllocationMeter::~AllocationMeter()
{
    t_counts.running = false;
}

qint64 AllocationMeter::peak() const
{
    return t_counts.peak;
}

qint64 AllocationMeter::allocated() const
{
    return t_counts.allocated;
}
