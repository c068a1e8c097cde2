// The module file's own tables, read from the built library, and from damaged
// copies of it that must read as less, never out of bounds.
#include "host/binding/module_file.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

namespace {

using semhost::ModuleFile;

std::vector<uint8_t> fileBytes(const char* path) {
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

bool holds(const std::vector<std::string>& names, const std::string& name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

std::string lower(std::string text) {
    for (char& c : text) c = char(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

TEST(ModuleFile, ReadsTheLibrarysExportsAndWhatItNeeds) {
    const ModuleFile file = semhost::readModuleFile(TAVREL_MODULE_PATH);
    ASSERT_TRUE(file.read);
    EXPECT_TRUE(holds(file.exports, "getModuleProperties"));
    EXPECT_TRUE(holds(file.exports, "makeModule"));
    EXPECT_TRUE(file.unnamedOrdinals.empty());
    std::vector<std::string> needed;
    for (const std::string& name : file.needed) needed.push_back(lower(name));
#ifdef _WIN32
    EXPECT_EQ(file.format, ModuleFile::Format::pe);
    // The exports definition names the two and nothing else; the system's
    // own DLLs are the only ones needed.
    EXPECT_EQ(file.exports.size(), 2u);
    EXPECT_TRUE(holds(needed, "kernel32.dll"));
    for (const std::string& name : needed) EXPECT_TRUE(name == "kernel32.dll" || name == "msvcrt.dll") << name;
    EXPECT_NE(file.imageBase, 0u);
#else
    EXPECT_EQ(file.format, ModuleFile::Format::elf);
    EXPECT_TRUE(std::any_of(needed.begin(), needed.end(),
                            [](const std::string& name) { return name.compare(0, 7, "libc.so") == 0; }));
#endif
}

TEST(ModuleFile, DamagedCopiesReadAsLess) {
    const std::vector<uint8_t> whole = fileBytes(TAVREL_MODULE_PATH);
    ASSERT_FALSE(whole.empty());
    const ModuleFile intact = semhost::parseModuleFile(whole);
    // Cut short anywhere: what is read is what the whole file holds.
    for (size_t size = 0; size < whole.size(); size += 1 + size / 16) {
        const ModuleFile cut = semhost::parseModuleFile(std::vector<uint8_t>(whole.begin(), whole.begin() + size));
        for (const std::string& name : cut.exports) EXPECT_TRUE(holds(intact.exports, name)) << size << ": " << name;
    }
    // Bytes of the headers and tables changed at random (a fixed seed):
    // anything may be read, nothing beyond the bytes.
    std::mt19937 random(26);
    for (int copy = 0; copy < 300; ++copy) {
        std::vector<uint8_t> damaged = whole;
        for (int change = 0; change < 8; ++change) {
            const size_t at = random() % std::min<size_t>(damaged.size(), change < 4 ? 1024 : damaged.size());
            damaged[at] = static_cast<uint8_t>(random());
        }
        const ModuleFile read = semhost::parseModuleFile(damaged);
        (void)read.functionAt(random() % 0x10000);
    }
    // The same for the line table, where the reader walks a program.
    if (intact.debug.line.size == 0) return;
    for (int copy = 0; copy < 300; ++copy) {
        std::vector<uint8_t> damaged = whole;
        for (int change = 0; change < 1 + copy % 8; ++change)
            damaged[intact.debug.line.offset + random() % intact.debug.line.size] = static_cast<uint8_t>(random());
        semhost::DebugSections sections = intact.debug;
        sections.bytes = &damaged;
        std::string path;
        unsigned line = 0;
        for (const ModuleFile::Function& function : intact.functions)
            if (function.start % 7 == 0)
                (void)semhost::dwarfLineAt(sections, intact.imageBase + function.start, path, line);
    }
}

#ifndef _WIN32
// The line table read here against the toolchain's own symbolizer, at every
// function of the library and a few bytes into each.
TEST(ModuleFile, SourceLinesAreTheSymbolizersOwn) {
    if (std::system("llvm-symbolizer --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "no llvm-symbolizer";
    const std::vector<uint8_t> bytes = fileBytes(TAVREL_MODULE_PATH);
    ModuleFile file = semhost::parseModuleFile(bytes);
    file.debug.bytes = &bytes;
    ASSERT_NE(file.debug.line.size, 0u) << "built without debug information";
    std::vector<uint64_t> addresses;
    for (const ModuleFile::Function& function : file.functions)
        for (uint64_t into : {0, 3, 11})
            if (function.start && (function.size == 0 || into < function.size))
                addresses.push_back(function.start + into);
    ASSERT_GT(addresses.size(), 30u);
    std::string command = std::string("llvm-symbolizer --no-inlines -e '") + TAVREL_MODULE_PATH + "'";
    for (uint64_t address : addresses) command += " " + std::to_string(address);
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_TRUE(pipe);
    std::vector<std::string> lines;
    char buffer[4096];
    while (std::fgets(buffer, sizeof buffer, pipe))
        lines.push_back(std::string(buffer).substr(0, std::strlen(buffer) - 1));
    pclose(pipe);
    // Per address: the function, FILE:LINE:COLUMN, an empty line.
    ASSERT_EQ(lines.size(), addresses.size() * 3);
    size_t known = 0;
    for (size_t i = 0; i < addresses.size(); ++i) {
        std::string wanted = lines[i * 3 + 1];
        wanted = wanted.substr(0, wanted.rfind(':'));  // the column
        // Line 0: no row of the table; the symbolizer names the symbol
        // table's file, if any.
        if (wanted.size() >= 2 && wanted.compare(wanted.size() - 2, 2, ":0") == 0) wanted = "??:0";
        std::string path;
        unsigned line = 0;
        const bool found = semhost::dwarfLineAt(file.debug, addresses[i], path, line);
        // A row of line 0 is code the compiler made of no line (a sanitizer's
        // instrumentation, say): no line either way.
        const std::string got = found && line != 0 ? path + ":" + std::to_string(line) : "??:0";
        EXPECT_EQ(got, wanted) << "at 0x" << std::hex << addresses[i];
        known += wanted != "??:0";
    }
    // Most of them, whatever the build adds without lines (a sanitizer's
    // constructors, say).
    EXPECT_GT(known, 20u);
}
#endif

}  // namespace
