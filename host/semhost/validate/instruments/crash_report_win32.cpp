// Crashes on Windows: an exception no handler took, seen by the process's
// last filter.
#include <windows.h>

#include <algorithm>
#include <cstring>

#include "host/semhost/validate/instruments/crash_report.h"

namespace semhost::validate {

namespace {

// The filter before ours, the sandbox's, still ends the process.
LPTOP_LEVEL_EXCEPTION_FILTER previousFilter = nullptr;

LONG WINAPI onUnhandled(EXCEPTION_POINTERS* exception) {
    const EXCEPTION_RECORD& record = *exception->ExceptionRecord;
    const uintptr_t address = record.NumberParameters >= 2 ? record.ExceptionInformation[1] : 0;
    reportCrash("exception", record.ExceptionCode, address, reinterpret_cast<uintptr_t>(record.ExceptionAddress));
    return previousFilter ? previousFilter(exception) : EXCEPTION_CONTINUE_SEARCH;
}

}  // namespace

void catchCrashes() {
    const LPTOP_LEVEL_EXCEPTION_FILTER previous = SetUnhandledExceptionFilter(onUnhandled);
    if (previous != onUnhandled) previousFilter = previous;
}

namespace crash {

bool moduleAt(uintptr_t address, char* name, size_t room, uintptr_t& base) {
    HMODULE module = nullptr;
    char path[MAX_PATH] = "";
    if (!GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            reinterpret_cast<LPCSTR>(address), &module) ||
        !GetModuleFileNameA(module, path, sizeof path))
        return false;
    const char* file = std::strrchr(path, '\\');
    const char* start = file ? file + 1 : path;
    const size_t length = std::min(std::strlen(start), room - 1);
    std::memcpy(name, start, length);
    name[length] = '\0';
    base = reinterpret_cast<uintptr_t>(module);
    return true;
}

void writeError(const char* text, size_t length) {
    DWORD written = 0;
    WriteFile(GetStdHandle(STD_ERROR_HANDLE), text, DWORD(length), &written, nullptr);
}

}  // namespace crash

}  // namespace semhost::validate
