#include "host/semhost/code_place.h"

#include <cstdio>

namespace semhost {

bool writeCodePlace(const void* address, char* out, std::size_t room) noexcept {
    out[0] = '\0';
    char name[260];
    uintptr_t base = 0;
    if (!address || !code_place::fileHolding(address, name, sizeof name, base)) return false;
    std::snprintf(out, room, "%s+0x%lx", name, static_cast<unsigned long>(reinterpret_cast<uintptr_t>(address) - base));
    return true;
}

void writeAddress(const void* address, char* out, std::size_t room) noexcept {
    if (!writeCodePlace(address, out, room))
        std::snprintf(out, room, "0x%lx", static_cast<unsigned long>(reinterpret_cast<uintptr_t>(address)));
}

}  // namespace semhost
