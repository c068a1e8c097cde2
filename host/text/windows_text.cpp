/*
 * Converts between the program's UTF-8 strings and the UTF-16 of the Windows calls, and puts
 * system error codes into words. Both conversions call the system twice, first to measure the
 * result and then to fill a string of that size.
 */
#include "host/text/windows_text.h"

#include <cwchar>

#include <windows.h>

namespace semhost {

std::wstring widePath(const std::string& utf8) {
    // MultiByteToWideChar reports a size of 0 as an error, so empty text is answered here.
    if (utf8.empty()) return std::wstring();
    const int size = static_cast<int>(utf8.size());
    UINT codePage = CP_UTF8;
    // The strict flag makes the call fail with 0 on malformed UTF-8, which selects the ANSI code
    // page instead.
    int length = MultiByteToWideChar(codePage, MB_ERR_INVALID_CHARS, utf8.data(), size, nullptr, 0);
    if (length == 0) {
        codePage = CP_ACP;
        length = MultiByteToWideChar(codePage, 0, utf8.data(), size, nullptr, 0);
    }
    std::wstring wide(static_cast<std::size_t>(length), L'\0');
    MultiByteToWideChar(codePage, codePage == CP_UTF8 ? MB_ERR_INVALID_CHARS : 0, utf8.data(), size, wide.data(),
                        length);
    return wide;
}

std::string utf8Text(const wchar_t* wide, int length) {
    // A negative length means NUL-terminated text; the terminator is not counted, so it does not
    // end up in the result.
    if (length < 0) length = static_cast<int>(std::wcslen(wide));
    if (length == 0) return std::string();
    const int size = WideCharToMultiByte(CP_UTF8, 0, wide, length, nullptr, 0, nullptr, nullptr);
    std::string text(static_cast<std::size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide, length, text.data(), size, nullptr, nullptr);
    return text;
}

std::string systemErrorText(unsigned long code) {
    wchar_t* text = nullptr;
    const DWORD length =
        FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                       nullptr, code, 0, reinterpret_cast<LPWSTR>(&text), 0, nullptr);
    std::string result = length ? utf8Text(text, static_cast<int>(length)) : std::string();
    // The system allocated this buffer; on failure text is still null, which LocalFree accepts.
    LocalFree(text);
    while (!result.empty() &&
           (result.back() == '\n' || result.back() == '\r' || result.back() == ' ' || result.back() == '.'))
        result.pop_back();
    // Some system texts keep a "%1" placeholder for the file; the caller names it.
    for (std::size_t at; (at = result.find(" for %1")) != std::string::npos;) result.erase(at, 7);
    // A code the system has no text for, say 123456, reads "error 123456".
    return result.empty() ? "error " + std::to_string(code) : result;
}

}  // namespace semhost
