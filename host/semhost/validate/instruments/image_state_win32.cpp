/*
 * Finds the module that holds an address and reads its headers in memory to list the sections that
 * are readable, not writable and kept after the load. The import address table is cut out of
 * whichever section it lies in, because its bytes change legitimately. What remains is given as
 * address ranges in the live image.
 */
#include <windows.h>

#include <algorithm>
#include <cstring>

#include "host/semhost/validate/instruments/image_state.h"

namespace semhost::validate {

std::vector<ImagePart> readOnlyParts(const void* inLibrary, std::string& fileName, uintptr_t& base) {
    std::vector<ImagePart> parts;
    HMODULE module = nullptr;
    // Does not raise the reference count, so the lookup leaves the library free to unload.
    if (!GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            static_cast<LPCSTR>(inLibrary), &module))
        return parts;
    char name[MAX_PATH] = "";
    GetModuleFileNameA(module, name, sizeof name);
    const char* slash = std::strrchr(name, '\\');
    fileName = slash ? slash + 1 : name;
    // A module handle is the address its image is loaded at, and the offsets in the headers count
    // from there.
    const auto* image = reinterpret_cast<const unsigned char*>(module);
    base = reinterpret_cast<uintptr_t>(image);
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(image);
    const auto* headers = reinterpret_cast<const IMAGE_NT_HEADERS*>(image + dos->e_lfanew);
    // The import address table, which the loader fills and a watch of the
    // module's imports rewrites, whichever section holds it.
    const IMAGE_DATA_DIRECTORY& table = headers->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IAT];
    const uintptr_t tableStart = base + table.VirtualAddress, tableEnd = tableStart + table.Size;
    const IMAGE_SECTION_HEADER* section = IMAGE_FIRST_SECTION(headers);
    for (unsigned i = 0; i < headers->FileHeader.NumberOfSections; ++i, ++section) {
        const DWORD flags = section->Characteristics;
        // Discardable sections may be gone from memory after the load, so reading them later could
        // fault.
        if ((flags & IMAGE_SCN_MEM_WRITE) || (flags & IMAGE_SCN_MEM_DISCARDABLE) || !(flags & IMAGE_SCN_MEM_READ))
            continue;
        const uintptr_t start = base + section->VirtualAddress;
        // Stops at the smaller size: beyond the virtual size is file padding, beyond the raw size
        // is zero fill.
        const uintptr_t end = start + std::min<DWORD>(section->Misc.VirtualSize, section->SizeOfRawData);
        // One byte longer than the field, because a section name of full length has no terminator
        // of its own.
        char label[IMAGE_SIZEOF_SHORT_NAME + 1] = "";
        std::memcpy(label, section->Name, IMAGE_SIZEOF_SHORT_NAME);
        const auto add = [&](uintptr_t from, uintptr_t to) {
            // Drops empty and reversed ranges, so the split below need not check whether the table
            // touches an edge of the section.
            if (to > from) parts.push_back({reinterpret_cast<const unsigned char*>(from), size_t(to - from), label});
        };
        // A section at 0x1000 to 0x3000 with the table at 0x1000 to 0x1200 gives one part, 0x1200
        // to 0x3000. A table in the middle gives two parts with the same label.
        if (table.Size && tableStart < end && tableEnd > start) {
            add(start, tableStart);
            add(tableEnd, end);
        } else {
            add(start, end);
        }
    }
    return parts;
}

}  // namespace semhost::validate
