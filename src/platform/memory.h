#pragma once

#if defined(__GLIBC__)
#include <malloc.h>

#include <mutex>
#endif

namespace tolvane::platform {

// Hands the memory the allocator kept from a burst of large buffers back to the system. glibc
// keeps freed blocks in each thread's arena for reuse long after the threads are gone, which
// for a program that sits idle between downloads is memory held for nothing. Other C
// libraries (and the Windows heap) give it back by themselves.
inline void releaseFreeMemory() {
#if defined(__GLIBC__)
    malloc_trim(0);
#endif
}

// Makes what the program frees returnable to the system, for a program that sits idle between
// downloads:
// - Buffers of 1 MiB and more (chunk bodies) get mappings of their own, returned when freed.
//   glibc's default moves that threshold up to the size of the first such block freed, and the
//   threshold for shrinking a thread's arena to twice that, after which every ended worker
//   leaves up to 8 MiB behind that no trim reaches.
// - Small blocks are merged with their free neighbours as they are freed, not kept apart in
//   "fast bins". A plan of 100,000 chunks is a few hundred thousand small strings made on the
//   server's threads; kept apart, they end as the free top of those threads' arenas, which
//   malloc_trim does not return, and an idle program held about 40 MiB after such a download
//   instead of 3 MiB. The per-thread cache in front still serves small blocks at full speed.
// Safe to call from any thread, more than once.
inline void configureAllocator() {
#if defined(__GLIBC__)
    mallopt(M_MMAP_THRESHOLD, 1 << 20);
    mallopt(M_MXFAST, 0);
#endif
}

// While one lives, the free space at the top of each thread's arena is kept (up to 16 MiB)
// instead of handed back: libcurl allocates a receive buffer for every request and frees it
// after, and with glibc's threshold (fixed at its 128 KiB by configureAllocator) every such free
// shrank the worker's arena and the next request faulted the pages back in. A run of 64 KiB
// chunks spent a fifth of its CPU so (b: 57 against 45 CPU ticks, medians of 8).
// Once the last one is gone, the threshold is glibc's again. What a thread's arena kept is then
// handed back only on a later free there, which malloc_trim does not make happen: free a run's
// buffers (its sessions) after this ends and after its threads are gone, or an idle program holds
// them (26 MiB after a bench run against 4).
class KeptArenaTops {
public:
    KeptArenaTops() { count(+1); }
    ~KeptArenaTops() { count(-1); }
    KeptArenaTops(const KeptArenaTops&) = delete;
    KeptArenaTops& operator=(const KeptArenaTops&) = delete;

private:
    static void count(int by) {
#if defined(__GLIBC__)
        static std::mutex mu;
        static int alive = 0;
        std::lock_guard lock(mu);
        alive += by;
        mallopt(M_TRIM_THRESHOLD, alive > 0 ? 16 << 20 : 128 << 10);
#else
        (void)by;
#endif
    }
};

}  // namespace tolvane::platform
