/*
 * Turns the bytes of an ELF or PE file into a ModuleFile. parseModuleFile tells the format from
 * the first bytes, has readElf or readPe fill the tables, then sorts the functions they gathered,
 * an order that functionAt's binary search depends on. Both readers take their words and texts
 * through Bytes, where an offset outside the file yields 0 or an empty text, so a damaged offset
 * ends as a missing entry. They set read as their last step, so after an early return it stays
 * false whatever was already filled in.
 */
#include "host/binding/module_file.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace semhost {

namespace {

// Reads the file's words where they are and answers 0 past its end: a damaged
// file reads as empty tables, never out of bounds.
class Bytes {
public:
    Bytes(const std::vector<uint8_t>& bytes, bool bigEndian) : bytes_(bytes), big_(bigEndian) {}

    // Compares size with the room left rather than adding it to at, because the sum could wrap:
    // 0xFFFFFFFFFFFFFFF0 plus 0x20 is 0x10, which would pass. The test of at comes first so that
    // the subtraction cannot go below zero.
    bool holds(uint64_t at, uint64_t size) const { return at <= bytes_.size() && size <= bytes_.size() - at; }
    uint64_t word(uint64_t at, unsigned size) const {
        if (!holds(at, size)) return 0;
        uint64_t value = 0;
        // Builds the value from its lowest byte up, taking the bytes from the far end when the
        // file is big-endian. The bytes 12 34 read as 0x3412 in little-endian order and 0x1234 in
        // big-endian order.
        for (unsigned i = 0; i < size; ++i) value |= uint64_t(bytes_[at + (big_ ? size - 1 - i : i)]) << (8 * i);
        return value;
    }
    uint8_t byte(uint64_t at) const { return holds(at, 1) ? bytes_[at] : 0; }
    // A NUL-terminated text at, ending at limit (or the file's end).
    std::string text(uint64_t at, uint64_t limit = UINT64_MAX) const {
        std::string text;
        limit = std::min<uint64_t>(limit, bytes_.size());
        // A text with no NUL stops at the limit or after 4096 characters, so one bad offset cannot
        // copy much of the file into a name. Starting at or past the limit gives an empty text.
        for (; at < limit && bytes_[at] != 0 && text.size() < 4096; ++at) text += char(bytes_[at]);
        return text;
    }

private:
    // A reference, not a copy: the vector must outlive this reader and keep its size while it is
    // in use.
    const std::vector<uint8_t>& bytes_;
    bool big_;
};

// ELF's numbers, for both classes.
constexpr unsigned sectionSymbols = 2, sectionDynamic = 6, sectionDynamicSymbols = 11;
constexpr unsigned bindGlobal = 1, bindWeak = 2, bindUnique = 10;
constexpr unsigned typeObject = 1, typeFunction = 2, typeCommon = 5, typeThreadLocal = 6, typeIndirect = 10;
constexpr unsigned tagNeeded = 1;

// Where a debug section named name goes in sections, or null.
DebugSections::Range* debugRange(DebugSections& sections, const std::string& name) {
    // The pointer leads into the caller's sections, so the readers store the range through it.
    // Null tells them that the section is of no interest here.
    if (name == ".debug_line") return &sections.line;
    if (name == ".debug_line_str") return &sections.lineStrings;
    if (name == ".debug_str") return &sections.strings;
    return nullptr;
}

// A section header with its fields widened, so that 32-bit and 64-bit files share the code after
// the table is read. link is an index into the same section table; for symbol and dynamic sections
// it names the section that holds their strings.
struct ElfSection {
    unsigned name = 0;
    uint64_t flags = 0;
    unsigned type = 0;
    uint64_t offset = 0, size = 0, entrySize = 0;
    unsigned link = 0;
};

// Reads the section table first, since everything else is found through it: debug sections by
// name, symbols and needed libraries by section type.
void readElf(const std::vector<uint8_t>& data, ModuleFile& file) {
    // 52 bytes are a whole 32-bit ELF header. The check must come first because bytes 4 and 5 are
    // then indexed directly, not through Bytes.
    if (data.size() < 52) return;
    // The class in byte 4 decides the width and place of nearly all later fields, and byte 5 their
    // byte order, so both are settled before the first word is read.
    const bool wide = data[4] == 2;
    const Bytes bytes(data, data[5] == 2);
    const uint64_t sectionsAt = wide ? bytes.word(0x28, 8) : bytes.word(0x20, 4);
    const unsigned headerSize = unsigned(bytes.word(wide ? 0x3A : 0x2E, 2));
    const unsigned count = unsigned(bytes.word(wide ? 0x3C : 0x30, 2));
    // The smallest header size makes sure that the fields read below lie inside one header, and
    // holds() checks the whole table before count sizes the vector. A count of 0 passes and gives
    // a file that is read but has nothing in it.
    if (sectionsAt == 0 || headerSize < (wide ? 64u : 40u) || !bytes.holds(sectionsAt, uint64_t(count) * headerSize))
        return;
    std::vector<ElfSection> sections(count);
    for (unsigned i = 0; i < count; ++i) {
        const uint64_t at = sectionsAt + uint64_t(i) * headerSize;
        ElfSection& section = sections[i];
        section.name = unsigned(bytes.word(at, 4));
        section.type = unsigned(bytes.word(at + 4, 4));
        section.flags = wide ? bytes.word(at + 8, 8) : bytes.word(at + 8, 4);
        section.offset = wide ? bytes.word(at + 24, 8) : bytes.word(at + 16, 4);
        section.size = wide ? bytes.word(at + 32, 8) : bytes.word(at + 20, 4);
        section.link = unsigned(bytes.word(wide ? at + 40 : at + 24, 4));
        section.entrySize = wide ? bytes.word(at + 56, 8) : bytes.word(at + 36, 4);
    }
    const unsigned namesIndex = unsigned(bytes.word(wide ? 0x3E : 0x32, 2));
    // An index outside the table costs only the debug ranges; symbols and needed libraries are
    // found by type and are still read.
    if (namesIndex < sections.size()) {
        const ElfSection& names = sections[namesIndex];
        constexpr uint64_t compressed = 0x800;  // left to a symbolizer
        for (const ElfSection& section : sections)
            if (DebugSections::Range* range =
                    debugRange(file.debug, bytes.text(names.offset + section.name, names.offset + names.size)))
                if (!(section.flags & compressed) && bytes.holds(section.offset, section.size))
                    *range = {section.offset, section.size};
    }
    // The section that link points at, or null when the index is outside the table, so a damaged
    // link skips one section rather than the file.
    const auto linked = [&](const ElfSection& section) -> const ElfSection* {
        return section.link < sections.size() ? &sections[section.link] : nullptr;
    };
    for (const ElfSection& section : sections) {
        const ElfSection* strings = linked(section);
        if (!strings || !bytes.holds(section.offset, section.size)) continue;
        const uint64_t stringsEnd = strings->offset + strings->size;
        if (section.type == sectionDynamicSymbols || section.type == sectionSymbols) {
            const uint64_t entry = wide ? 24 : 16;
            // Starts at the second entry, because the first symbol of an ELF table is a reserved
            // empty one. A partial entry at the end is left out: with entries of 24 bytes, a table
            // of 60 bytes gives only the one at 24.
            for (uint64_t at = section.offset + entry; at + entry <= section.offset + section.size; at += entry) {
                // The two classes order these fields differently: the 64-bit entry has info
                // straight after the name, the 32-bit one has value and size before it.
                const unsigned info = bytes.byte(wide ? at + 4 : at + 12);
                const unsigned visibility = bytes.byte(wide ? at + 5 : at + 13) & 3;
                const unsigned index = unsigned(bytes.word(wide ? at + 6 : at + 14, 2));
                const uint64_t value = wide ? bytes.word(at + 8, 8) : bytes.word(at + 4, 4);
                const uint64_t size = wide ? bytes.word(at + 16, 8) : bytes.word(at + 8, 4);
                // info packs two numbers: 0x12 is binding 1 (global) and type 2 (function).
                const unsigned bind = info >> 4, type = info & 15;
                if (index == 0) continue;  // undefined: another library's
                const std::string name = bytes.text(strings->offset + bytes.word(at, 4), stringsEnd);
                if (name.empty()) continue;
                // Local functions count here too, since functionAt should name them even though
                // nobody can bind to them. A function in both symbol tables is added twice, which
                // functionAt copes with.
                if (type == typeFunction || type == typeIndirect) file.functions.push_back({value, size, name});
                const bool seen = bind == bindGlobal || bind == bindWeak || bind == bindUnique;
                const bool named = type == typeFunction || type == typeObject || type == typeCommon ||
                                   type == typeThreadLocal || type == typeIndirect;
                // Hidden and internal symbols stay in the library whatever table holds them.
                if (section.type == sectionDynamicSymbols && seen && named && (visibility == 0 || visibility == 3))
                    file.exports.push_back(name);
            }
        } else if (section.type == sectionDynamic) {
            const uint64_t entry = wide ? 16 : 8;
            for (uint64_t at = section.offset; at + entry <= section.offset + section.size; at += entry) {
                const uint64_t tag = bytes.word(at, wide ? 8 : 4);
                // A zero tag ends the list even where the section is longer; what follows it is
                // unused room. Each entry is a tag and a value of equal width, hence entry / 2
                // below.
                if (tag == 0) break;
                if (tag == tagNeeded)
                    file.needed.push_back(
                        bytes.text(strings->offset + bytes.word(at + entry / 2, wide ? 8 : 4), stringsEnd));
            }
        }
    }
    file.read = true;
}

// address and size place the section in the mapped image, offset and rawSize in the file. The
// sizes can differ: the file's part may be padded, and memory beyond it is filled with zeros.
struct PeSection {
    uint64_t address = 0, size = 0, offset = 0, rawSize = 0;
};

void readPe(const std::vector<uint8_t>& data, ModuleFile& file) {
    const Bytes bytes(data, false);
    // The word at 0x3C says where the PE header starts. parseModuleFile asks for 0x40 bytes, so it
    // is in the file; if it points outside, the signature reads as 0 and the file is refused.
    const uint64_t header = bytes.word(0x3C, 4);
    if (bytes.word(header, 4) != 0x00004550) return;  // "PE\0\0"
    const uint64_t coff = header + 4;
    // 32-bit x86 names carry the platform's leading underscore.
    const bool underscored = bytes.word(coff, 2) == 0x14C;
    const unsigned sectionCount = unsigned(bytes.word(coff + 2, 2));
    const uint64_t symbolsAt = bytes.word(coff + 8, 4);
    const uint64_t symbolCount = bytes.word(coff + 12, 4);
    const uint64_t optional = coff + 20;
    const uint64_t optionalSize = bytes.word(coff + 16, 2);
    // 0x20B marks the 64-bit optional header, whose wider fields move the image base and the
    // directories.
    const bool wide = bytes.word(optional, 2) == 0x20B;
    file.imageBase = wide ? bytes.word(optional + 24, 8) : bytes.word(optional + 28, 4);
    const uint64_t directoryCount = bytes.word(optional + (wide ? 108 : 92), 4);
    const uint64_t directories = optional + (wide ? 112 : 96);

    std::vector<PeSection> sections(sectionCount);
    // The section table follows the optional header at its declared size, not at a size assumed
    // from the format.
    const uint64_t table = optional + optionalSize;
    if (!bytes.holds(table, uint64_t(sectionCount) * 40)) return;
    // Names longer than 8 bytes ("/4" and on) are in the COFF string table.
    const uint64_t symbolStrings = symbolsAt + symbolCount * 18;
    for (unsigned i = 0; i < sectionCount; ++i) {
        const uint64_t at = table + uint64_t(i) * 40;
        // The fields are read in the struct's order, which is not the file's: there the size in
        // memory comes before the address, and the raw size before the offset.
        sections[i] = {bytes.word(at + 12, 4), bytes.word(at + 8, 4), bytes.word(at + 20, 4), bytes.word(at + 16, 4)};
        std::string name = bytes.text(at, at + 8);
        // The digits are a decimal offset into the string table: "/4" takes the name 4 bytes from
        // its start. Without a symbol table there is no string table to look in, and the short
        // name stays.
        if (name.size() > 1 && name[0] == '/' && symbolsAt)
            name = bytes.text(symbolStrings + std::strtoull(name.c_str() + 1, nullptr, 10));
        // The smaller size is the real content: the raw size may include padding, and a larger
        // size in memory counts zeros that the file does not hold.
        if (DebugSections::Range* range = debugRange(file.debug, name))
            if (bytes.holds(sections[i].offset, std::min(sections[i].size, sections[i].rawSize)))
                *range = {sections[i].offset, std::min(sections[i].size, sections[i].rawSize)};
    }
    // Where an address of the image is in the file; 0 when it is in none.
    const auto fileOffset = [&](uint64_t address) -> uint64_t {
        // With a section at address 0x1000, file offset 0x400, size 0x300 and raw size 0x200,
        // address 0x1010 is at 0x410 in the file, while 0x1250 is in the zero-filled tail and
        // gives 0.
        for (const PeSection& section : sections)
            if (address >= section.address && address - section.address < std::max(section.size, section.rawSize) &&
                address - section.address < section.rawSize)
                return section.offset + (address - section.address);
        return 0;
    };
    // Clears both results first, because the caller uses the same two variables for each lookup. A
    // directory past the declared count reads as absent.
    const auto directory = [&](unsigned index, uint64_t& address, uint64_t& size) {
        address = size = 0;
        if (index >= directoryCount) return;
        address = bytes.word(directories + index * 8, 4);
        size = bytes.word(directories + index * 8 + 4, 4);
    };

    uint64_t address = 0, size = 0;
    directory(0, address, size);
    if (const uint64_t exports = address ? fileOffset(address) : 0) {
        const uint64_t base = bytes.word(exports + 16, 4);
        // Export indexes have 16 bits, so 65536 entries are the most that names can reach. The cap
        // also keeps a damaged count from sizing a huge vector.
        const uint64_t functions = std::min<uint64_t>(bytes.word(exports + 20, 4), 65536);
        const uint64_t names = std::min<uint64_t>(bytes.word(exports + 24, 4), 65536);
        const uint64_t functionTable = fileOffset(bytes.word(exports + 28, 4));
        const uint64_t nameTable = fileOffset(bytes.word(exports + 32, 4));
        const uint64_t ordinalTable = fileOffset(bytes.word(exports + 36, 4));
        std::vector<bool> named(functions, false);
        for (uint64_t i = 0; nameTable && ordinalTable && i < names; ++i) {
            const uint64_t at = fileOffset(bytes.word(nameTable + i * 4, 4));
            if (at) file.exports.push_back(bytes.text(at));
            // This table holds indexes into the function table, without the base. With base 5,
            // index 2 is the export of ordinal 7, and marking it keeps the next loop from listing
            // it as unnamed.
            const uint64_t index = bytes.word(ordinalTable + i * 2, 2);
            if (index < functions) named[index] = true;
        }
        // An empty slot is a gap in the ordinals, not an export, so it is left out.
        for (uint64_t i = 0; functionTable && i < functions; ++i)
            if (!named[i] && bytes.word(functionTable + i * 4, 4) != 0)
                file.unnamedOrdinals.push_back(unsigned(base + i));
    }
    directory(1, address, size);
    if (uint64_t imports = address ? fileOffset(address) : 0) {
        // Import descriptors are 20 bytes each and end with an empty one. The count limit and
        // holds() stop the walk when that end is missing.
        for (unsigned i = 0; i < 4096 && bytes.holds(imports, 20); ++i, imports += 20) {
            const uint64_t name = bytes.word(imports + 12, 4);
            if (name == 0 && bytes.word(imports + 16, 4) == 0) break;
            if (const uint64_t at = fileOffset(name)) file.needed.push_back(bytes.text(at));
        }
    }
    // The COFF symbol table that a linker leaves unless told to strip it;
    // its values are offsets into their sections.
    if (symbolsAt && symbolCount < (1u << 24) && bytes.holds(symbolsAt, symbolCount * 18)) {
        const uint64_t strings = symbolStrings;
        for (uint64_t i = 0; i < symbolCount; ++i) {
            const uint64_t at = symbolsAt + i * 18;
            const unsigned section = unsigned(bytes.word(at + 12, 2));
            const unsigned type = unsigned(bytes.word(at + 14, 2));
            const unsigned storage = bytes.byte(at + 16);
            // 0x20 in the type means a function; storage 2 is external and 3 static, so local
            // functions are named as well.
            const bool function = (type & 0xF0) == 0x20 && (storage == 2 || storage == 3);
            // Section numbers start at 1, so number 1 is sections[0]; 0 marks a symbol that is not
            // defined here.
            if (function && section >= 1 && section <= sections.size()) {
                // Four zero bytes mean that the name is in the string table, at the offset that
                // follows. Otherwise it stands here and may fill all 8 bytes without a NUL, which
                // is why the text gets a limit.
                std::string name =
                    bytes.word(at, 4) == 0 ? bytes.text(strings + bytes.word(at + 4, 4)) : bytes.text(at, at + 8);
                if (underscored && name.size() > 1 && name[0] == '_') name.erase(0, 1);
                // The size is not read from the symbol, so it is stored as 0 and functionAt takes
                // the function to run up to the next one.
                if (!name.empty())
                    file.functions.push_back({sections[section - 1].address + bytes.word(at + 8, 4), 0, name});
            }
            // These records are as long as symbols but laid out differently, and must not be read
            // as such: after symbol 5 with two of them, the next one read is 8.
            i += bytes.byte(at + 17);  // auxiliary records
        }
    }
    file.read = true;
}

}  // namespace

