/*
 * Reads the process's state through the Windows API, and the locales through the setlocale of each
 * known C library in the process. A reading with libraries lists the modules and renews the static
 * list of C libraries on the way; a reading without them asks only those on that list, so before
 * the first full reading it reports no C library's locale. The digest hashes the texts of a
 * reading without libraries, and so covers whatever that reading does.
 */
#include <windows.h>
// After windows.h, whose types it uses.
#include <psapi.h>

#include <clocale>
#include <cstdio>
#include <cstring>
#include <cwchar>

#include "host/semhost/validate/instruments/process_state.h"
#include "host/text/windows_text.h"

namespace semhost::validate {

namespace {

// The C libraries a module may be built against, each with a locale of its own.
const char* const runtimes[] = {"msvcrt.dll",   "ucrtbase.dll", "msvcr120.dll", "msvcr110.dll",
                                "msvcr100.dll", "msvcr90.dll",  "msvcr80.dll",  "crtdll.dll"};

// Names the filter's address by module file and offset, a module's handle being its base address:
// 0x10001F1A in a module at 0x10000000 gives +0x1F1A.
std::string place(const void* address) {
    if (!address) return "none";
    HMODULE module = nullptr;
    char name[MAX_PATH] = "";
    char text[MAX_PATH + 32];
    // The first flag makes the second argument an address inside the module instead of a name. The
    // other takes no reference, so there is nothing to release and the module can still be
    // unloaded.
    if (GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                           static_cast<LPCSTR>(address), &module) &&
        GetModuleFileNameA(module, name, sizeof name)) {
        const char* base = std::strrchr(name, '\\');
        std::snprintf(text, sizeof text, "a filter at %s+0x%X", base ? base + 1 : name,
                      unsigned(reinterpret_cast<uintptr_t>(address) - reinterpret_cast<uintptr_t>(module)));
    } else {
        std::snprintf(text, sizeof text, "a filter at %p", address);
    }
    return text;
}

}  // namespace

// Windows has no sanitizer quarantine to spare: the digest of the parts read whole.
uint64_t processStateDigest() {
    // FNV-1a over the bytes of each name and value in the order of the parts, so a changed order
    // changes the digest as well.
    uint64_t value = 0xcbf29ce484222325ull;
    for (const StatePart& part : readProcessState(false))
        for (const std::string& text : {part.name, part.value})
            for (const char byte : text) value = (value ^ static_cast<unsigned char>(byte)) * 0x100000001b3ull;
    return value;
}

std::vector<StatePart> readProcessState(bool libraries) {
    std::vector<StatePart> parts;
    // Looking up a library that is not loaded searches the disk: the C
    // libraries loaded are found among all the libraries, and only those are
    // looked up between such readings.
    static std::vector<const char*> loadedRuntimes;
    if (libraries) {
        // Starts afresh, so a C library unloaded since the last full reading drops out.
        loadedRuntimes.clear();
        HMODULE modules[1024];
        DWORD bytes = 0;
        // bytes is what all the modules need, which may be more than the array holds: with 1500
        // modules it counts 1500 handles, and the second bound stops the loop at the 1024 that
        // were written.
        if (K32EnumProcessModules(GetCurrentProcess(), modules, sizeof modules, &bytes))
            for (DWORD i = 0; i < bytes / sizeof(HMODULE) && i < 1024; ++i) {
                wchar_t name[MAX_PATH];
                const DWORD got = GetModuleFileNameW(modules[i], name, MAX_PATH);
                if (!got) continue;
                const std::string path = utf8Text(name, int(got));
                parts.push_back({"library", path});
                const size_t slash = path.find_last_of("\\/");
                const std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
                for (const char* runtime : runtimes)
                    if (_stricmp(base.c_str(), runtime) == 0) loadedRuntimes.push_back(runtime);
            }
    }
    using SetLocale = char*(__cdecl*)(int, const char*);
    for (const char* runtime : loadedRuntimes) {
        // Finds a module only if it is loaded, and neither loads it nor takes a reference. Null
        // means it was unloaded after the list was made.
        const HMODULE module = GetModuleHandleA(runtime);
        if (!module) continue;
        const auto setLocale =
            reinterpret_cast<SetLocale>(reinterpret_cast<void*>(GetProcAddress(module, "setlocale")));
        static const struct {
            int category;
            const char* name;
        } categories[] = {{LC_COLLATE, "LC_COLLATE"},
                          {LC_CTYPE, "LC_CTYPE"},
                          {LC_MONETARY, "LC_MONETARY"},
                          {LC_NUMERIC, "LC_NUMERIC"},
                          {LC_TIME, "LC_TIME"}};
        for (const auto& category : categories) {
            // A null locale only asks for the current one. A library without setlocale adds no
            // parts.
            const char* locale = setLocale ? setLocale(category.category, nullptr) : nullptr;
            if (locale) parts.push_back({std::string("the locale's ") + category.name + " in " + runtime, locale});
        }
    }
    // Belongs to the calling thread, so it too compares only between readings on one thread.
    parts.push_back({"the thread locale", std::to_string(GetThreadLocale())});
    wchar_t directory[MAX_PATH * 2];
    // Answers 0 on failure, the length without the terminator on success, and the size needed when
    // the buffer is too small: a path of 600 characters gives 601, over the 520 here, and reads
    // "(unknown)".
    const DWORD length = GetCurrentDirectoryW(MAX_PATH * 2, directory);
    parts.push_back(
        {"the current directory", length && length < MAX_PATH * 2 ? utf8Text(directory, int(length)) : "(unknown)"});
    if (wchar_t* block = GetEnvironmentStringsW()) {
        // The block is a run of terminated strings closed by an empty one, so each step skips a
        // string and its terminator.
        for (const wchar_t* variable = block; *variable; variable += std::wcslen(variable) + 1)
            parts.push_back({"environment", utf8Text(variable)});
        // The block is a copy made for the caller, who has to free it; its texts are already in
        // parts.
        FreeEnvironmentStringsW(block);
    }
    // There is no reading the filter but by setting one; the old one goes back at once.
    const LPTOP_LEVEL_EXCEPTION_FILTER filter = SetUnhandledExceptionFilter(nullptr);
    SetUnhandledExceptionFilter(filter);
    parts.push_back({"the unhandled-exception filter", place(reinterpret_cast<const void*>(filter))});
    parts.push_back({"the error mode", std::to_string(GetErrorMode())});
    return parts;
}

}  // namespace semhost::validate
