// Source places of addresses in a module library's file, from the debug
// information it carries, told by the toolchain's own symbolizer
// (llvm-symbolizer, else binutils' addr2line) run as a program of its own:
// one reader of DWARF for ELF and PE files alike, that follows inlined calls
// and reads compressed sections, and none in this process.
#pragma once

#include <cstdint>
#include <string>

namespace semhost {

struct SourcePlace {
    std::string function;  // as the symbolizer names it, perhaps mangled
    std::string file;      // as the debug information names it
    unsigned line = 0;
};

// address: as the file's own tables have it (the image base added for PE).
// False when no symbolizer could be run or it knew nothing; where the
// platform runs none (Windows), always false.
bool symbolize(const std::string& path, uint64_t address, SourcePlace& place);

}  // namespace semhost