std::string ModuleFile::functionAt(uint64_t offset) const {
    // The last function that starts at or before the offset, and holds it
    // when its size is known.
    auto after = std::upper_bound(functions.begin(), functions.end(), offset,
                                  [](uint64_t value, const Function& function) { return value < function.start; });
    // Among functions with the same start the sort puts the largest first, so this walk back tries
    // the smallest first. With one function at 0x100 of size 0x20, offset 0x110 gives its name and
    // 0x130 gives none.
    while (after != functions.begin()) {
        const Function& function = *--after;
        if (function.size == 0 || offset - function.start < function.size) return function.name;
        // A sized symbol that ends before the offset: an alias or a
        // neighbour at the same start may still hold it.
        if (after == functions.begin() || std::prev(after)->start != function.start) break;
    }
    return std::string();
}

ModuleFile parseModuleFile(const std::vector<uint8_t>& bytes) {
    ModuleFile file;
    // The literal is split because a hex escape takes in every hex digit after it: in one piece,
    // the E would become part of \x7f.
    if (bytes.size() >= 4 && std::memcmp(bytes.data(),
                                         "\x7f"
                                         "ELF",
                                         4) == 0) {
        file.format = ModuleFile::Format::elf;
        readElf(bytes, file);
    } else if (bytes.size() >= 0x40 && bytes[0] == 'M' && bytes[1] == 'Z') {
        file.format = ModuleFile::Format::pe;
        readPe(bytes, file);
    }
    std::sort(file.functions.begin(), file.functions.end(),
              [](const ModuleFile::Function& a, const ModuleFile::Function& b) {
                  return a.start != b.start ? a.start < b.start : a.size > b.size;
              });
    return file;
}

std::vector<uint8_t> readModuleBytes(const std::string& path) {
    std::ifstream in(std::filesystem::u8path(path), std::ios::binary);
    // No module library comes near this; a file that does is no module.
    constexpr std::streamoff largest = 256 << 20;
    // The size is taken by seeking to the end before anything is read, so a huge file costs no
    // memory. The result is the same as for an empty file, which parseModuleFile leaves at the
    // unknown format.
    if (!in || !in.seekg(0, std::ios::end) || in.tellg() > largest || !in.seekg(0)) return {};
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

ModuleFile readModuleFile(const std::string& path) { return parseModuleFile(readModuleBytes(path)); }

}  // namespace semhost
