/*
 * Asks Windows or POSIX whether standard error is a terminal and, on Windows, swaps argc and argv
 * for UTF-8 copies held by the object, which must therefore outlive their use.
 */
#include "host/semhost/console.h"

#ifdef _WIN32
#include <windows.h>

// After windows.h, which it needs.
#include <shellapi.h>

#include "host/text/windows_text.h"
#else
#include <unistd.h>
#endif

namespace semhost {

bool standardErrorIsTerminal() {
#ifdef _WIN32
    DWORD mode;  // _isatty says yes to NUL, which is no console
    return GetConsoleMode(GetStdHandle(STD_ERROR_HANDLE), &mode) != 0;
#else
    return isatty(STDERR_FILENO) != 0;
#endif
}

#ifdef _WIN32
Utf8CommandLine::Utf8CommandLine(int& argc, char**& argv) {
    int count = 0;
    if (LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &count)) {
        for (int i = 0; i < count; ++i) arguments_.push_back(utf8Text(wide[i]));
        LocalFree(wide);
        // The pointers are taken only once all the strings are in place, since a growing vector
        // moves its strings and a short one's characters move with it.
        for (std::string& argument : arguments_) pointers_.push_back(argument.data());
        pointers_.push_back(nullptr);
        argc = count;
        argv = pointers_.data();
    }
    DWORD mode;
    // One console among the two streams is enough; with both redirected the code page stays
    // untouched.
    if (GetConsoleMode(GetStdHandle(STD_ERROR_HANDLE), &mode) ||
        GetConsoleMode(GetStdHandle(STD_OUTPUT_HANDLE), &mode)) {
        consoleOutputCodePage_ = GetConsoleOutputCP();
        SetConsoleOutputCP(CP_UTF8);
    }
}

Utf8CommandLine::~Utf8CommandLine() {
    // Zero means the constructor changed nothing.
    if (consoleOutputCodePage_) SetConsoleOutputCP(consoleOutputCodePage_);
}
#else
Utf8CommandLine::Utf8CommandLine(int&, char**&) {}
Utf8CommandLine::~Utf8CommandLine() = default;
#endif

}  // namespace semhost
