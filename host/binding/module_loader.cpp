#include "host/binding/module_loader.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include "host/text/path_names.h"

#ifdef _WIN32
#include <windows.h>

#include "host/text/windows_text.h"
#else
#include <dlfcn.h>
#endif

namespace semhost {

namespace {

std::string asFilePath(const std::string& path) {
#ifdef _WIN32
    const char* const here = ".\\";
#else
    const char* const here = "./";
#endif
    return fileNameStart(path) != 0 ? path : here + path;
}

std::vector<uint8_t> fileStart(const std::string& path, std::size_t size) {
#ifdef _WIN32
    std::FILE* file = _wfopen(widePath(path).c_str(), L"rb");
#else
    std::FILE* file = std::fopen(path.c_str(), "rb");
#endif
    std::vector<uint8_t> bytes(size);
    bytes.resize(file ? std::fread(bytes.data(), 1, size, file) : 0);
    if (file) std::fclose(file);
    return bytes;
}

unsigned little16(const std::vector<uint8_t>& bytes, std::size_t at) {
    return at + 2 <= bytes.size() ? bytes[at] | unsigned(bytes[at + 1]) << 8 : 0;
}

#ifdef _WIN32
uint32_t little32(const std::vector<uint8_t>& bytes, std::size_t at) {
    return at + 4 <= bytes.size() ? little16(bytes, at) | uint32_t(little16(bytes, at + 2)) << 16 : 0;
}
#else
const char* elfMachine(unsigned machine) {
    switch (machine) {
    case 3: return "i386";
    case 40: return "ARM";
    case 62: return "x86-64";
    case 183: return "AArch64";
    default: return nullptr;
    }
}

constexpr unsigned hostElfClass = sizeof(void*) == 8 ? 2 : 1;
#if defined(__x86_64__)
constexpr unsigned hostElfMachine = 62;
#elif defined(__i386__)
constexpr unsigned hostElfMachine = 3;
#elif defined(__aarch64__)
constexpr unsigned hostElfMachine = 183;
#elif defined(__arm__)
constexpr unsigned hostElfMachine = 40;
#else
constexpr unsigned hostElfMachine = 0;
#endif
#endif

// Why a file that did not load is not for this host, from its first bytes;
// empty when nothing there tells.
std::string mismatch(const std::string& path) {
    const std::vector<uint8_t> bytes = fileStart(path, 4096);
    auto startsWith = [&](const char* magic) {
        const std::size_t size = std::strlen(magic);
        return bytes.size() >= size && std::memcmp(bytes.data(), magic, size) == 0;
    };
    if (startsWith("MThd")) return "it is a MIDI file, not a module library";
    if (startsWith("MZ")) {
#ifdef _WIN32
        const uint32_t header = little32(bytes, 0x3C);
        if (uint64_t(header) + 6 > bytes.size() || little32(bytes, header) != 0x00004550)  // "PE\0\0"
            return std::string();
        const unsigned machine = little16(bytes, header + 4);
        if (machine == 0x8664 || machine == 0xAA64)
            return std::string("it is a 64-bit Windows module library (") + (machine == 0x8664 ? "x64" : "ARM64") +
                   "); this semhost.exe loads 32-bit ones";
        return std::string();
#else
        return "it is a Windows module library; load it with semhost.exe";
#endif
    }
    if (startsWith("\x7f"
                   "ELF")) {
#ifdef _WIN32
        return "it is a Linux shared object; load it with the native semhost";
#else
        if (bytes.size() < 20) return std::string();
        const unsigned elfClass = bytes[4];
        const unsigned machine = bytes[5] == 2 ? unsigned(bytes[18]) << 8 | bytes[19] : little16(bytes, 18);
        if (elfClass == hostElfClass && machine == hostElfMachine) return std::string();
        const char* theirs = elfMachine(machine);
        const char* ours = elfMachine(hostElfMachine);
        return std::string("it is a ") + (elfClass == 1 ? "32" : "64") + "-bit shared object" +
               (theirs ? std::string(" for ") + theirs : std::string()) + "; this semhost loads " +
               (hostElfClass == 1 ? "32" : "64") + "-bit ones" + (ours ? std::string(" for ") + ours : std::string());
#endif
    }
    return std::string();
}

}  // namespace

std::unique_ptr<Library> Library::load(const std::string& path, std::string& error) {
    const std::string file = asFilePath(path);
#ifdef _WIN32
    // No message box from the system if the file is not a loadable library.
    const UINT previous = SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
    HMODULE handle = LoadLibraryW(widePath(file).c_str());
    if (!handle) error = systemErrorText(GetLastError());
    SetErrorMode(previous);
#else
    void* handle = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char* text = dlerror();
        error = text ? text : "cannot load";
        // The caller names the file; dlerror() starts with it.
        const std::string prefix = file + ": ";
        if (error.compare(0, prefix.size(), prefix) == 0) error.erase(0, prefix.size());
    }
#endif
    if (!handle) {
        const std::string reason = mismatch(file);
        if (!reason.empty()) error = reason;
        return nullptr;
    }
    return std::unique_ptr<Library>(new Library(reinterpret_cast<void*>(handle), path));
}

Library::Library(void* handle, std::string path)
    : handle_(handle),
      path_(std::move(path)),
      getModuleProperties_(reinterpret_cast<GetModulePropertiesFunction>(symbol("getModuleProperties"))),
      makeModule_(reinterpret_cast<MakeModuleFunction>(symbol("makeModule"))) {}

Library::~Library() {
#ifdef _WIN32
    FreeLibrary(static_cast<HMODULE>(handle_));
#else
    dlclose(handle_);
#endif
}

void* Library::symbol(const char* name) const {
#ifdef _WIN32
    return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(handle_), name));
#else
    return dlsym(handle_, name);
#endif
}

void* Library::ordinal(unsigned number) const {
#ifdef _WIN32
    return reinterpret_cast<void*>(
        GetProcAddress(static_cast<HMODULE>(handle_), reinterpret_cast<LPCSTR>(static_cast<uintptr_t>(number))));
#else
    (void)number;
    return nullptr;
#endif
}

}  // namespace semhost
