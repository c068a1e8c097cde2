// The source line of an address from a module file's DWARF line table
// (.debug_line, versions 2 to 5), for a host that has no symbolizer to run:
// the line table alone, no inlining and no compressed sections.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace semhost {

// The file's bytes and where its sections lie in them, by name
// (".debug_line", ".debug_line_str", ".debug_str"); an absent section is empty.
struct DebugSections {
    const std::vector<uint8_t>* bytes = nullptr;
    struct Range {
        uint64_t offset = 0, size = 0;
    };
    Range line, lineStrings, strings;
};

// address: as the line table has it (the image base included for PE). False
// when no row holds it; line 0 when the row that holds it names no line.
bool dwarfLineAt(const DebugSections& sections, uint64_t address, std::string& file, unsigned& line);

}  // namespace semhost
