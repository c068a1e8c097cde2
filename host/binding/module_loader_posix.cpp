// Loading a shared object.
#include <dlfcn.h>
#include <elf.h>

#include <cstdio>

#include "host/binding/module_loader_platform.h"
#include "host/text/path_names.h"

// The linker's name for this program's own ELF header: its class and machine
// are the ones a module must have.
extern "C" const unsigned char __ehdr_start[];

namespace semhost::loader {

namespace {

// Null for a machine without a name here; the message then leaves out its " for ..." part.
const char* elfMachine(unsigned machine) {
    switch (machine) {
    case EM_386: return "i386";
    case EM_ARM: return "ARM";
    case EM_X86_64: return "x86-64";
    case EM_AARCH64: return "AArch64";
    default: return nullptr;
    }
}

constexpr unsigned hostElfClass = sizeof(void*) == 8 ? ELFCLASS64 : ELFCLASS32;
// The header's machine is in the program's own byte order.
unsigned hostElfMachine() {
    // The machine field is the two bytes at 18. They are copied because the header is declared as
    // plain bytes.
    uint16_t machine = 0;
    __builtin_memcpy(&machine, __ehdr_start + 18, sizeof machine);
    return machine;
}

}  // namespace

// dlopen searches the library path for a name without a slash, so "reverb.so" is passed as
// "./reverb.so".
std::string asFilePath(const std::string& path) { return fileNameStart(path) != 0 ? path : "./" + path; }

std::vector<uint8_t> fileStart(const std::string& file, std::size_t size) {
    std::FILE* stream = std::fopen(file.c_str(), "rb");
    std::vector<uint8_t> bytes(size);
    // Shrinks to what was really read: a short file gives fewer bytes, and one that did not open
    // gives none.
    bytes.resize(stream ? std::fread(bytes.data(), 1, size, stream) : 0);
    if (stream) std::fclose(stream);
    return bytes;
}

void* open(const std::string& file, std::string& error) {
    // RTLD_NOW resolves every function now, so an undefined one fails the load here instead of
    // ending the host at its first call. RTLD_LOCAL keeps the module's symbols from serving
    // libraries loaded later.
    void* handle = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char* text = dlerror();
        error = text ? text : "cannot load";
        // The caller names the file; dlerror() starts with it.
        const std::string prefix = file + ": ";
        // "./a.so: invalid ELF header" becomes "invalid ELF header"; a text that starts otherwise
        // is kept whole.
        if (error.compare(0, prefix.size(), prefix) == 0) error.erase(0, prefix.size());
    }
    return handle;
}

void close(void* handle) { dlclose(handle); }

void* symbol(void* handle, const char* name) { return dlsym(handle, name); }

// Shared objects have no ordinals.
void* ordinal(void*, unsigned) { return nullptr; }
const bool hasOrdinals = false;

std::string windowsImageMismatch(const std::vector<uint8_t>&) {
    return "it is a Windows module library; load it with semhost.exe";
}

std::string elfObjectMismatch(const std::vector<uint8_t>& bytes) {
    // The machine field ends at byte 20, and the lines below index up to there directly.
    if (bytes.size() < 20) return std::string();
    const unsigned elfClass = bytes[EI_CLASS];
    // Read in the file's own byte order: 00 3E in a big-endian file and 3E 00 in a little-endian
    // one are both 62.
    const unsigned machine = bytes[EI_DATA] == ELFDATA2MSB ? unsigned(bytes[18]) << 8 | bytes[19] : little16(bytes, 18);
    const unsigned ours = hostElfMachine();
    // The right class and machine mean that the load failed for another reason; the empty answer
    // lets Library::load look for a missing library.
    if (elfClass == hostElfClass && machine == ours) return std::string();
    const char* theirName = elfMachine(machine);
    const char* ourName = elfMachine(ours);
    return std::string("it is a ") + (elfClass == ELFCLASS32 ? "32" : "64") + "-bit shared object" +
           (theirName ? std::string(" for ") + theirName : std::string()) + "; this semhost loads " +
           (hostElfClass == ELFCLASS32 ? "32" : "64") + "-bit ones" +
           (ourName ? std::string(" for ") + ourName : std::string());
}

}  // namespace semhost::loader
