#include <windows.h>

#include "host/semhost/validate/instruments/heap.h"

namespace semhost::validate {

MemoryUse memoryUse() {
    MemoryUse use;
    // The busy blocks of every heap of the process, the C library's among
    // them: exact, where the process's private bytes move by whole pages.
    HANDLE heaps[64];
    const DWORD count = GetProcessHeaps(64, heaps);
    for (DWORD i = 0; i < count && i < 64; ++i) {
        if (!HeapLock(heaps[i])) continue;
        PROCESS_HEAP_ENTRY entry{};
        while (HeapWalk(heaps[i], &entry))
            if (entry.wFlags & PROCESS_HEAP_ENTRY_BUSY) use.bytes += entry.cbData;
        HeapUnlock(heaps[i]);
    }
    DWORD handles = 0;
    if (GetProcessHandleCount(GetCurrentProcess(), &handles)) use.handles = handles;
    return use;
}

bool heapsIntact() {
    HANDLE heaps[64];
    const DWORD count = GetProcessHeaps(64, heaps);
    for (DWORD i = 0; i < count && i < 64; ++i)
        if (!HeapValidate(heaps[i], 0, nullptr)) return false;
    return true;
}

}  // namespace semhost::validate
