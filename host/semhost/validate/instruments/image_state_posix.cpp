/*
 * Finds the loaded object that holds an address by walking the program headers of each one, and
 * lists its segments that are readable but not writable. The walk hands its question and its
 * results to the callback through one struct on the stack.
 */
#include <elf.h>
#include <link.h>

#include <cstring>

#include "host/semhost/validate/instruments/image_state.h"

namespace semhost::validate {

namespace {

// The pointers lead to the caller's own variables, which inspect fills only for the object that
// holds the address.
struct Search {
    uintptr_t address;
    std::vector<ImagePart>* parts;
    std::string* fileName;
    uintptr_t* base;
    bool found;
};

// Called by dl_iterate_phdr for one loaded object at a time: 0 moves on to the next, any other
// value ends the walk.
int inspect(dl_phdr_info* info, size_t, void* data) {
    Search& search = *static_cast<Search*>(data);
    bool holds = false;
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr)& header = info->dlpi_phdr[i];
        const uintptr_t start = info->dlpi_addr + header.p_vaddr;
        // Uses the size in memory, which can exceed the size in the file, so an address in
        // zero-filled data counts as held too.
        if (header.p_type == PT_LOAD && search.address >= start && search.address < start + header.p_memsz)
            holds = true;
    }
    if (!holds) return 0;
    // The segments mapped without write access; the part of a writable one
    // that becomes read-only after relocation (RELRO) is the loader's.
    for (int i = 0; i < info->dlpi_phnum; ++i) {
        const ElfW(Phdr)& header = info->dlpi_phdr[i];
        if (header.p_type != PT_LOAD || (header.p_flags & PF_W) || !(header.p_flags & PF_R)) continue;
        ImagePart part;
        part.start = reinterpret_cast<const unsigned char*>(info->dlpi_addr + header.p_vaddr);
        // Only the bytes that come from the file are compared.
        part.size = header.p_filesz;
        part.name = (header.p_flags & PF_X) ? "its code" : "its read-only data";
        if (part.size) search.parts->push_back(part);
    }
    // The main program usually has an empty name here, which is passed on as it is.
    const char* name = info->dlpi_name ? std::strrchr(info->dlpi_name, '/') : nullptr;
    *search.fileName = name ? name + 1 : (info->dlpi_name ? info->dlpi_name : "");
    *search.base = info->dlpi_addr;
    search.found = true;
    return 1;
}

}  // namespace

std::vector<ImagePart> readOnlyParts(const void* inLibrary, std::string& fileName, uintptr_t& base) {
    std::vector<ImagePart> parts;
    Search search{reinterpret_cast<uintptr_t>(inLibrary), &parts, &fileName, &base, false};
    // When no object holds the address, parts stays empty and fileName and base keep their old
    // values.
    dl_iterate_phdr(inspect, &search);
    return parts;
}

}  // namespace semhost::validate
