/*
 * Finds the file that holds an address by asking the dynamic linker through dladdr, then copies
 * the name after its last slash and the load address out to the caller.
 */
#include <dlfcn.h>

#include <algorithm>
#include <cstring>

#include "host/semhost/code_place.h"

namespace semhost::code_place {

bool fileHolding(const void* address, char* name, std::size_t room, uintptr_t& base) noexcept {
    Dl_info found{};
    if (!dladdr(address, &found) || !found.dli_fname || !*found.dli_fname || !found.dli_fbase) return false;
    const char* slash = std::strrchr(found.dli_fname, '/');
    const char* file = slash ? slash + 1 : found.dli_fname;
    // A name longer than the buffer is cut, keeping a byte for the terminator.
    const std::size_t length = std::min(std::strlen(file), room - 1);
    std::memcpy(name, file, length);
    name[length] = '\0';
    base = reinterpret_cast<uintptr_t>(found.dli_fbase);
    return true;
}

}  // namespace semhost::code_place
