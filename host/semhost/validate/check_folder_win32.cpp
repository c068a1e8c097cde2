#include <windows.h>

#include <cstdlib>

#include "host/semhost/validate/check_folder.h"
#include "host/text/windows_text.h"

namespace semhost::validate {

std::string enterCheckFolder(const std::string& path) {
    const std::wstring wide = widePath(path);
    if (!SetCurrentDirectoryW(wide.c_str()))
        return "cannot enter its folder " + path + ": " + systemErrorText(GetLastError());
    // Through the C library, which keeps a copy of its own beside the process's.
    for (const wchar_t* name : {L"TMP", L"TEMP"}) _wputenv_s(name, wide.c_str());
    return "";
}

}  // namespace semhost::validate
