#include <windows.h>

#include <string>
#include <vector>

#include "host/binding/missing_library.h"
#include "host/binding/module_file.h"
#include "host/text/windows_text.h"

namespace semhost {

std::string missingLibrary(const std::string& path, const std::string&) {
    const ModuleFile file = readModuleFile(path);
    if (file.format != ModuleFile::Format::pe) return std::string();
    // A library loaded by its path finds its imports along the standard
    // search: the program's folder, the system's, the current folder, PATH.
    // Looking each up as data runs none of its code.
    std::vector<std::string> missing;
    const UINT previous = SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
    for (const std::string& name : file.needed) {
        HMODULE found = LoadLibraryExW(widePath(name).c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
        if (found)
            FreeLibrary(found);
        else
            missing.push_back(name);
    }
    SetErrorMode(previous);
    if (missing.empty()) return std::string();
    std::string text = "needs " + missing[0];
    for (size_t i = 1; i < missing.size(); ++i) text += (i + 1 == missing.size() ? " and " : ", ") + missing[i];
    return text + (missing.size() == 1 ? ", which was not found" : ", which were not found");
}

}  // namespace semhost
