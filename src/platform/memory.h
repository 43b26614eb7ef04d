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

}  // namespace tolvane::platform
