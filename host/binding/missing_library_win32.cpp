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

struct Missing {
    std::string name;
    std::string neededBy;  // empty: the module's own import
};

// What the library at path needs, and what those need in turn (to depth
// levels), that the search does not find; each name once.
void findMissing(const std::string& path, const std::string& neededBy, int depth, std::vector<Missing>& missing,
                 std::vector<std::string>& seen) {
    for (const std::string& name : readModuleFile(path).needed) {
        if (apiSet(name)) continue;
        bool known = false;
        for (const std::string& other : seen) known = known || _stricmp(other.c_str(), name.c_str()) == 0;
        if (known) continue;
        seen.push_back(name);
        // Looked up as data, which runs none of its code.
        HMODULE library = LoadLibraryExW(widePath(name).c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
        if (!library) {
            missing.push_back({name, neededBy});
            continue;
        }
        FreeLibrary(library);
        const std::string where = depth > 0 ? foundBeyondTheSystem(name) : std::string();
        if (!where.empty()) findMissing(where, name, depth - 1, missing, seen);
    }
}

}  // namespace

std::string missingLibrary(const std::string& path, const std::string&) {
    if (readModuleFile(path).format != ModuleFile::Format::pe) return std::string();
    // A library loaded by its path finds its imports along the standard
    // search: the program's folder, the system's, the current folder, PATH.
    std::vector<Missing> missing;
    std::vector<std::string> seen;
    const UINT previous = SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
    findMissing(path, std::string(), 2, missing, seen);
    SetErrorMode(previous);
    if (missing.empty()) return std::string();
    // "needs libstdc++-6.dll, which needs libwinpthread-1.dll, which was not found"
    if (missing.size() == 1 && !missing[0].neededBy.empty())
        return "needs " + missing[0].neededBy + ", which needs " + missing[0].name + ", which was not found";
    std::string text = "needs ";
    for (size_t i = 0; i < missing.size(); ++i) {
        if (i) text += i + 1 == missing.size() ? " and " : ", ";
        text += missing[i].name + (missing[i].neededBy.empty() ? "" : " (for " + missing[i].neededBy + ")");
    }
    return text + (missing.size() == 1 ? ", which was not found" : ", which were not found");
}

}  // namespace semhost
