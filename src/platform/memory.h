#pragma once

#if defined(__GLIBC__)
#include <malloc.h>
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
// - A thread's arena keeps up to 16 MiB of free space at its top while it works. Setting the
//   first threshold fixes this one too, at glibc's 128 KiB, and then every receive buffer
//   libcurl frees after a request shrank its worker's arena and the next request faulted the
//   pages back in: a run of 64 KiB chunks spent a fifth of its CPU so. What is kept is handed
//   back by releaseFreeMemory when the run ends.
// Safe to call from any thread, more than once.
inline void configureAllocator() {
#if defined(__GLIBC__)
    mallopt(M_MMAP_THRESHOLD, 1 << 20);
    mallopt(M_TRIM_THRESHOLD, 16 << 20);
    mallopt(M_MXFAST, 0);
#endif
}

}  // namespace tolvane::platform
