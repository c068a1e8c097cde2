/*
 * Reads the C library's own heap counters; handles stay 0 here.
 */
#include <malloc.h>

#include "host/semhost/validate/instruments/heap.h"

namespace semhost::validate {

MemoryUse memoryUse() {
    MemoryUse use;
    const struct mallinfo2 heap = mallinfo2();
    // Large blocks mapped on their own are counted in hblkhd, not in uordblks.
    use.bytes = heap.uordblks + heap.hblkhd;
    return use;
}

bool heapsIntact() { return true; }

}  // namespace semhost::validate
