#include <fcntl.h>
#include <io.h>
#include <windows.h>

// After windows.h, which it needs.
#include <shellapi.h>

#include "host/semhost/console.h"
#include "host/text/windows_text.h"

namespace semhost {

bool standardErrorIsTerminal() {
    DWORD mode;  // _isatty says yes to NUL, which is no console
    return GetConsoleMode(GetStdHandle(STD_ERROR_HANDLE), &mode) != 0;
}

Utf8CommandLine::Utf8CommandLine(int& argc, char**& argv) {
    int count = 0;
    if (LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &count)) {
        for (int i = 0; i < count; ++i) taken_.arguments.push_back(utf8Text(wide[i]));
        LocalFree(wide);
        for (std::string& argument : taken_.arguments) taken_.pointers.push_back(argument.data());
        taken_.pointers.push_back(nullptr);
        argc = count;
        argv = taken_.pointers.data();
    }
    DWORD mode;
    if (GetConsoleMode(GetStdHandle(STD_ERROR_HANDLE), &mode) ||
        GetConsoleMode(GetStdHandle(STD_OUTPUT_HANDLE), &mode)) {
        taken_.consoleOutputCodePage = GetConsoleOutputCP();
        SetConsoleOutputCP(CP_UTF8);
    }
}

Utf8CommandLine::~Utf8CommandLine() {
    if (taken_.consoleOutputCodePage) SetConsoleOutputCP(taken_.consoleOutputCodePage);
}

void binaryMode(std::FILE* stream) { _setmode(_fileno(stream), _O_BINARY); }

// Windows has no SIGPIPE: a write to a pipe without a reader fails as it is.
void ignoreBrokenPipes() {}

}  // namespace semhost
