/*
 * Opens a module library with the system's loader and hands out addresses from it. load turns the
 * path into one the loader takes as a file, opens it and wraps the handle; symbol and ordinal look
 * exports up through that handle, and the destructor closes it. An object exists only around a
 * handle that opened, so the lookups and the destructor do not test for null.
 */
#include "host/module_loader.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <dlfcn.h>
#endif

namespace semhost {

namespace {

// Both loaders search their library paths for a name without a directory, so "mod.so" becomes
// "./mod.so". On Windows a colon counts too, since "C:mod.dll" names a drive.
std::string asFilePath(const std::string& path) {
#ifdef _WIN32
    const bool hasDirectory = path.find_first_of("/\\:") != std::string::npos;
    return hasDirectory ? path : ".\\" + path;
#else
    return path.find('/') != std::string::npos ? path : "./" + path;
#endif
}

#ifdef _WIN32
std::string lastErrorText() {
    const DWORD code = GetLastError();
    char* text = nullptr;
    const DWORD length =
        FormatMessageA(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                       nullptr, code, 0, reinterpret_cast<LPSTR>(&text), 0, nullptr);
    std::string result = length ? std::string(text, length) : "error " + std::to_string(code);
    LocalFree(text);
    while (!result.empty() && (result.back() == '\n' || result.back() == '\r' || result.back() == '.'))
        result.pop_back();
    // Some system texts keep a "%1" placeholder for the file; the caller names it.
    for (std::size_t at; (at = result.find(" for %1")) != std::string::npos;) result.erase(at, 7);
    return result;
}
#endif

}  // namespace

std::unique_ptr<ModuleLibrary> ModuleLibrary::load(const std::string& path, std::string& error) {
    const std::string file = asFilePath(path);
#ifdef _WIN32
    // No message box from the system if the file is not a loadable library.
    const UINT previous = SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
    HMODULE handle = LoadLibraryA(file.c_str());
    // Read before SetErrorMode below, as a later system call may replace the error code.
    if (!handle) error = lastErrorText();
    SetErrorMode(previous);
#else
    // RTLD_NOW makes an unresolved function fail here rather than at its first call; RTLD_LOCAL
    // keeps one module's exports, which share names, from resolving another's.
    void* handle = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char* text = dlerror();
        error = text ? text : "cannot load";
        // The caller names the file; dlerror() starts with it.
        const std::string prefix = file + ": ";
        if (error.compare(0, prefix.size(), prefix) == 0) error.erase(0, prefix.size());
    }
#endif
    if (!handle) return nullptr;
    return std::unique_ptr<ModuleLibrary>(new ModuleLibrary(reinterpret_cast<void*>(handle), path));
}

ModuleLibrary::~ModuleLibrary() {
#ifdef _WIN32
    FreeLibrary(static_cast<HMODULE>(handle_));
#else
    dlclose(handle_);
#endif
}

void* ModuleLibrary::symbol(const char* name) const {
#ifdef _WIN32
    return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(handle_), name));
#else
    return dlsym(handle_, name);
#endif
}

void* ModuleLibrary::ordinal(unsigned number) const {
#ifdef _WIN32
    // GetProcAddress takes an ordinal in the low word of the name pointer, the rest zero.
    return reinterpret_cast<void*>(
        GetProcAddress(static_cast<HMODULE>(handle_), reinterpret_cast<LPCSTR>(static_cast<uintptr_t>(number))));
#else
    (void)number;
    return nullptr;
#endif
}

}  // namespace semhost
