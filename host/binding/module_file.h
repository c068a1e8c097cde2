// What a module library's file says about itself, read from its bytes rather
// than through the system's loader: the names it exports, the libraries it
// needs, and the function an address falls in. ELF and PE files are both read
// on either platform, so a host can tell an author about a file it cannot
// load as well as one it can.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "host/binding/dwarf_lines.h"

namespace semhost {

struct ModuleFile {
    enum class Format { unknown, elf, pe };
    Format format = Format::unknown;
    // The tables were found and read; false for a file too short or damaged.
    bool read = false;

    // ELF: the defined global and weak functions and objects of the dynamic
    // symbol table, visible to others (what another library or a host binds
    // to). PE: the names of the export directory.
    std::vector<std::string> exports;
    // PE: the ordinals of exports that have no name.
    std::vector<unsigned> unnamedOrdinals;
    // The libraries the loader must find first, in the file's order: ELF's
    // DT_NEEDED entries, the DLL names of PE's import directory.
    std::vector<std::string> needed;

    // PE: where the image wants to be mapped; 0 for ELF.
    uint64_t imageBase = 0;
    // The function of the symbol table that holds offset (from the address
    // the file is loaded at; an RVA for PE), as the file names it (mangled),
    // or empty: a stripped file names none.
    std::string functionAt(uint64_t offset) const;

    struct Function {
        uint64_t start = 0;
        uint64_t size = 0;  // 0: up to the next function
        std::string name;
    };
    std::vector<Function> functions;  // sorted by start

    // Where the DWARF line table and its strings are in the file (bytes
    // left null: the caller holds them).
    DebugSections debug;
};

ModuleFile parseModuleFile(const std::vector<uint8_t>& bytes);
// path: UTF-8. A file that cannot be read is of the unknown format.
ModuleFile readModuleFile(const std::string& path);
// The file's bytes, or none when it cannot be read or is far larger than
// any module library.
std::vector<uint8_t> readModuleBytes(const std::string& path);

}  // namespace semhost
