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

// Gives buffers of 1 MiB and more (chunk bodies) mappings of their own, returned to the system
// when freed. glibc's default moves that threshold up to the size of the first such block freed,
// and the threshold for shrinking a thread's arena to twice that, after which every ended worker
// leaves up to 8 MiB behind that no trim reaches. Safe to call from any thread, more than once.
inline void mapLargeBuffersSeparately() {
#if defined(__GLIBC__)
    mallopt(M_MMAP_THRESHOLD, 1 << 20);
#endif
}

}  // namespace tolvane::platform
