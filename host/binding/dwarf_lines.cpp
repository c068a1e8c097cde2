/*
 * Finds the source file and line of a code address by running DWARF line programs until a row
 * range covers it. The search steps from unit to unit of the line section, decodes each unit's
 * directory and file tables, then replays its program, which produces rows in address order within
 * a sequence. A bounded byte cursor serves the section, the unit and the program separately, so a
 * bad unit can be left without losing the place of the next. Names stored outside the unit are
 * fetched from the two string sections. The outputs are written only when a range matches.
 */
#include "host/binding/dwarf_lines.h"

#include <algorithm>

namespace semhost {

namespace {

// Reads a section's words in order; past its end every read answers 0 and
// marks the reader spent, so a damaged table ends the walk.
class Reader {
public:
    // Positions are offsets into the whole file, not into a section. The end is cut to the file's
    // size, so a section header that claims too much cannot lead a read out of the vector. The
    // reader keeps a reference, so the bytes must outlive it.
    Reader(const std::vector<uint8_t>& bytes, uint64_t start, uint64_t end)
        : bytes_(bytes), at_(start), end_(std::min<uint64_t>(end, bytes.size())) {}

    // Also true once the last byte has been read without any failure, so loops can use it as their
    // end test.
    bool spent() const { return spent_ || at_ >= end_; }
    uint64_t at() const { return at_; }
    // A count larger than what is left moves to the end and marks the reader spent. Comparing with
    // the remainder, rather than adding first, keeps a huge count from wrapping around.
    void skip(uint64_t count) { count > end_ - std::min(at_, end_) ? (spent_ = true, at_ = end_) : at_ += count; }
    uint64_t word(unsigned size) {
        if (at_ + size > end_) {
            spent_ = true;
            at_ = end_;
            return 0;
        }
        uint64_t value = 0;
        // Little-endian: bytes 34 12 give 0x1234.
        for (unsigned i = 0; i < size; ++i) value |= uint64_t(bytes_[at_ + i]) << (8 * i);
        at_ += size;
        return value;
    }
    // Seven bits a byte, lowest first, the top bit meaning that more follow: 90 01 gives 0x10 + (1
    // << 7) = 144. Bytes beyond 64 bits are still consumed, which keeps the position right, but
    // not shifted in, since such a shift is undefined.
    uint64_t unsignedLeb() {
        uint64_t value = 0;
        for (unsigned shift = 0; !spent(); shift += 7) {
            const uint8_t byte = uint8_t(word(1));
            if (shift < 64) value |= uint64_t(byte & 0x7F) << shift;
            if (!(byte & 0x80)) break;
        }
        return value;
    }
    int64_t signedLeb() {
        int64_t value = 0;
        unsigned shift = 0;
        uint8_t byte = 0x80;
        while ((byte & 0x80) && !spent()) {
            byte = uint8_t(word(1));
            if (shift < 64) value |= int64_t(byte & 0x7F) << shift;
            shift += 7;
        }
        // Bit 0x40 of the last byte is the sign, extended over the bits above those read: the
        // single byte 7D is 125 - 128 = -3.
        if (shift < 64 && (byte & 0x40)) value |= -(int64_t(1) << shift);
        return value;
    }
    std::string text() {
        std::string text;
        while (at_ < end_ && bytes_[at_] != 0) text += char(bytes_[at_++]);
        // Steps over the NUL, if there was one; a text cut off by the end is returned as far as it
        // goes.
        if (at_ < end_) ++at_;
        return text;
    }

private:
    const std::vector<uint8_t>& bytes_;
    uint64_t at_, end_;
    bool spent_ = false;
};

// The offset counts from the section's start, and the text stops at the section's end even without
// a NUL. An offset outside gives an empty text.
std::string textAt(const std::vector<uint8_t>& bytes, const DebugSections::Range& section, uint64_t offset) {
    if (offset >= section.size) return std::string();
    Reader reader(bytes, section.offset + offset, section.offset + section.size);
    return reader.text();
}

// DWARF's forms that a line table's entry formats use.
enum Form : unsigned {
    formBlock = 0x09,
    formData1 = 0x0B,
    formData2 = 0x05,
    formData4 = 0x06,
    formData8 = 0x07,
    formData16 = 0x1E,
    formString = 0x08,
    formStrp = 0x0E,
    formUdata = 0x0F,
    formLineStrp = 0x1F,
};

// One value of an entry: its text, or its number.
bool readForm(Reader& reader, unsigned form, bool wide, const DebugSections& sections, std::string& text,
              uint64_t& number) {
    // Only one of text and number is set, and neither for the skipped forms, so the caller must
    // initialise both. Wide units hold 8-byte string offsets, others 4-byte ones. An unknown form
    // has no known size, so nothing after it could be located.
    const std::vector<uint8_t>& bytes = *sections.bytes;
    switch (form) {
    case formString: text = reader.text(); return true;
    case formStrp: text = textAt(bytes, sections.strings, reader.word(wide ? 8 : 4)); return true;
    case formLineStrp: text = textAt(bytes, sections.lineStrings, reader.word(wide ? 8 : 4)); return true;
    case formUdata: number = reader.unsignedLeb(); return true;
    case formData1: number = reader.word(1); return true;
    case formData2: number = reader.word(2); return true;
    case formData4: number = reader.word(4); return true;
    case formData8: number = reader.word(8); return true;
    case formData16: reader.skip(16); return true;
    case formBlock: reader.skip(reader.unsignedLeb()); return true;
    default: return false;  // a form no line table uses: the unit cannot be read
    }
}

// A name that is already absolute, or starts with a drive as in "C:", stands alone. Otherwise
// "src" and "a.c" give "src/a.c", with no second separator when the directory ends in one.
std::string joined(const std::string& directory, const std::string& name) {
    if (directory.empty() || name.empty() || name[0] == '/' || name[0] == '\\' || (name.size() > 1 && name[1] == ':'))
        return name;
    const char last = directory.back();
    return directory + (last == '/' || last == '\\' ? "" : "/") + name;
}

// The entries of a version 5 directory or file table: paths and directory indexes.
bool readEntries(Reader& reader, bool wide, const DebugSections& sections, std::vector<std::string>& paths,
                 std::vector<uint64_t>& directories) {
    const unsigned formatCount = unsigned(reader.word(1));
    // Pairs of content code and form; every entry that follows lays out its fields in this order.
    std::vector<std::pair<uint64_t, uint64_t>> format;
    for (unsigned i = 0; i < formatCount; ++i) {
        const uint64_t content = reader.unsignedLeb();
        format.emplace_back(content, reader.unsignedLeb());
    }
    const uint64_t count = reader.unsignedLeb();
    // An entry of no fields reads no bytes: a count without end would spin.
    if (format.empty() ? count != 0 : count > 1u << 20) return false;
    for (uint64_t i = 0; i < count && !reader.spent(); ++i) {
        std::string path;
        uint64_t directory = 0;
        for (const auto& [content, form] : format) {
            std::string text;
            uint64_t number = 0;
            if (!readForm(reader, unsigned(form), wide, sections, text, number)) return false;
            if (content == 1) path = text;         // DW_LNCT_path
            if (content == 2) directory = number;  // DW_LNCT_directory_index
        }
        paths.push_back(path);
        directories.push_back(directory);
    }
    // Tables that use up the unit leave no line program to run, so they count as unreadable too.
    return !reader.spent();
}

// The line program's registers, with the values each sequence starts from.
struct Row {
    uint64_t address = 0;
    uint64_t file = 1;
    uint64_t line = 1;
};

}  // namespace

bool dwarfLineAt(const DebugSections& sections, uint64_t address, std::string& file, unsigned& line) {
    if (!sections.bytes || sections.line.size == 0) return false;
    const std::vector<uint8_t>& bytes = *sections.bytes;
    Reader all(bytes, sections.line.offset, sections.line.offset + sections.line.size);
    while (!all.spent()) {
        uint64_t length = all.word(4);
        const bool wide = length == 0xFFFFFFFF;
        if (wide) length = all.word(8);
        const uint64_t start = all.at();
        const uint64_t sectionEnd = sections.line.offset + sections.line.size;
        // Without a believable length the next unit cannot be found, so the whole search ends
        // here, whereas the later checks give up one unit only. The section reader moves past the
        // unit before it is decoded, which is what makes those continues safe.
        if (length == 0 || all.spent() || length > sectionEnd - start) return false;
        all.skip(length);
        const uint64_t end = start + length;
        Reader unit(bytes, start, end);

        const unsigned version = unsigned(unit.word(2));
        if (version < 2 || version > 5) continue;
        if (version >= 5) unit.skip(2);  // address and segment selector sizes
        const uint64_t headerLength = unit.word(wide ? 8 : 4);
        // The header length counts from just after its own field, so the program is found even if
        // the header holds more than is read here.
        const uint64_t program = unit.at() + headerLength;
        const unsigned minimumLength = unsigned(unit.word(1));
        if (version >= 4) unit.word(1);  // maximum operations per instruction
        unit.word(1);                    // default is_stmt
        const int lineBase = int8_t(unit.word(1));
        const unsigned lineRange = unsigned(unit.word(1));
        const unsigned opcodeBase = unsigned(unit.word(1));
        if (lineRange == 0 || opcodeBase == 0) continue;
        // Indexed by opcode, with slot 0 unused. The counts let the program step over standard
        // opcodes it does not know.
        std::vector<unsigned> argumentCounts(opcodeBase, 0);
        for (unsigned i = 1; i < opcodeBase; ++i) argumentCounts[i] = unsigned(unit.word(1));

        std::vector<std::string> directoryNames, fileNames;
        std::vector<uint64_t> fileDirectories, unused;
        if (version >= 5) {
            if (!readEntries(unit, wide, sections, directoryNames, unused)) continue;
            if (!readEntries(unit, wide, sections, fileNames, fileDirectories)) continue;
        } else {
            // Index 0 is the unit's own directory, which the table leaves out.
            directoryNames.push_back(std::string());
            for (std::string name = unit.text(); !name.empty() && !unit.spent(); name = unit.text())
                directoryNames.push_back(name);
            // File numbers start at 1 in these versions; the placeholder lets them index the
            // vector directly, as version 5 numbers do from 0.
            fileNames.push_back(std::string());
            fileDirectories.push_back(0);
            for (std::string name = unit.text(); !name.empty() && !unit.spent(); name = unit.text()) {
                fileNames.push_back(name);
                fileDirectories.push_back(unit.unsignedLeb());
                unit.unsignedLeb();  // modification time
                unit.unsignedLeb();  // size
            }
        }
        const auto fileName = [&](uint64_t index) {
            if (index >= fileNames.size()) return std::string();
            const uint64_t directory = fileDirectories[index];
            return joined(directory < directoryNames.size() ? directoryNames[directory] : std::string(),
                          fileNames[index]);
        };

        Reader run(bytes, program, end);
        Row row, previous;
        bool hasPrevious = false;
        // A row: the rows before it cover the addresses up to its own.
        const auto emit = [&](bool endsSequence) {
            if (hasPrevious && previous.address <= address && address < row.address) {
                file = fileName(previous.file);
                line = unsigned(previous.line);
                return true;
            }
            previous = row;
            // The row ending a sequence closes the last range but opens none, so a gap before the
            // next sequence matches nothing.
            hasPrevious = !endsSequence;
            return false;
        };
        while (!run.spent()) {
            const unsigned opcode = unsigned(run.word(1));
            if (opcode >= opcodeBase) {
                // One opcode advances both address and line. With opcodeBase 13, lineBase -5,
                // lineRange 14 and minimumLength 1, opcode 75 adjusts to 62: the address grows by
                // 62 / 14 = 4 and the line by -5 + 62 % 14 = 1.
                const unsigned adjusted = opcode - opcodeBase;
                row.address += uint64_t(adjusted / lineRange) * minimumLength;
                row.line += int64_t(lineBase + int(adjusted % lineRange));
                if (emit(false)) return true;
                continue;
            }
            switch (opcode) {
            case 0: {  // extended
                const uint64_t size = run.unsignedLeb();
                // The size includes the opcode byte, so this is where the next instruction starts,
                // whatever the extended opcode turns out to be.
                const uint64_t next = run.at() + size;
                const unsigned extended = unsigned(run.word(1));
                if (extended == 1) {  // end of a sequence
                    if (emit(true)) return true;
                    row = Row();
                } else if (extended == 2) {  // set the address
                    row.address = run.word(unsigned(std::min<uint64_t>(size - 1, 8)));
                }
                // If next lay behind the read position, the unsigned difference below would be
                // huge and the skip would end the program.
                if (next < run.at() || size == 0) break;
                run.skip(next - run.at());
                break;
            }
            case 1:  // copy
                if (emit(false)) return true;
                break;
            case 2: row.address += run.unsignedLeb() * minimumLength; break;
            case 3: row.line += run.signedLeb(); break;
            case 4: row.file = run.unsignedLeb(); break;
            case 5: run.unsignedLeb(); break;  // column
            case 6:
            case 7:
            case 10:
            case 11: break;
            // Advances the address as special opcode 255 would, without touching the line or
            // producing a row: (255 - 13) / 14 = 17 units with the values above.
            case 8: row.address += uint64_t((255 - opcodeBase) / lineRange) * minimumLength; break;
            // A plain 2-byte operand, not scaled by minimumLength.
            case 9: row.address += run.word(2); break;
            case 12: run.unsignedLeb(); break;  // instruction set
            default:
                // The index is in range because opcodes from opcodeBase up were handled as special
                // ones before the switch.
                for (unsigned i = 0; i < argumentCounts[opcode]; ++i) run.unsignedLeb();
                break;
            }
        }
    }
    return false;
}

}  // namespace semhost
