/*
 * Turns an address into "file+0xoffset" text and back, taking the file's name and load address
 * from the platform's fileHolding.
 */
#include "host/semhost/code_place.h"

#include <cstdio>
#include <cstdlib>

namespace semhost {

bool writeCodePlace(const void* address, char* out, std::size_t room) noexcept {
    out[0] = '\0';
    char name[260];
    uintptr_t base = 0;
    if (!address || !code_place::fileHolding(address, name, sizeof name, base)) return false;
    // Subtracting the base makes the offset the same wherever the file is loaded: 0x7f001f1a in a
    // file at 0x7f000000 gives +0x1f1a.
    std::snprintf(out, room, "%s+0x%lx", name, static_cast<unsigned long>(reinterpret_cast<uintptr_t>(address) - base));
    return true;
}

void writeAddress(const void* address, char* out, std::size_t room) noexcept {
    if (!writeCodePlace(address, out, room))
        std::snprintf(out, room, "0x%lx", static_cast<unsigned long>(reinterpret_cast<uintptr_t>(address)));
}

bool readCodePlace(const std::string& place, std::string& file, uint64_t& offset) {
    // The last "+0x" splits the text, as a file name may hold one itself; an empty name or no
    // digits is refused.
    const std::size_t plus = place.rfind("+0x");
    if (plus == std::string::npos || plus == 0 || plus + 3 == place.size()) return false;
    char* end = nullptr;
    offset = std::strtoull(place.c_str() + plus + 3, &end, 16);
    if (!end || *end) return false;
    file = place.substr(0, plus);
    return true;
}

}  // namespace semhost
