/*
 * Maps the guarded page pairs with mmap and switches their access with mprotect.
 */
#include <sys/mman.h>
#include <unistd.h>

#include "host/semhost/validate/instruments/guarded_record.h"

namespace semhost::validate::guard {

size_t pageSize() { return size_t(sysconf(_SC_PAGESIZE)); }

// Both pages are mapped in one piece, so the second surely follows the first, and only then is the
// second closed. Anonymous memory starts zeroed.
unsigned char* mapGuardedPages() {
    const size_t page = pageSize();
    void* mapped = mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) return nullptr;
    auto* pages = static_cast<unsigned char*>(mapped);
    mprotect(pages + page, page, PROT_NONE);
    return pages;
}

// The length must match the two pages mapped above.
void unmapGuardedPages(unsigned char* pages) { munmap(pages, 2 * pageSize()); }

void protectFirstPage(unsigned char* pages, bool touchable) {
    mprotect(pages, pageSize(), touchable ? PROT_READ | PROT_WRITE : PROT_NONE);
}

}  // namespace semhost::validate::guard
