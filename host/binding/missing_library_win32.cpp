#include <windows.h>

#include <cstring>
#include <string>
#include <vector>

#include "host/binding/missing_library.h"
#include "host/binding/module_file.h"
#include "host/text/windows_text.h"

namespace semhost {

namespace {

// API set names stand for parts of the system, which the loader resolves
// itself; none is a file to be found.
bool apiSet(const std::string& name) {
    const auto starts = [&](const char* prefix) { return _strnicmp(name.c_str(), prefix, strlen(prefix)) == 0; };
    return starts("api-ms-") || starts("ext-ms-");
}

// Where the standard search finds name outside the system's own folders,
// or empty: what the system ships, it ships whole.
std::string foundBeyondTheSystem(const std::string& name) {
    wchar_t path[MAX_PATH], system[MAX_PATH], windows[MAX_PATH];
    const DWORD length = SearchPathW(nullptr, widePath(name).c_str(), nullptr, MAX_PATH, path, nullptr);
    if (length == 0 || length >= MAX_PATH) return std::string();
    const UINT systemLength = GetSystemDirectoryW(system, MAX_PATH);
    const UINT windowsLength = GetWindowsDirectoryW(windows, MAX_PATH);
    if ((systemLength && _wcsnicmp(path, system, systemLength) == 0) ||
        (windowsLength && _wcsnicmp(path, windows, windowsLength) == 0))
        return std::string();
    return utf8Text(path);
}

// What file (path) needs that is not found, with the chain that leads to
// it: "libstdc++-6.dll, which needs libwinpthread-1.dll". depth bounds a
// chain of libraries that need each other.
std::vector<std::string> missingFor(const std::string& path, int depth) {
    std::vector<std::string> missing;
    for (const std::string& name : readModuleFile(path).needed) {
        if (apiSet(name)) continue;
        // Looked up as data, which runs none of its code.
        HMODULE library = LoadLibraryExW(widePath(name).c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
        if (!library) {
            missing.push_back(name);
            continue;
        }
        FreeLibrary(library);
        const std::string where = depth > 0 ? foundBeyondTheSystem(name) : std::string();
        if (where.empty()) continue;
        for (const std::string& further : missingFor(where, depth - 1))
            missing.push_back(name + ", which needs " + further);
    }
    return missing;
}

}  // namespace

std::string missingLibrary(const std::string& path, const std::string&) {
    if (readModuleFile(path).format != ModuleFile::Format::pe) return std::string();
    // A library loaded by its path finds its imports along the standard
    // search: the program's folder, the system's, the current folder, PATH.
    const UINT previous = SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
    const std::vector<std::string> missing = missingFor(path, 2);
    SetErrorMode(previous);
    if (missing.empty()) return std::string();
    std::string text = "needs " + missing[0];
    for (size_t i = 1; i < missing.size(); ++i) text += (i + 1 == missing.size() ? " and " : ", ") + missing[i];
    return text + (missing.size() == 1 ? ", which was not found" : ", which were not found");
}

}  // namespace semhost
