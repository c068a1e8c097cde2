/*
 * Maps the guarded page pairs with VirtualAlloc and switches their access with VirtualProtect.
 */
#include <windows.h>

#include "host/semhost/validate/instruments/guarded_record.h"

namespace semhost::validate::guard {

size_t pageSize() {
    SYSTEM_INFO system;
    GetSystemInfo(&system);
    return system.dwPageSize;
}

unsigned char* mapGuardedPages() {
    const size_t page = pageSize();
    auto* pages =
        static_cast<unsigned char*>(VirtualAlloc(nullptr, 2 * page, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
    DWORD old = 0;
    // VirtualProtect fails without a place to store the old protection, so old is passed although
    // it is not used.
    if (pages) VirtualProtect(pages + page, page, PAGE_NOACCESS, &old);
    return pages;
}

// MEM_RELEASE requires size 0 and the address VirtualAlloc returned; it frees both pages.
void unmapGuardedPages(unsigned char* pages) { VirtualFree(pages, 0, MEM_RELEASE); }

void protectFirstPage(unsigned char* pages, bool touchable) {
    DWORD old = 0;
    VirtualProtect(pages, pageSize(), touchable ? PAGE_READWRITE : PAGE_NOACCESS, &old);
}

}  // namespace semhost::validate::guard
