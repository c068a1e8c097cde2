/*
 * Finds the module that holds an address through the Windows loader and gives back its file name
 * as UTF-8 and its handle, which is its load address.
 */
#include <windows.h>

#include "host/semhost/code_place.h"

namespace semhost::code_place {

bool fileHolding(const void* address, char* name, std::size_t room, uintptr_t& base) noexcept {
    HMODULE module = nullptr;
    wchar_t path[MAX_PATH];
    // The unchanged reference count leaves nothing to release here.
    if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            static_cast<LPCWSTR>(address), &module))
        return false;
    const DWORD length = GetModuleFileNameW(module, path, MAX_PATH);
    // A length of MAX_PATH means the path was cut, so its end is not the file's name.
    if (length == 0 || length >= MAX_PATH) return false;
    const wchar_t* file = path + length;
    while (file > path && file[-1] != L'\\' && file[-1] != L'/') --file;
    // Into the caller's buffer, as UTF-8: a crash handler allocates nothing.
    const int written = WideCharToMultiByte(CP_UTF8, 0, file, -1, name, int(room), nullptr, nullptr);
    if (written <= 0) return false;
    base = reinterpret_cast<uintptr_t>(module);
    return true;
}

}  // namespace semhost::code_place
