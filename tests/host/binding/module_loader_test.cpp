// The loader on files that are not for this host: what the user reads is
// which build loads them, not the system loader's bare complaint. The files
// are the heads of real ones, which is all the system looks at before it
// gives up.
#include "host/binding/module_loader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "tests/host/support/scratch_dir.h"

namespace {

// A PE file header for the given machine (0x014C i386, 0x8664 x64).
std::vector<uint8_t> peHead(unsigned machine) {
    // Everything not set below stays zero, so the section count and the optional header's size
    // read as 0: enough to recognise the format, not to load it.
    std::vector<uint8_t> bytes(1024, 0);
    // The four bytes at 0x3C give the PE header's offset, lowest byte first, so 0x80 alone means
    // 0x00000080. The signature's two closing NULs come from the zero fill.
    bytes[0] = 'M', bytes[1] = 'Z', bytes[0x3C] = 0x80;
    bytes[0x80] = 'P', bytes[0x81] = 'E';
    // Little-endian: 0x8664 is stored as 0x64 then 0x86, and 0x014C as 0x4C then 0x01.
    bytes[0x84] = static_cast<uint8_t>(machine), bytes[0x85] = static_cast<uint8_t>(machine >> 8);
    // The 16-bit characteristics read as 0x2102.
    bytes[0x96] = 0x02, bytes[0x97] = 0x21;  // executable image, DLL
    return bytes;
}

// An ELF shared-object header: class 1 for 32-bit, 2 for 64-bit; machine 3
// i386, 62 x86-64, 183 AArch64.
std::vector<uint8_t> elfHead(uint8_t elfClass, uint8_t machine) {
    std::vector<uint8_t> bytes(1024, 0);
    // After the magic and the class come little-endian data encoding and identification version 1.
    const uint8_t ident[] = {0x7F, 'E', 'L', 'F', elfClass, 1, 1};
    std::copy(std::begin(ident), std::end(ident), bytes.begin());
    bytes[16] = 3;  // ET_DYN
    // The field has 16 bits, low byte first. Even 183 fits in one, so byte 19 stays zero.
    bytes[18] = machine;
    bytes[20] = 1;
    return bytes;
}

// The terminating NUL is not included: "MThd" gives four bytes.
std::vector<uint8_t> bytesOf(const std::string& text) { return std::vector<uint8_t>(text.begin(), text.end()); }

}  // namespace

TEST(ModuleLoader, SaysWhichBuildLoadsAModuleForAnotherPlatform) {
    const scratch::Dir dir("loader");
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        std::string reason;  // "" for the system's own words
    };
    // The expected words depend on the host the test is built for, so the same head can be foreign
    // in one branch and merely cut short in another.
    const std::vector<Case> cases = {
#ifdef _WIN32
        {"a Linux shared object", elfHead(2, 62), "it is a Linux shared object; load it with the native semhost"},
        {"a 32-bit Linux one", elfHead(1, 3), "it is a Linux shared object; load it with the native semhost"},
        {"a 64-bit DLL", peHead(0x8664),
         "it is a 64-bit Windows module library (x64); this semhost.exe loads 32-bit ones"},
        {"a 32-bit DLL cut short", peHead(0x014C), ""},
#elif defined(__x86_64__)
        {"a Windows DLL", peHead(0x014C), "it is a Windows module library; load it with semhost.exe"},
        {"a 64-bit Windows DLL", peHead(0x8664), "it is a Windows module library; load it with semhost.exe"},
        {"a 32-bit shared object", elfHead(1, 3),
         "it is a 32-bit shared object for i386; this semhost loads 64-bit ones for x86-64"},
        {"one for another processor", elfHead(2, 183),
         "it is a 64-bit shared object for AArch64; this semhost loads 64-bit ones for x86-64"},
        {"one for this host, cut short", elfHead(2, 62), ""},
#else
        {"a Windows DLL", peHead(0x014C), "it is a Windows module library; load it with semhost.exe"},
#endif
        {"a MIDI file", bytesOf("MThd"), "it is a MIDI file, not a module library"},
        {"text", bytesOf("hello\n"), ""},
        {"nothing", {}, ""},
    };
    for (const Case& c : cases) {
        // Every case gets the same .sem ending, so only the content can tell them apart. The name
        // becomes a file name and must be valid as one.
        const std::string file = dir / (std::string(c.name) + ".sem");
        scratch::writeBytes(file, c.bytes);
        std::string error;
        EXPECT_FALSE(semhost::Library::load(file, error)) << c.name;
        if (!c.reason.empty()) {
            EXPECT_EQ(error, c.reason) << c.name;
        } else {
            EXPECT_FALSE(error.empty()) << c.name;
            // Each specific reason in the table begins with these words, so finding them here
            // would mean that an unrecognised or native file was taken for a foreign one.
            EXPECT_EQ(error.find("it is a"), std::string::npos) << c.name << ": " << error;
            EXPECT_EQ(error.find(file), std::string::npos) << c.name << ": the caller names the file: " << error;
#ifdef _WIN32
            EXPECT_NE(error.find(' '), std::string::npos) << c.name << ": words, not a number: " << error;
#endif
        }
    }
}

TEST(ModuleLoader, LoadsByANameBeyondTheCodePage) {
    // The literal is split because a hex escape takes every hex digit that follows: joined, the
    // "c" of "code" would become part of \xAF.
    const scratch::Dir dir("loader-unicode");
    // モジュール.sem in a folder named Ünïcode
    const std::string folder = dir /
                               "\xC3\x9Cn\xC3\xAF"
                               "code";
    // The folder must exist before the copy, which does not create it.
    std::filesystem::create_directory(scratch::utf8(folder));
    const std::string file = folder + "/\xE3\x83\xA2\xE3\x82\xB8\xE3\x83\xA5\xE3\x83\xBC\xE3\x83\xAB.sem";
    std::filesystem::copy_file(scratch::utf8(std::string(TAVREL_MODULE_PATH)), scratch::utf8(file));
    std::string error;
    {
        const std::unique_ptr<semhost::Library> library = semhost::Library::load(file, error);
        // Stops here on failure, since the lines below dereference the pointer.
        ASSERT_TRUE(library) << error;
        EXPECT_NE(library->getModuleProperties(), nullptr);
        EXPECT_NE(library->makeModule(), nullptr);
        // The path comes back as the same UTF-8 bytes that were passed in.
        EXPECT_EQ(library->path(), file);
    }
    // The folder exists, so only the last part of the path is missing.
    const std::string missing = folder + "/\xE3\x81\xAA\xE3\x81\x84.sem";  // ない.sem
    EXPECT_FALSE(semhost::Library::load(missing, error));
    EXPECT_FALSE(error.empty());
#ifdef _WIN32
    EXPECT_EQ(error.find("error "), std::string::npos) << "words, not a number: " << error;
#endif
}
