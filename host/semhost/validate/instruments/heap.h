// The heap as the checks see it: how much of it, and of the process's
// handles, is in use, and whether the heap is intact.
#pragma once

#include <cstdint>

namespace semhost::validate {

// The process's memory in use (the heap's bytes natively, the busy blocks of
// every heap on Windows) and its handles (Windows only); 0 where it cannot be
// told.
struct MemoryUse {
    uint64_t bytes = 0;
    uint64_t handles = 0;
};
MemoryUse memoryUse();

// Whether every heap of the process is intact where the system can check it
// when asked (Windows); natively the C library checks its heap as it goes and
// ends the process at a fault, which the crash report names.
bool heapsIntact();

}  // namespace semhost::validate
