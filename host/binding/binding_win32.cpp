#include <windows.h>

#include "host/binding/binding.h"

namespace semhost {

bool readModuleMemory(const void* address, void* out, std::size_t size) {
    if (size == 0) return true;
    // Wine reads its own process past page protections; the protections are
    // asked first so that both systems refuse the same memory.
    const DWORD readable = PAGE_READONLY | PAGE_READWRITE | PAGE_WRITECOPY | PAGE_EXECUTE_READ |
                           PAGE_EXECUTE_READWRITE | PAGE_EXECUTE_WRITECOPY;
    const uintptr_t end = reinterpret_cast<uintptr_t>(address) + size;
    for (uintptr_t at = reinterpret_cast<uintptr_t>(address); at < end;) {
        MEMORY_BASIC_INFORMATION region;
        if (VirtualQuery(reinterpret_cast<const void*>(at), &region, sizeof region) == 0) return false;
        if (region.State != MEM_COMMIT || !(region.Protect & readable) || (region.Protect & PAGE_GUARD)) return false;
        at = reinterpret_cast<uintptr_t>(region.BaseAddress) + region.RegionSize;
    }
    SIZE_T got = 0;
    return ReadProcessMemory(GetCurrentProcess(), address, out, size, &got) && got == size;
}

}  // namespace semhost
